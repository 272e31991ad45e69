import importlib
import json
import os
import pickle
import subprocess
import sys
import types

import h5py
import numpy as np
import pytest

import zentra_ts_libs

PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
run_mod = importlib.import_module(PKG + ".alert_features_runner")
LAUNCHER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(zentra_ts_libs.__file__))), "bin",
                        "zentra-alert-features")
ALL_KEYS = ("X_train,Y_train,X_dev,Y_dev,X_test,Y_test,trainset_simid,devset_simid,testset_simid,X_train_descr,"
            "trainset_info,devset_info,testset_info")


def test_key_constants():
    import alert_features_runner as bare

    assert bare is run_mod
    names = [n for n in dir(run_mod) if n.isupper()]
    assert len(names) == 28
    tools = importlib.import_module(PKG + ".example_shared_tools")
    shared = [n for n in names if hasattr(tools, n)]
    assert len(shared) == 24 and all(getattr(tools, n) == getattr(run_mod, n) for n in shared)
    assert (run_mod.TRAINSET_UNQID, run_mod.TESTSET_UNQID, run_mod.TRAINSET_DESCR_KEY) == \
        ("trainset_info", "testset_info", "X_train_descr")
    assert run_mod.args is None


# ----------------------------------------------------------------------------- filter_alerts

def test_filter_without_constraints_deep_copies(capsys):
    alerts = [{"a": ["x"]}, {"a": ["y"]}]
    out = run_mod.filter_alerts(alerts, None)
    assert out == alerts and out[0] is not alerts[0] and out[0]["a"] is not alerts[0]["a"]
    assert capsys.readouterr().out == ""


def test_filter_messages_and_containment(capsys):
    alerts = [{"f": "diskfull", "g": "b"}, {"f": "DISK", "g": "a"}, {"f": "disk", "g": "b"}, {"f": "xdisk", "g": "a"},
              {"f": "disk2", "g": "c"}, {"f": "disk", "g": "b"}, {"f": "disk", "g": "a"}, {"f": "q", "g": "b"}]
    out = run_mod.filter_alerts(alerts, {"f": "disk", "g": ""})
    assert [[i for i, b in enumerate(alerts) if b is a] for a in out] == [[0], [2], [3], [4], [5], [6]]
    lines = capsys.readouterr().out.split("\n")
    assert lines[:2] == ["INFO: Filtered alerts using constraints={'f': 'disk', 'g': ''}", " --> got 6 out of 8"]
    assert lines[2] == "INFO: --> after filtering the field f has unique values disk, diskfull, xdisk, disk2. " \
                       "Check if that is ok."
    # counts b 3, a 2, c 1 over the kept alerts: listed by decreasing count
    assert lines[3] == "INFO: --> after filtering the field g has unique values b, a, c. Check if that is ok."
    # lists test their elements, objects their members
    assert run_mod.filter_alerts([{"f": ["disk"]}, {"f": {"disk": 1}}, {"f": ["diskfull"]}], {}, verbose=False) == \
        [{"f": ["disk"]}, {"f": {"disk": 1}}, {"f": ["diskfull"]}]
    assert capsys.readouterr().out == ""


def test_filter_edge_cases(capsys):
    assert run_mod.filter_alerts([], {"f": "x"}) == []
    assert capsys.readouterr().out.split("\n")[:3] == [
        "INFO: Filtered alerts using constraints={'f': 'x'}", " --> got 0 out of 0",
        "INFO: --> after filtering the field f has unique values . Check if that is ok."]
    alerts = [{"f": "a"}, {"f": "b"}]
    assert run_mod.filter_alerts(alerts, {}) == alerts
    assert capsys.readouterr().out == "INFO: Filtered alerts using constraints={}\n --> got 2 out of 2\n"
    many = [{"f": f"v{i:04d}"} for i in range(1500)]
    run_mod.filter_alerts(many, {"f": "v"})
    listed = capsys.readouterr().out.split("\n")[2]
    assert listed.count(", ") == 999 and "v0999." in listed and "v1000" not in listed
    # a missing field fails also when another constraint already excludes the alert
    with pytest.raises(KeyError, match="g"):
        run_mod.filter_alerts([{"f": "no"}], {"f": "x", "g": "y"}, verbose=False)
    with pytest.raises(TypeError):
        run_mod.filter_alerts([{"f": 5}], {"f": "x"}, verbose=False)
    with pytest.raises(TypeError):
        run_mod.filter_alerts([{"f": ["x"]}], {"f": "x"}, verbose=False)


# ----------------------------------------------------------------------------- partitions

