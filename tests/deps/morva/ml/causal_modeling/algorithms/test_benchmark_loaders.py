import bz2
import os
import pickle

import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.benchmark_data_adapters as bda
from causal_benchmark_files import benchmark_files, brannoc_table, write_pickle_bz2

LOADERS = ["Sparse5Dataset", "Dense10Dataset", "CloudDataset", "BrannocDataset", "Brannoc4KSubsetDataset"]


def test_module_layout():
    assert bda.__doc__ == "Dataset adapters for L0 Hawkes algorithm"
    names = [n for n, v in vars(bda).items() if isinstance(v, type) and v.__module__ == bda.__name__]
    assert names == ["Data", "Dataset"] + LOADERS
    for name in LOADERS:
        cls = getattr(bda, name)
        assert cls.__bases__ == (bda.Dataset,)
        assert [k for k in vars(cls) if callable(vars(cls)[k])] == ["__init__", "_populate"]


@pytest.fixture
def root(tmp_path):
    benchmark_files(str(tmp_path))
    return str(tmp_path)


def test_loaders_fill_one_data_per_record(root):
    sparse = bda.Sparse5Dataset(root)
    assert sparse.size == 2 and sparse.get_keys() == [0, 1] and sparse.get_size() == 2
    with bz2.open(os.path.join(root, "Sparse5.pickle.bz2")) as f:
        stored = pickle.load(f)
    first = sparse[0]
    assert first.get_event_type_names() == sorted(set(stored[0]["et"]))
    assert first.get_variable_names() is first.get_event_type_names()
    assert first.get_ts().shape == (12, 1) and first.get_ts().dtype == np.float64
    np.testing.assert_array_equal(first.get_eid()[:, 0], stored[0]["et"])
    assert sparse[1].get_ts().shape == (4, 1)
    for cls, n in [(bda.Dense10Dataset, 9), (bda.CloudDataset, 7), (bda.Brannoc4KSubsetDataset, 5)]:
        ds = cls(root=root)
        assert ds.size == 1 and ds.get_keys() == [0] and len(ds.raw_data_list) == 1
        assert ds[0].get_ts().shape == (n, 1) == ds[0].get_eid().shape
    assert bda.Brannoc4KSubsetDataset(root)[0].get_event_type_names() == ["C", "a", "b"]  # code-point order


def test_record_edge_cases(tmp_path):
    root = str(tmp_path)
    write_pickle_bz2(os.path.join(root, "Sparse5.pickle.bz2"), [])
    empty = bda.Sparse5Dataset(root)
    assert empty.size == 0 and empty.raw_data_list == [] and empty.get_keys() == [] and empty.get_size() == 0
    rec = {"timestamp": [0.5, 1.0, 1.5, 2.0], "eventtypes": [3, 1, 3, 2]}
    write_pickle_bz2(os.path.join(root, "cloud.pickle.bz2"), rec)
    ds = bda.CloudDataset(root)
    assert ds.raw_data_list[0] == rec and ds[0].get_event_type_names() == [1, 2, 3]
    np.testing.assert_array_equal(ds[0].get_eid(), [[3], [1], [3], [2]])
    np.testing.assert_array_equal(ds[0].get_ts(), [[0.5], [1.0], [1.5], [2.0]])
    assert ds[0].get_eid().dtype == np.int64
    # lengths are not compared
    write_pickle_bz2(os.path.join(root, "cloud.pickle.bz2"), {"timestamp": [1.0], "eventtypes": [1, 2]})
    assert bda.CloudDataset(root)[0].get_ts().shape == (1, 1)


@pytest.mark.parametrize("cls, file, obj, error", [
    ("Dense10Dataset", "Dense10.pickle.bz2", {"ts": [1.0], "etype": [1]}, "temporalEvents"),
    ("CloudDataset", "cloud.pickle.bz2", {"timestamps": [1.0], "eventtypes": [1]}, "timestamp"),
    ("Brannoc4KSubsetDataset", "Brannoc_4K_subset.pickle.bz2", {"timestamps": [1.0], "eventtypes": [1]},
     "event_types"),
])
def test_wrong_keys_raise_key_errors(tmp_path, cls, file, obj, error):
    write_pickle_bz2(os.path.join(str(tmp_path), file), obj)
    with pytest.raises(KeyError, match=error):
        getattr(bda, cls)(str(tmp_path))


