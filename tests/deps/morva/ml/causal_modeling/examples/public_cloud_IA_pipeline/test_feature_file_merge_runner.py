"""The feature file merger through its launcher (importing the module runs the merge)."""
import json
import pickle
import subprocess

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

from launchers import launcher

LAUNCHER = launcher("zentra-feature-file-merge")
ROWS = ["X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test"]
INFOS = ["trainset_info", "devset_info", "testset_info"]


def feature_file(path, n, base=0, drop=(), infos=INFOS, extra=None):
    """A feature file as the alert feature runner writes it; row r of every row dataset holds base + r."""
    with h5py.File(path, "w") as f:
        for k in ROWS:
            if k not in drop:
                f.create_dataset(k, data=np.arange(base, base + n, dtype=np.int64)[:, None, None] * np.ones((1, 4, 2), np.int64))
        for k in infos:
            ids = np.array([f"{path.stem}-{k}-{r}" for r in range(n)])
            f.create_dataset(k, data=np.frombuffer(pickle.dumps(ids), dtype=np.uint8))
        f.create_dataset("X_train_descr", data=json.dumps([["discrete", 5]]))
        f.create_dataset("trainset_simid", data=np.arange(n) + base)
        for name, value in (extra or {}).items():
            f.create_dataset(name, data=value)
    return path


def merge(tmp_path, paths, out="pool.h5", list_text=None):
    fof = tmp_path / "list.txt"
    fof.write_text(list_text if list_text is not None else "".join(f"{p}\n" for p in paths))
    return subprocess.run([str(LAUNCHER), "-i", str(fof), "-o", str(tmp_path / out)], capture_output=True,
                          text=True, cwd=tmp_path)


def info(f, k):
    return pickle.loads(f[k][()].tobytes())


def test_three_plus_five_rows_and_copied_datasets(tmp_path):
    a = feature_file(tmp_path / "a.h5", 3)
    b = feature_file(tmp_path / "b.h5", 5, base=100, extra={"only_in_b": np.zeros(2)})
    p = merge(tmp_path, [a, b], list_text=f"  {a}\t\n{b}\n")
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [f"INFO: Processing input file {a}", f"INFO: Processing input file {b}",
                                     "INFO: Created a pool file with X_train shape=(8, 4, 2)"]
    with h5py.File(tmp_path / "pool.h5") as f:
        for k in ROWS:
            assert f[k].shape == (8, 4, 2) and f[k].maxshape == (None, 4, 2) and f[k].dtype == np.int64
            assert f[k][:, 0, 0].tolist() == [0, 1, 2, 100, 101, 102, 103, 104]
        assert info(f, "devset_info").tolist() == [f"a-devset_info-{r}" for r in range(3)] + [
            f"b-devset_info-{r}" for r in range(5)]
        assert f["trainset_simid"][()].tolist() == [0, 1, 2]         # from the first merged file
        assert json.loads(f["X_train_descr"][()]) == [["discrete", 5]]
        assert "only_in_b" not in f
        assert f["trainset_simid"].maxshape == (3,)


def test_file_without_dev_rows_is_skipped(tmp_path):
    a = feature_file(tmp_path / "a.h5", 2, drop=("Y_dev", "X_dev", "X_test"))
    b = feature_file(tmp_path / "b.h5", 4, base=10, extra={"b_only": np.ones(1)})
    p = merge(tmp_path, [a, b, b])
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines()[0] == f"WARN: Skipping {a} due to missing key X_dev"
    with h5py.File(tmp_path / "pool.h5") as f:
        assert f["X_train"][:, 0, 0].tolist() == [10, 11, 12, 13] * 2      # listed twice: merged twice
        assert "b_only" in f                                              # b created the pool


def test_collateral_keys_missing_are_skipped_one_by_one(tmp_path):
    a = feature_file(tmp_path / "a.h5", 2, infos=["devset_info", "testset_info"])
    b = feature_file(tmp_path / "b.h5", 1, infos=["devset_info"])
    p = merge(tmp_path, [a, b])
    assert p.returncode == 0, p.stderr
    assert ("WARN: Could not find any content for collateral info key=trainset_info SKIPPING (check the source "
            "files)") in p.stdout.splitlines()
    with h5py.File(tmp_path / "pool.h5") as f:
        assert "trainset_info" not in f
        # the keys after the empty one are still written
        assert len(info(f, "devset_info")) == 3 and len(info(f, "testset_info")) == 2


def test_failures_leave_the_earlier_pool(tmp_path):
    (tmp_path / "pool.h5").write_bytes(b"earlier pool")
    p = merge(tmp_path, [], list_text="")
    assert p.returncode == 1 and "KeyError" in p.stderr
    assert "WARN: Could not find any content for collateral info key=trainset_info" in p.stdout
    a = feature_file(tmp_path / "a.h5", 3)
    p = merge(tmp_path, [a, tmp_path / "missing.h5"])
    assert p.returncode == 1 and "missing.h5" in p.stderr
    odd = feature_file(tmp_path / "odd.h5", 2)
    with h5py.File(odd, "a") as f:
        del f["X_test"]
        f.create_dataset("X_test", data=np.zeros((2, 5, 2), np.int64))
    p = merge(tmp_path, [a, odd])
    assert p.returncode == 1
    assert (tmp_path / "pool.h5").read_bytes() == b"earlier pool"
    assert sorted(x.name for x in tmp_path.iterdir()) == ["a.h5", "list.txt", "odd.h5", "pool.h5"]


def test_usage_errors(tmp_path):
    p = subprocess.run([str(LAUNCHER), "-i", "x"], capture_output=True, text=True, cwd=tmp_path)
    assert p.returncode == 2 and "-o/--o" in p.stderr
    p = subprocess.run([str(LAUNCHER), "--help"], capture_output=True, text=True, cwd=tmp_path)
    assert p.returncode == 0 and "Merge multiple fea files" in p.stdout and "List of files (fof) to be merged" in p.stdout
    p = subprocess.run([str(LAUNCHER), "-i", str(tmp_path / "none.txt"), "-o", str(tmp_path / "o.h5")],
                       capture_output=True, text=True, cwd=tmp_path)
    assert p.returncode == 1 and "FileNotFoundError" in p.stderr and not (tmp_path / "o.h5").exists()