@pytest.mark.parametrize("n, rd, rt, train, dev, test", [
    (10, 0.1, 0.1, range(0, 8), [8], [9]),
    (25, 0.2, 0.1, range(0, 18), range(18, 23), [23, 24]),
    (10, 0.5, 0.5, [], range(0, 5), range(5, 10)),
    # a dev fraction of 0 keeps every earlier window for training
    (10, 0, 0.2, range(0, 8), [], [8, 9]),
])
def test_partition_features(n, rd, rt, train, dev, test, capsys):
    F = np.arange(n * 6).reshape(n, 2, 3)
    D = run_mod.partition_features(F, rd, rt)
    assert list(D) == ["X_train", "Y_train", "X_dev", "Y_dev", "X_test", "Y_test", "trainset_simid",
                       "devset_simid", "testset_simid"]
    assert (D["trainset_simid"], D["devset_simid"], D["testset_simid"]) == (list(train), list(dev), list(test))
    for block, pos in (("train", train), ("dev", dev), ("test", test)):
        X, Y = D[f"X_{block}"], D[f"Y_{block}"]
        assert X.shape == (len(pos), 2, 3)
        np.testing.assert_array_equal(X, F[list(pos)])
        np.testing.assert_array_equal(Y, X)
    D["X_test"][...] = -1
    assert (D["Y_test"] != -1).all() and (F != -1).all()
    assert capsys.readouterr().out == \
        f"INFO: Partitions: |train| = {len(train)}, |dev| = {len(dev)}, |test| = {len(test)} samples.\n"


def test_partition_failures():
    with pytest.raises(IndexError):
        run_mod.partition_features(np.zeros((9, 1)), 0.1, 0.1)
    with pytest.raises(AssertionError):
        run_mod.partition_features(np.zeros((10, 1)), 0.6, 0.5, verbose=False)


def test_time_keys(monkeypatch):
    for key in (run_mod.parse_alert_time, run_mod.get_alert_epoch_time):
        with pytest.raises(RuntimeError, match="main"):
            key({})
    monkeypatch.setattr(run_mod, "args", types.SimpleNamespace(timefield="t", timeparsestr="%Y-%m-%dT%H:%M:%SZ"))
    monkeypatch.setenv("TZ", "America/New_York")
    # the final Z says UTC: the machine's zone does not move the time
    assert run_mod.parse_alert_time({"t": "1970-01-02T00:01:00Z"}) == 86460.0
    assert run_mod.get_alert_epoch_time({"t": {"epoch_time": 7}}) == 7
    with pytest.raises(ValueError):
        run_mod.parse_alert_time({"t": "1970-01-02 00:01:00"})


# ----------------------------------------------------------------------------- runs of the program

def alert(i, t, **over):
    a = {"id": f"a{i}", "service": ["svc", "x"], "event": f"ev{i % 2}", "severity": "major", "region": "r",
         "datacenter": "dc1" if i % 2 else "dc2", "resource": f"net.sw{i % 3}.p{i % 2}", "text": f"port {i} down",
         "lastReceiveTime": {"epoch_time": t}}
    a.update(over)
    return a


def launch(tmp_path, args, alerts=None, files=None):
    if files is None:
        (tmp_path / "alerts.json").write_text(json.dumps(alerts))
        files = ["alerts.json"]
    (tmp_path / "fof.txt").write_text("".join(f + "\n" for f in files))
    cmd = [LAUNCHER, "-i", "fof.txt", "-o", "out.h5"] + args
    return subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True)


def datasets(path):
    with h5py.File(path, "r") as f:
        return {k: f[k][()] for k in f.keys()}, list(f.keys())