def test_failures_pass_through(tmp_path):
    root = str(tmp_path)
    with pytest.raises(FileNotFoundError):
        bda.CloudDataset(root)
    with open(os.path.join(root, "cloud.pickle.bz2"), "wb") as f:
        f.write(b"not bzip2")
    with pytest.raises(OSError):
        bda.CloudDataset(root)
    write_pickle_bz2(os.path.join(root, "Sparse5.pickle.bz2"), 5)
    with pytest.raises(TypeError):
        bda.Sparse5Dataset(root)
    # a tuple of types: the names are built, then set_eid fails and nothing is stored
    write_pickle_bz2(os.path.join(root, "cloud.pickle.bz2"), {"timestamp": [1.0, 2.0], "eventtypes": (1, 2)})
    with pytest.raises(AttributeError):
        bda.CloudDataset(root)
    write_pickle_bz2(os.path.join(root, "cloud.pickle.bz2"), {"timestamp": [1.0, 2.0], "eventtypes": [1, "a"]})
    with pytest.raises(TypeError):
        bda.CloudDataset(root)


def test_brannoc_router_events(tmp_path):
    root = str(tmp_path)
    table = brannoc_table()
    write_pickle_bz2(os.path.join(root, "data_Brannoc.pickle.bz2"), table)
    ds = bda.BrannocDataset(root)
    assert ds.size == 1 and ds.get_keys() == [0] and ds.get_size() == 1
    rec = ds.raw_data_list[0]
    assert list(rec) == ["timestamps", "eventtypes", "dataframe"]
    df = rec["dataframe"]
    assert list(df.columns) == list(table.columns) and list(df.index) == list(range(len(df)))
    assert len(rec["timestamps"]) == len(rec["eventtypes"]) == len(df) == 23
    assert rec["timestamps"].dtype == np.float64 and np.all(np.diff(rec["timestamps"]) >= 0)
    assert rec["timestamps"][0] == 1420070400.0 and rec["timestamps"][-1] == 1435708800.0
    types = pd.Series(rec["eventtypes"])
    assert (types == 7).sum() == 11 and (types == 8).sum() == 11 and (types == 9).sum() == 0
    assert types.isna().sum() == 1
    assert set(df["ENTITYTYPE"]) == {"Router"} and not (df["QUVACAUSETYPE"] == 0).any()
    assert table.equals(brannoc_table())  # the caller's table is untouched (it was pickled anyway)
    assert ds[0].get_ts().shape == (23, 1)


def test_brannoc_without_router_rows_gives_an_empty_record(tmp_path):
    table = pd.DataFrame({"FIRSTOCCURRENCE": [1420070400000], "ENTITYTYPE": ["Switch"], "QUVACAUSETYPE": [1],
                          "EVENTID": [4]})
    write_pickle_bz2(os.path.join(str(tmp_path), "data_Brannoc.pickle.bz2"), table)
    ds = bda.BrannocDataset(str(tmp_path))
    rec = ds.raw_data_list[0]
    assert len(rec["timestamps"]) == 0 and len(rec["dataframe"]) == 0 and list(rec["dataframe"].columns) == list(
        table.columns)
    assert ds[0].get_ts().shape == (0, 1) and ds[0].get_event_type_names() == []


def test_brannoc_missing_column(tmp_path):
    write_pickle_bz2(os.path.join(str(tmp_path), "data_Brannoc.pickle.bz2"),
                     pd.DataFrame({"FIRSTOCCURRENCE": [1.0], "ENTITYTYPE": ["Router"], "EVENTID": [1]}))
    with pytest.raises(KeyError, match="QUVACAUSETYPE"):
        bda.BrannocDataset(str(tmp_path))
