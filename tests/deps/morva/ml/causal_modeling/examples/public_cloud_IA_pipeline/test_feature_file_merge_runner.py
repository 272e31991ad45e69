"""The feature file merger, run through its launcher (loading its module runs the merge)."""
import json
import os
import pickle
import subprocess
import sys

import h5py
import numpy as np
import pytest

from launchers import launcher

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
MERGE = launcher("zentra-feature-file-merge")
ROW_KEYS = ("X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test")
INFO_KEYS = ("trainset_info", "devset_info", "testset_info")
POOLED = "INFO: Created a pool file with X_train shape="


def info_bytes(array):
    return np.frombuffer(pickle.dumps(np.asarray(array)), dtype=np.uint8)


def feature_file(path, rows=(3, 1, 1), tag=0, drop=(), extra=None, width=(2, 3), descr="[[\"discrete\", 4]]"):
    """A feature file in the alert feature runner's layout: `rows` windows in train, dev and test."""
    with h5py.File(path, "w") as f:
        for block, n in zip(("train", "dev", "test"), rows):
            x = np.arange(n * int(np.prod(width)), dtype=np.int64).reshape((n,) + width) + 1000 * tag
            for name, value in ((f"X_{block}", x), (f"Y_{block}", x + 1)):
                if name not in drop:
                    f.create_dataset(name, data=value)
            info = f"{block}set_info"
            if info not in drop:
                ids = np.array([[f"t{tag}-{block}{i}", "-1"] for i in range(n)], dtype="U16").reshape(n, 2)
                f.create_dataset(info, data=info_bytes(ids))
            if n:
                f.create_dataset(f"{block}set_simid", data=np.arange(n) + tag)
        f.create_dataset("X_train_descr", data=descr)
        for name, value in (extra or {}).items():
            f.create_dataset(name, data=value)
    return str(path)


def merge(tmp_path, lines, out="pool.h5", args=None):
    (tmp_path / "fof.txt").write_text("".join(line + "\n" for line in lines))
    cmd = [str(MERGE)] + (["-i", "fof.txt", "-o", out] if args is None else args)
    return subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True)


def contents(path):
    with h5py.File(path, "r") as f:
        return {k: f[k][()] for k in f.keys()}


def unpickled(data, key):
    return pickle.loads(data[key].tobytes())