def test_run_learns_v3_dictionaries(tmp_path):
    alerts = [alert(i, 60.0 * (11 - i)) for i in range(12)]  # reversed in time: the run sorts them
    with h5py.File(tmp_path / "out.h5", "w") as f:
        f["old"] = [1]  # an earlier file is replaced, not extended
    r = launch(tmp_path, ["-t", "60", "-win", "3", "-v", "v3"], alerts)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[:3] == ["INFO: Got 1 input files to read from.", "INFO: Read 12 alerts from alerts.json",
                         "INFO: Total alerts: 12"]
    assert "INFO: Sorting alerts by timestamp..." in lines and "INFO: Ratio dev=0.100000 / test=0.100000" in lines
    assert "appAdapterViskFeatures (INFO): Processed 12 original alerts" in lines
    assert lines[-2] == f"INFO: New data saved in out.h5 (keys={ALL_KEYS})"
    dicts = json.loads((tmp_path / "out.h5.dicts.json").read_text())
    assert list(dicts) == ["region", "datacenter", "service", "event", "severity", "resource", "text"]
    data, keys = datasets(tmp_path / "out.h5")
    assert sorted(keys) == sorted(ALL_KEYS.split(","))
    assert data["X_train"].shape == (10, 3, 4) and data["X_train"].dtype == np.int64
    assert data["X_dev"].shape == data["X_test"].shape == (1, 3, 4)
    np.testing.assert_array_equal(data["X_train"], data["Y_train"])
    assert data["trainset_simid"].tolist() == list(range(10)) and data["testset_simid"].tolist() == [11]
    descr = json.loads(data["X_train_descr"].decode())
    # the event dictionary has 2 entries (+ null code + padding code)
    assert descr[0] == ["discrete", 4]
    ids = pickle.loads(data["testset_info"].tobytes())
    assert ids.tolist() == [["a0", "-1", "-1"]]
    assert pickle.loads(data["trainset_info"].tobytes())[0].tolist() == ["a11", "a10", "a9"]
    pad = [n - 1 for _, n in descr]
    assert data["X_test"][0, 1].tolist() == pad
    with h5py.File(tmp_path / "out.h5", "r") as f:
        assert f["X_train_descr"].shape == () and h5py.check_string_dtype(f["X_train_descr"].dtype).encoding == "utf-8"
        assert f["trainset_info"].dtype == np.uint8 and f["trainset_info"].ndim == 1
        assert f["testset_simid"].dtype == np.dtype("<i8")
    assert data["X_train_descr"].decode() == json.dumps(descr)


def test_run_worked_grid_example(tmp_path):
    alerts = [alert(0, 0.0), alert(1, 10.0), alert(2, 130.0)]
    r = launch(tmp_path, ["-t", "60", "-win", "2", "-v", "v4", "-r", "0,0.4", "-s"], alerts)
    assert r.returncode == 0, r.stderr
    data, _ = datasets(tmp_path / "out.h5")
    info = [pickle.loads(data[k].tobytes()).tolist() for k in ("trainset_info", "devset_info", "testset_info")]
    assert info == [[["a0", "-1"], ["-1", "a2"]], [], [["a2", "-1"]]]
    pad = [n - 1 for _, n in json.loads(data["X_train_descr"].decode())]
    assert data["X_train"][0, 1].tolist() == pad and data["X_train"][1, 0].tolist() == pad
    assert "X_dev" not in data and "devset_simid" not in data
    # silent: only the intake lines, the counts and the saving line
    assert r.stdout.split("\n") == ["INFO: Read 3 alerts from alerts.json", "INFO: Total alerts: 3",
                                    "INFO: Partitions: |train| = 2, |dev| = 0, |test| = 1 samples.",
                                    "INFO: Saving...", ""]


def test_run_v1_then_v4_with_loaded_dictionaries(tmp_path):
    alerts = [alert(i, 0, lastReceiveTime=f"2026-01-01T00:{i:02d}:00Z") for i in range(12)]
    (tmp_path / "a.pkl").write_bytes(pickle.dumps(alerts[:6]))
    (tmp_path / "b.json").write_text(json.dumps(alerts[6:]))
    r = launch(tmp_path, ["-t", "60", "-win", "2", "-v", "v1", "-owin", "4"], files=["a.pkl", "b.json"])
    assert r.returncode == 0, r.stderr
    assert "INFO: Setting the output window length to 4" in r.stdout
    assert list(json.loads((tmp_path / "out.h5.dicts.json").read_text())) == ["service", "event", "resource", "text"]
    data, _ = datasets(tmp_path / "out.h5")
    assert data["X_train"].shape == (10, 2, 8)
    # a loaded dictionary file: no new dictionary file is written
    fe = importlib.import_module(PKG + ".alert_feature_adapter").appAdapterViskFeatures("v4", verbose=False)
    v4_alerts = [alert(i, 60.0 * i) for i in range(12)]
    fe.fit(v4_alerts)
    fe.save(str(tmp_path / "mine.json"))
    os.remove(tmp_path / "out.h5.dicts.json")
    r = launch(tmp_path, ["-t", "60", "-win", "2", "-v", "v4", "-LD", "mine.json"], v4_alerts)
    assert r.returncode == 0, r.stderr
    assert not (tmp_path / "out.h5.dicts.json").exists()
    data, _ = datasets(tmp_path / "out.h5")
    np.testing.assert_array_equal(data["X_train"][:, 0], fe.encode(v4_alerts)[0][:10])