def leftovers(tmp_path):
    return sorted(p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp"))


# ----------------------------------------------------------------------------- files of the feature runner

@pytest.fixture(scope="module")
def runner_files(tmp_path_factory):
    """Two feature files written by the alert feature runner, one per data centre."""
    d = tmp_path_factory.mktemp("features")
    alerts = [{"id": f"a{i}", "service": ["svc", "x"], "event": f"ev{i % 3}", "severity": "major", "region": "r",
               "datacenter": "dal10" if i % 2 else "wdc04", "resource": f"net.sw{i % 3}.p{i % 2}",
               "text": f"port {i} down", "updateTime": {"epoch_time": 60.0 * i}} for i in range(40)]
    (d / "alerts.json").write_text(json.dumps(alerts))
    (d / "fof.txt").write_text("alerts.json\n")
    files = []
    for dc in ("dal10", "wdc04"):
        r = subprocess.run([str(launcher("zentra-alert-features")), "-i", "fof.txt", "-o", f"{dc}.h5", "-t", "60",
                            "-win", "3", "-v", "v2", "-tfield", "updateTime", "-C", f"datacenter:{dc}", "-s",
                            "-r", "0.2,0.2"], cwd=d, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        files.append(str(d / f"{dc}.h5"))
    return files


def test_runner_files_pool(runner_files, tmp_path):
    one, two = (contents(p) for p in runner_files)
    r = merge(tmp_path, [runner_files[0]])
    assert r.returncode == 0, r.stderr
    alone = contents(tmp_path / "pool.h5")
    assert sorted(alone) == sorted(one)
    for key in ROW_KEYS + ("X_train_descr", "trainset_simid", "devset_simid", "testset_simid"):
        np.testing.assert_array_equal(alone[key], one[key])
    for key in INFO_KEYS:
        np.testing.assert_array_equal(unpickled(alone, key), unpickled(one, key))

    r = merge(tmp_path, runner_files)
    assert r.returncode == 0, r.stderr
    pool = contents(tmp_path / "pool.h5")
    for key in ROW_KEYS:
        np.testing.assert_array_equal(pool[key], np.concatenate([one[key], two[key]]))
    for key in INFO_KEYS:
        np.testing.assert_array_equal(unpickled(pool, key), np.concatenate([unpickled(one, key), unpickled(two, key)]))
    np.testing.assert_array_equal(pool["trainset_simid"], one["trainset_simid"])
    assert r.stdout.splitlines()[-1] == POOLED + str(pool["X_train"].shape)
    with h5py.File(tmp_path / "pool.h5", "r") as f, h5py.File(runner_files[0], "r") as g:
        assert f["X_train_descr"].dtype == g["X_train_descr"].dtype and f["X_train_descr"].shape == ()
        assert json.loads(f["X_train_descr"][()]) == json.loads(g["X_train_descr"][()])
        assert f["trainset_info"].dtype == np.uint8 and f["trainset_info"].ndim == 1


# ----------------------------------------------------------------------------- the pooled layout

def test_three_plus_five_rows(tmp_path):
    a = feature_file(tmp_path / "a.h5", rows=(3, 1, 2), tag=1)
    b = feature_file(tmp_path / "b.h5", rows=(5, 2, 1), tag=2, descr="[[\"discrete\", 9]]")
    r = merge(tmp_path, ["a.h5", "b.h5"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["INFO: Processing input file a.h5", "INFO: Processing input file b.h5",
                                     POOLED + "(8, 2, 3)"]
    pool, first, second = contents(tmp_path / "pool.h5"), contents(a), contents(b)
    for key in ROW_KEYS:
        np.testing.assert_array_equal(pool[key], np.concatenate([first[key], second[key]]))
    assert pool["X_train"].shape == (8, 2, 3) and pool["X_dev"].shape == (3, 2, 3) and pool["Y_test"].shape == (3, 2, 3)
    assert unpickled(pool, "trainset_info")[:, 0].tolist() == [f"t1-train{i}" for i in range(3)] + [
        f"t2-train{i}" for i in range(5)]
    # every other dataset comes from the first merged file, unchanged
    assert pool["X_train_descr"] == first["X_train_descr"]
    assert pool["trainset_simid"].tolist() == [1, 2, 3]
    with h5py.File(tmp_path / "pool.h5", "r") as f:
        for key in ROW_KEYS:
            assert f[key].maxshape == (None, 2, 3) and f[key].chunks is not None
            assert f[key].compression is None and f[key].dtype == np.int64
        for key in INFO_KEYS + ("trainset_simid", "X_train_descr"):
            assert f[key].maxshape == f[key].shape


def test_one_axis_rows_and_tuple_notation(tmp_path):
    feature_file(tmp_path / "a.h5", rows=(3, 1, 1), width=())
    feature_file(tmp_path / "b.h5", rows=(4, 1, 1), width=())
    r = merge(tmp_path, ["a.h5", "b.h5"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == POOLED + "(7,)"
    with h5py.File(tmp_path / "pool.h5", "r") as f:
        assert f["X_train"].maxshape == (None,) and f["X_train"][()].tolist() == [0, 1, 2, 0, 1, 2, 3]


@pytest.mark.parametrize("drop, missing", [
    (("X_dev",), "X_dev"),
    (("Y_dev", "X_test"), "X_test"),   # one warning, for the earlier key of the six
    (("Y_test",), "Y_test"),
])
def test_file_without_row_dataset_is_skipped(tmp_path, drop, missing):
    feature_file(tmp_path / "a.h5", rows=(3, 1, 1), tag=1, drop=drop, extra={"only_a": [1]})
    b = feature_file(tmp_path / "b.h5", rows=(5, 1, 1), tag=2, descr="from b")
    r = merge(tmp_path, ["a.h5", "b.h5"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"WARN: Skipping a.h5 due to missing key {missing}",
                                     "INFO: Processing input file b.h5", POOLED + "(5, 2, 3)"]
    # the last word of the run counts what was left out
    assert r.stderr == ("zentra-feature-file-merge: warning: 1 of 2 input files skipped for a missing row dataset "
                        "(a.h5); the pool holds the rows of the other 1\n")
    pool = contents(tmp_path / "pool.h5")
    # the second file created the pool: its datasets, nothing of the skipped one (not its info either)
    assert sorted(pool) == sorted(contents(b)) and pool["X_train_descr"] == b"from b"
    assert unpickled(pool, "trainset_info")[:, 0].tolist() == [f"t2-train{i}" for i in range(5)]


def test_later_files(tmp_path):
    feature_file(tmp_path / "a.h5", rows=(3, 1, 1), tag=1)
    feature_file(tmp_path / "b.h5", rows=(0, 1, 1), tag=2, extra={"only_b": [7, 8]})
    # a path listed twice is merged twice; blanks and tabs around a path are dropped
    r = merge(tmp_path, ["a.h5", "  b.h5\t", "a.h5"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["INFO: Processing input file a.h5", "INFO: Processing input file b.h5",
                                     "INFO: Processing input file a.h5", POOLED + "(6, 2, 3)"]
    pool, a = contents(tmp_path / "pool.h5"), contents(tmp_path / "a.h5")
    assert "only_b" not in pool  # a later file's extra dataset is not copied
    np.testing.assert_array_equal(pool["X_train"], np.concatenate([a["X_train"], a["X_train"]]))  # b adds no row
    assert pool["X_dev"].shape == (3, 2, 3)
    assert len(unpickled(pool, "trainset_info")) == 6


@pytest.fixture(scope="module")
def window_files(tmp_path_factory):
    """Feature files of the alert feature runner from the same alerts, with windows of 10 and of 8 steps."""
    d = tmp_path_factory.mktemp("windows")
    alerts = [{"id": f"a{i}", "service": ["svc"], "event": f"ev{i % 3}", "severity": "major", "region": "r",
               "datacenter": "dal10", "resource": f"net.sw{i % 3}", "text": f"port {i} down",
               "updateTime": {"epoch_time": 60.0 * i}} for i in range(60)]
    (d / "alerts.json").write_text(json.dumps(alerts))
    (d / "fof.txt").write_text("alerts.json\n")
    for win in (10, 8):
        r = subprocess.run([str(launcher("zentra-alert-features")), "-i", "fof.txt", "-o", f"w{win}.h5", "-t", "60",
                            "-win", str(win), "-v", "v2", "-tfield", "updateTime", "-s", "-r", "0.2,0.2"], cwd=d,
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
    return {win: (d / f"w{win}.h5").read_bytes() for win in (10, 8)}


DIFFERENT = "; the files to merge must be made with the same window length and encoder settings"


@pytest.mark.parametrize("lines, message", [
    (["w10.h5", "w8.h5"], "the input file w8.h5 (line 2 of fof.txt) does not match w10.h5 (line 1): its X_train "
                          "windows are 8 steps long, those of w10.h5 10 (another window length, -win)"),
    (["a.h5", "a.h5", "wide.h5"], "the input file wide.h5 (line 3 of fof.txt) does not match a.h5 (line 1): its "
                                  "X_train steps hold 4 features, those of a.h5 3 (other encoder settings: the format "
                                  "version -v or the dictionaries)"),
    # a skipped file is not compared; the first merged one is the measure
    (["skipped.h5", "a.h5", "flat.h5"], "the input file flat.h5 (line 3 of fof.txt) does not match a.h5 (line 2): its "
                                        "X_train rows are of shape (n,), those of a.h5 (n, 2, 3) (another window length "
                                        "or other encoder settings)"),
], ids=["runner-windows-10-and-8", "other-features", "other-axes"])
def test_files_of_another_layout_end_the_run_before_the_pool_is_begun(tmp_path, window_files, lines, message):
    for win, data in window_files.items():
        (tmp_path / f"w{win}.h5").write_bytes(data)
    feature_file(tmp_path / "a.h5")
    feature_file(tmp_path / "wide.h5", width=(2, 4))
    feature_file(tmp_path / "flat.h5", width=())
    feature_file(tmp_path / "skipped.h5", width=(5, 5), drop=("Y_test",))
    (tmp_path / "pool.h5").write_bytes(b"earlier pool")
    r = merge(tmp_path, lines)
    assert r.returncode == 1 and r.stderr == f"zentra-feature-file-merge: error: {message}{DIFFERENT}\n", r.stderr
    assert r.stdout == ""  # checked over the whole list first: no input was merged
    assert (tmp_path / "pool.h5").read_bytes() == b"earlier pool" and leftovers(tmp_path) == []


def test_files_of_one_layout_still_pool(tmp_path, window_files):
    (tmp_path / "w8.h5").write_bytes(window_files[8])
    feature_file(tmp_path / "skipped.h5", width=(5, 5), drop=("Y_test",))
    r = merge(tmp_path, ["w8.h5", "skipped.h5", "w8.h5"])
    assert r.returncode == 0, r.stderr
    rows = contents(tmp_path / "w8.h5")["X_train"]
    assert contents(tmp_path / "pool.h5")["X_train"].shape == (2 * len(rows),) + rows.shape[1:]


# ----------------------------------------------------------------------------- the information entries

@pytest.mark.parametrize("drops, warned, written", [
    # no file holds "trainset_info": one warning, and the later keys are still written
    ([("trainset_info",), ("trainset_info",)], ["trainset_info"], ["devset_info", "testset_info"]),
    # a file without an entry contributes nothing to it, without a message
    ([("devset_info",), ()], [], list(INFO_KEYS)),
    ([("devset_info", "testset_info"), ("testset_info",)], ["testset_info"], ["trainset_info", "devset_info"]),
])
def test_collateral_keys(tmp_path, drops, warned, written):
    for i, drop in enumerate(drops):
        feature_file(tmp_path / f"{i}.h5", rows=(2 + i, 1, 1), tag=i, drop=drop)
    r = merge(tmp_path, [f"{i}.h5" for i in range(len(drops))])
    assert r.returncode == 0, r.stderr
    assert [line for line in r.stdout.splitlines() if line.startswith("WARN")] == [
        f"WARN: Could not find any content for collateral info key={k} SKIPPING (check the source files)"
        for k in warned]
    pool = contents(tmp_path / "pool.h5")
    assert [k for k in INFO_KEYS if k in pool] == written
    if "devset_info" in written:
        expected = [f"t{i}-dev0" for i, drop in enumerate(drops) if "devset_info" not in drop]
        assert unpickled(pool, "devset_info")[:, 0].tolist() == expected


def test_info_arrays_of_other_widths_fail(tmp_path):
    feature_file(tmp_path / "a.h5")
    with h5py.File(tmp_path / "b.h5", "w") as f:
        with h5py.File(tmp_path / "a.h5", "r") as g:
            for k in g:
                f.create_dataset(k, data=g[k][()], dtype=g[k].dtype)
        del f["trainset_info"]
        f.create_dataset("trainset_info", data=info_bytes(np.zeros((3, 5))))
    r = merge(tmp_path, ["a.h5", "b.h5"])
    assert r.returncode == 1 and "ValueError" in r.stderr
    assert not (tmp_path / "pool.h5").exists() and leftovers(tmp_path) == []


# ----------------------------------------------------------------------------- the command line and failures

def test_empty_list_keeps_an_earlier_pool(tmp_path):
    (tmp_path / "pool.h5").write_bytes(b"earlier pool")
    r = merge(tmp_path, [])
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == "zentra-feature-file-merge: error: the list file fof.txt names no input file\n"
    assert (tmp_path / "pool.h5").read_bytes() == b"earlier pool" and leftovers(tmp_path) == []


@pytest.mark.parametrize("lines, error", [
    (["a.h5", "missing.h5"], "cannot open the input file missing.h5 (line 2 of fof.txt): No such file or directory"),
    (["a.h5", ""], "line 2 of fof.txt is empty"),  # an empty line stays in the list as an empty path
    (["a.h5", "fof.txt"], "cannot open the input file fof.txt (line 2 of fof.txt) as an HDF5 file: "),
    (["a.h5", "."], "cannot open the input file . (line 2 of fof.txt): it is a directory"),
])
def test_unreadable_input_ends_the_run(tmp_path, lines, error):
    feature_file(tmp_path / "a.h5")
    (tmp_path / "pool.h5").write_bytes(b"earlier pool")
    r = merge(tmp_path, lines)
    assert r.returncode == 1 and r.stderr.startswith("zentra-feature-file-merge: error: " + error), r.stderr
    assert len(r.stderr.splitlines()) == 1
    assert r.stdout.splitlines() == ["INFO: Processing input file a.h5"]
    assert (tmp_path / "pool.h5").read_bytes() == b"earlier pool" and leftovers(tmp_path) == []


@pytest.mark.parametrize("lines, out, status, message", [
    # the output path is checked before anything is read
    (["a.h5"], "no/pool.h5", 1, "error: cannot write the pool to no/pool.h5: the directory no does not exist"),
    (["a.h5"], "sub", 1, "error: cannot write the pool to sub: it is a directory"),
    (["a.h5"], "a.h5/pool.h5", 1, "error: cannot write the pool to a.h5/pool.h5: a.h5 is not a directory"),
    (["a.h5"], "", 1, "error: cannot write the pool: the output path is empty"),
    # nothing merged: every input lacks a row dataset
    (["no_x.h5"], "pool.h5", 1, "error: no input file of fof.txt holds the six row datasets (X_train, X_dev, "
                                "X_test, Y_train, Y_dev, Y_test): no pool written"),
    (["no_x.h5", "no_x.h5"], "pool.h5", 1, "error: no input file of fof.txt holds the six row datasets"),
    (["no_x.h5", "a.h5", "no_x.h5"], "pool.h5", 0,
     "warning: 2 of 3 input files skipped for a missing row dataset (no_x.h5, no_x.h5); the pool holds the rows of "
     "the other 1"),
    # an input whose datasets hold one value each: no rows to join, alone, first or later in the list
    (["scalars.h5"], "pool.h5", 1, "error: the input file scalars.h5 (line 1 of fof.txt) holds X_train as a scalar "
                                   "dataset, not as rows: the files to merge are the feature runner's, whose row "
                                   "datasets hold one row per window"),
    (["scalars.h5", "a.h5"], "pool.h5", 1, "error: the input file scalars.h5 (line 1 of fof.txt) holds X_train as a "
                                           "scalar dataset, not as rows: the files to merge are the feature runner's"),
    (["a.h5", "scalars.h5"], "pool.h5", 1, "error: the input file scalars.h5 (line 2 of fof.txt) holds X_train as a "
                                           "scalar dataset"),
])
def test_faults_of_the_files_are_one_line(tmp_path, lines, out, status, message):
    feature_file(tmp_path / "a.h5")
    feature_file(tmp_path / "no_x.h5", drop=("X_train",))
    with h5py.File(tmp_path / "scalars.h5", "w") as f:
        for key in ROW_KEYS + INFO_KEYS:
            f.create_dataset(key, data=7)
    (tmp_path / "sub").mkdir()
    r = merge(tmp_path, lines, out=out)
    assert r.returncode == status, r.stderr
    assert len(r.stderr.splitlines()) == 1 and "Traceback" not in r.stderr
    assert r.stderr.startswith("zentra-feature-file-merge: " + message), r.stderr
    assert (tmp_path / "pool.h5").exists() == (status == 0) and leftovers(tmp_path) == []
    assert os.listdir(tmp_path / "sub") == []


def test_pool_may_replace_one_of_its_inputs(tmp_path):
    feature_file(tmp_path / "a.h5", rows=(3, 1, 1), tag=1)
    feature_file(tmp_path / "b.h5", rows=(5, 1, 1), tag=2)
    r = merge(tmp_path, ["a.h5", "b.h5"], out="a.h5")
    assert r.returncode == 0, r.stderr
    assert contents(tmp_path / "a.h5")["X_train"].shape == (8, 2, 3)


@pytest.mark.parametrize("args, status, text", [
    (["-i", "fof.txt"], 2, "the following arguments are required: -o/--o"),
    (["-o", "pool.h5"], 2, "the following arguments are required: -i/--inFof"),
    (["--inFof", "missing.txt", "--o", "pool.h5"], 1,
     "zentra-feature-file-merge: error: cannot read the list file missing.txt: No such file or directory\n"),
    (["-i", ".", "-o", "pool.h5"], 1, "zentra-feature-file-merge: error: cannot read the list file .: Is a directory"),
    (["-i", "fof.txt", "-o", "pool.h5", "-x"], 2, "unrecognized arguments: -x"),
])
def test_command_line_errors(tmp_path, args, status, text):
    (tmp_path / "pool.h5").write_bytes(b"earlier pool")
    r = merge(tmp_path, [], args=args)
    assert r.returncode == status and text in r.stderr, r.stderr
    assert (tmp_path / "pool.h5").read_bytes() == b"earlier pool"


def test_help(tmp_path):
    r = merge(tmp_path, [], args=["--help"])
    assert r.returncode == 0
    out = " ".join(r.stdout.split())
    for text in ("usage: zentra-feature-file-merge [-h] -i <fof> -o <outfn>", "Merge multiple fea files",
                 "-i <fof>, --inFof <fof> List of files (fof) to be merged",
                 "-o <outfn>, --o <outfn> Output file in hdf5 format."):
        assert text in out


def test_loading_the_module_runs_the_merge(tmp_path):
    """Imported with sys.argv set, the module body merges and keeps the run's values, also under its bare name."""
    feature_file(tmp_path / "a.h5", rows=(3, 1, 1), drop=("X_test",))
    feature_file(tmp_path / "b.h5", rows=(5, 1, 1))
    (tmp_path / "fof.txt").write_text("a.h5\nb.h5\n")
    import zentra_ts_libs
    example = os.path.join(os.path.dirname(zentra_ts_libs.__file__), *PKG.split(".")[1:])
    code = "\n".join([
        "import sys",
        f"sys.path.append({example!r})",
        "sys.argv = ['merge', '-i', 'fof.txt', '-o', 'pool.h5']",
        "import feature_file_merge_runner as bare",
        f"import {PKG}.feature_file_merge_runner as m",
        "print(bare.foflst, m.first, m.skip, m.infn, m.k, m.poolfn, m.fof, m.args.outfn, bool(m.of.id.valid))",
        "print(list(m.D_collateral), len(m.D_collateral['trainset_info']), m.newd.shape, m.xaux.dtype)",
        "print(m.append_keys, m.collateral_keys, bare.D_collateral is m.D_collateral)",
    ])
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                       env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-3:] == [
        "['a.h5', 'b.h5'] False False b.h5 testset_info pool.h5 fof.txt pool.h5 False",
        "['trainset_info', 'devset_info', 'testset_info'] 1 (1, 2) uint8",
        f"{list(ROW_KEYS)} {list(INFO_KEYS)} True",
    ]