def test_run_constraints_and_dropz(tmp_path):
    alerts = [alert(i, 60.0 * i) for i in range(24)] + [alert(99, 60.0 * 40)]
    r = launch(tmp_path, ["-t", "60", "-win", "3", "-v", "v2", "-C", " datacenter : dc ,datacenter:dc1", "-s"],
               alerts)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[2:5] == ["INFO: User-supplied constraints: {'datacenter': 'dc1'}", "INFO: Now filtering alerts...",
                          "INFO: Filtered alerts using constraints={'datacenter': 'dc1'}"]
    assert lines[5] == " --> got 13 out of 25"
    n_windows = len(datasets(tmp_path / "out.h5")[0]["trainset_simid"])
    r = launch(tmp_path, ["-t", "60", "-win", "3", "-v", "v2", "-C", "datacenter:dc1", "-dropz", "-s"], alerts)
    assert r.returncode == 0, r.stderr
    # the long gap before the last alert leaves windows of padding only; -dropz removes them
    assert len(datasets(tmp_path / "out.h5")[0]["trainset_simid"]) < n_windows


@pytest.mark.parametrize("args, status, text", [
    (["-t", "60", "-win", "2"], 2, "the following arguments are required: -v/--v"),
    (["-t", "60", "-win", "2", "-v", "v5"], 1, "ValueError: ERROR: unknown input format..."),
    (["-t", "60", "-win", "2", "-v", "V4"], 1, "ValueError: ERROR: unknown input format..."),
    (["-t", "60", "-win", "2.5", "-v", "v4"], 1, "ValueError: invalid literal for int()"),
    (["-t", "60", "-win", "3", "-owin", "2", "-v", "v4"], 1, "ValueError: ERROR: the output window length 2"),
    (["-t", "60", "-win", "2", "-v", "v4", "-LD", "nothere.json"], 1,
     "ValueError: ERROR: loading dicts requested but file nothere.json does not exist."),
    (["-t", "60", "-win", "2", "-v", "v4", "-C", "service:"], 1, "AssertionError"),
    (["-t", "60", "-win", "2", "-v", "v4", "-C", "a:b:c"], 1, "ValueError"),
    (["-t", "60", "-win", "2", "-v", "v4", "-C", "service:svc,"], 1, "ValueError"),
    (["-t", "60", "-win", "2", "-v", "v4", "-r", "0.2"], 1, "ValueError"),
    (["-t", "60", "-win", "2", "-v", "v4", "-r", "0.6,0.5"], 1, "AssertionError"),
])
def test_run_failures(tmp_path, args, status, text):
    r = launch(tmp_path, args, [alert(i, 60.0 * i) for i in range(12)])
    assert r.returncode == status and text in r.stderr, r.stderr
    if "-LD" in args:
        assert "INFO: Read" not in r.stdout
    assert not (tmp_path / "out.h5").exists()


def test_help_shows_the_options_texts_as_they_stand(tmp_path):
    r = subprocess.run([LAUNCHER, "--help"], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0 and os.listdir(tmp_path) == []
    out = " ".join(r.stdout.split())
    for text in ("-i <fof>, --inFile <fof> list of json files (file of files)",
                 "-t <int>, --timeRes <int> Time resolution in seconds. If not activated, no event padding will be done.",
                 "-owin <int>, --owin <int> Output window length, if different from -win",
                 "-v <int>, --v <int> Input data format: 'v1'=REST-API, 'v2'=dbdump, 'v3'=dbdump-simplified",
                 "-LD <fn>, --loadDicts <fn> Will attempt to read dictionaries from <fn> file (pkl)."):
        assert text in out


def test_run_unknown_file_type_and_kept_dictionary_file(tmp_path):
    r = launch(tmp_path, ["-t", "60", "-win", "2", "-v", "v4"], files=["a.JSON"])
    assert r.returncode == 1 and "ERROR: donno how to handle this file type: a.JSON" in r.stderr
    # the dictionary file is written before a later step fails (too few windows for a test block)
    r = launch(tmp_path, ["-t", "60", "-win", "2", "-v", "v4"], [alert(i, 60.0 * i) for i in range(3)])
    assert r.returncode == 1 and "IndexError" in r.stderr
    assert (tmp_path / "out.h5.dicts.json").exists() and not (tmp_path / "out.h5").exists()
    assert [p for p in os.listdir(tmp_path) if p.endswith(".tmp")] == []


@pytest.mark.parametrize("name, attr", [("alert_feature_adapter", "appAdapterViskFeatures"),
                                        ("alert_features_runner", "filter_alerts"),
                                        ("example_shared_tools", "generate_data_definition")])
def test_bare_name_imported_first(name, attr):
    folder = os.path.dirname(run_mod.__file__)
    code = f"import sys, importlib; sys.path.insert(0, {folder!r}); import {name} as b; " \
           f"p = importlib.import_module('{PKG}.{name}'); print(b.{attr} is p.{attr})"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"
