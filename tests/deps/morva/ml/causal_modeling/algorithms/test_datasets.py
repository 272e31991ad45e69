import datetime
import json
import os

import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.datasets as ds_mod
from causal_benchmark_files import BASE_MS, SERVICES, service_log_folder, write_json_lines
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.datasets import SockShopDataset

torch = pytest.importorskip("torch")
WIDE = ((2020, 5, 1, 0, 0), (2020, 5, 2, 0, 0))


@pytest.fixture
def folder(tmp_path):
    train, test = service_log_folder(str(tmp_path))
    return str(tmp_path), train, test


def test_module_and_class_shape():
    assert ds_mod.__doc__ == "\nDataset providers for SRU algorithm \n"
    assert SockShopDataset.__bases__ == (object,) and SockShopDataset.__doc__ is None
    ops = [k for k, v in vars(SockShopDataset).items() if callable(v)]
    assert ops == ["__init__", "create_error_dataframe", "create_test_dataframe", "create_train_dataframe",
                   "generate_test_data", "generate_train_data", "compute_gt_graph"]
    assert SockShopDataset.compute_gt_graph.__doc__ == ("returns ground truth causal graph for sockshop dataset\n"
                                                        "in the form of a binary numpy matrix")


def test_constructor_lists_services_and_sets_attributes(folder, capsys):
    root, train, _ = folder
    with open(os.path.join(root, "training_cv", "x.DS_Store.y"), "w"):
        pass
    ds = SockShopDataset(root_dir=root)
    listed = [e for e in os.listdir(os.path.join(root, "training_cv")) if ".DS_Store" not in e]
    assert ds.services == listed and list(ds.train_df_dict) == listed
    assert ds.train_fpath_list == [os.path.join(root, "training_cv", s, "logs.json") for s in listed]
    assert ds.test_fpath == os.path.join(root, "test", "sockshop-combined-windowed-logs.json")
    assert ds.error_fpath == os.path.join(root, "test", "sock_shop_abnormal_error_logs.csv")
    assert list(vars(ds)) == ["train_fpath_list", "services", "train_df_dict", "test_fpath", "error_fpath",
                              "num_features", "nodename_feature_list", "nodename_list", "feature_list", "train_df",
                              "test_df", "error_df"]
    assert all(getattr(ds, a) is None for a in list(vars(ds))[5:])
    assert len(ds.train_df_dict["carts"]) == len(train["carts"])
    # run-first messages, one line each, no value
    assert ds.compute_gt_graph() is None and ds.generate_train_data() is None and ds.generate_test_data() is None
    assert capsys.readouterr().out == ("Run create_train_dataframe() first...\nRun create_train_dataframe() first...\n"
                                       "Run create_test_dataframe() first...\n")


def test_constructor_edge_cases(tmp_path):
    root = str(tmp_path)
    os.makedirs(os.path.join(root, "training_cv"))
    empty = SockShopDataset(root)
    assert empty.services == [] and empty.train_fpath_list == [] and empty.train_df_dict == {}
    write_json_lines(os.path.join(root, "training_cv", "a", "logs.json"), [{"x": 1}, {"y": 2}])
    os.makedirs(os.path.join(root, "training_cv", "b"))
    open(os.path.join(root, "training_cv", "b", "logs.json"), "w").close()
    ds = SockShopDataset(root)
    assert ds.train_df_dict["b"].shape == (0, 0)
    assert list(ds.train_df_dict["a"].columns) == ["x", "y"] and ds.train_df_dict["a"].isna().sum().sum() == 2
    with open(os.path.join(root, "training_cv", "a", "logs.json"), "a") as f:
        f.write("\n{}\n")
    with pytest.raises(json.JSONDecodeError):
        SockShopDataset(root)
    with pytest.raises(FileNotFoundError):
        SockShopDataset(os.path.join(root, "nowhere"))


def test_training_frame_layout_and_range(folder):
    root, train, _ = folder
    ds = SockShopDataset(root)
    before = {k: v.copy(deep=True) for k, v in ds.train_df_dict.items()}
    start = datetime.datetime(2020, 5, 1, 10, 10)  # exactly the first carts record: excluded
    end = pd.to_datetime((BASE_MS + 60000 * 4 + 1) / 1000.0, unit="s")  # exactly the fifth carts record: included
    frame = ds.create_train_dataframe(start, end)
    for k in before:
        pd.testing.assert_frame_equal(ds.train_df_dict[k], before[k])
    assert list(frame.columns) == ["timestamp"] + [f"{s}_feature-{k}" for s in ("carts", "orders") for k in (1, 2, 3)]
    stamps = sorted({r["timestamp"] for s in train for r in train[s]
                     if BASE_MS < r["timestamp"] <= BASE_MS + 60000 * 4 + 1})
    assert frame["timestamp"].tolist() == [str(t) for t in stamps]
    assert list(frame.index) == list(range(len(stamps))) and frame["carts_feature-1"].dtype == np.float64
    row = frame.index[frame["timestamp"] == str(BASE_MS + 60000 * 2 + 1)][0]
    carts = next(r for r in train["carts"] if r["timestamp"] == BASE_MS + 60000 * 2 + 1)
    assert frame.loc[row, ["carts_feature-1", "carts_feature-2", "carts_feature-3"]].tolist() == carts["embeddings"]
    assert (frame.loc[row, ["orders_feature-1", "orders_feature-2", "orders_feature-3"]] == 0.0).all()
    assert ds.num_features == 3 and ds.nodename_list == ["carts", "orders"]
    assert ds.feature_list == ["feature-1", "feature-2", "feature-3"]
    assert ds.nodename_feature_list == list(frame.columns[1:])
    assert ds.train_df is not frame and ds.train_df.equals(frame)
    frame.iloc[0, 1] = 99.0
    assert ds.train_df.iloc[0, 1] != 99.0
    # tuple ends are UTC wall-clock times; a second call replaces everything
    again = ds.create_train_dataframe((2020, 5, 1, 10, 10), (2020, 5, 1, 10, 11))
    assert again["timestamp"].tolist() == [str(BASE_MS + 1), str(BASE_MS + 60000)]
    assert ds.train_df.equals(again)


def test_training_frame_width_edges_and_errors(tmp_path):
    root = str(tmp_path)
    write_json_lines(os.path.join(root, "training_cv", "zeta", "logs.json"),
                     [{"timestamp": BASE_MS + 5, "app": "zeta", "embeddings": [1.0, 2.0]},
                      {"timestamp": BASE_MS + 10, "app": "zeta", "embeddings": [3.0, 4.0]}])
    write_json_lines(os.path.join(root, "training_cv", "alpha", "logs.json"),
                     [{"timestamp": BASE_MS + 10, "app": "alpha", "embeddings": [5.0, 6.0, 7.0]},
                      {"timestamp": BASE_MS + 9, "app": "alpha", "embeddings": [8.0, 9.0, 1.0]}])
    ds = SockShopDataset(root)
    ds.services = ["zeta", "alpha"]  # the listing order decides the width
    f = ds.create_train_dataframe(*WIDE)
    assert list(f.columns) == ["timestamp", "alpha_feature-1", "alpha_feature-2", "zeta_feature-1", "zeta_feature-2"]
    assert f["timestamp"].tolist() == [str(BASE_MS + 5), str(BASE_MS + 9), str(BASE_MS + 10)]
    assert f.iloc[2, 1:].tolist() == [5.0, 6.0, 3.0, 4.0]  # longer vectors cut to N
    empty = ds.create_train_dataframe((2021, 1, 1, 0, 0), (2021, 1, 2, 0, 0))
    assert list(empty.columns) == list(f.columns) and len(empty) == 0
    assert tuple(ds.generate_train_data().shape) == (4, 0)
    kept = ds.train_df
    for bad, error in [((2020, 5, 1, 0), ValueError), ((2020, 13, 1, 0, 0), ValueError),
                       ((2020, 5, 1, 0, "0"), TypeError)]:
        with pytest.raises(error):
            ds.create_train_dataframe(bad, WIDE[1])
    assert ds.train_df is kept
    ds.services = ["alpha", "zeta"]
    with pytest.raises(IndexError):  # alpha's width 3, zeta's vectors have 2
        ds.create_train_dataframe(*WIDE)
    ds.train_df_dict["alpha"].loc[0, "app"] = "ghost"
    ds.services = ["zeta", "alpha"]
    with pytest.raises(KeyError, match="ghost_feature-1"):
        ds.create_train_dataframe(*WIDE)
    ds.services = []
    with pytest.raises(IndexError):
        ds.create_train_dataframe(*WIDE)
    assert ds.train_df is kept


def test_ground_truth_graph(folder):
    ds = SockShopDataset(folder[0])
    ds.nodename_list = list(SERVICES)
    g = ds.compute_gt_graph()
    assert g.shape == (11, 11) and g.dtype == np.float64 and g.sum() == 10
    assert sorted(zip(*np.nonzero(g))) == sorted([(3, 4), (3, 6), (3, 9), (3, 2), (3, 0), (4, 5), (4, 8), (9, 10),
                                                  (0, 1), (8, 7)])
    assert g[3].sum() == 5 and max(g[i].sum() for i in range(11) if i != 3) <= 2
    ds.nodename_list = sorted(SERVICES + ("rabbitmq",))
    g2 = ds.compute_gt_graph()
    r = ds.nodename_list.index("rabbitmq")
    assert g2[r].sum() == 0 and g2[:, r].sum() == 0 and np.delete(np.delete(g2, r, 0), r, 1).tolist() == g.tolist()
    ds.nodename_list = [s for s in SERVICES if s != "payment"]
    with pytest.raises(ValueError):
        ds.compute_gt_graph()


def test_node_names_keep_underscores(tmp_path):
    root = str(tmp_path)
    for s in ("my_svc", "other"):
        write_json_lines(os.path.join(root, "training_cv", s, "logs.json"),
                         [{"timestamp": BASE_MS + 1, "app": s, "embeddings": [1.0, 2.0]}])
    ds = SockShopDataset(root)
    ds.create_train_dataframe(*WIDE)
    assert ds.nodename_list == ["my_svc", "other"] and ds.feature_list == ["feature-1", "feature-2"]
    assert "my_svc_feature-1" in ds.nodename_feature_list


def test_test_and_error_frames(folder):
    root, _, test = folder
    ds = SockShopDataset(root)
    frame = ds.create_test_dataframe()
    assert list(frame.columns) == ["timestamp", "instance_id", "embeddings"]
    assert "rabbitmq" not in set(frame["instance_id"]) and len(frame) == len(test) - 3
    assert frame["timestamp"].is_monotonic_increasing
    # labels are the lines' positions, kept; equal stamps keep file order (stable)
    assert [test[i]["instance_id"] for i in frame.index] == frame["instance_id"].tolist()
    assert list(frame.index) == sorted(frame.index, key=lambda i: (test[i]["timestamp"], i))
    assert ds.test_df is not frame and ds.test_df.equals(frame)
    err = ds.create_error_dataframe()
    assert err["_ts"].tolist() == [100, 200, 300] and list(err.index) == [1, 2, 0]
    assert list(err.columns) == ["_ts", "_app", "msg"] and ds.error_df.equals(err) and ds.error_df is not err


def test_test_frame_edges(tmp_path):
    root = str(tmp_path)
    os.makedirs(os.path.join(root, "training_cv"))
    path = os.path.join(root, "test", "sockshop-combined-windowed-logs.json")
    write_json_lines(path, [{"timestamp": 30, "instance_id": "RabbitMQ", "embeddings": [1]},
                            {"timestamp": 10, "embeddings": [2]}, {"timestamp": 20, "instance_id": "rabbitmq",
                                                                    "embeddings": [3]}])
    ds = SockShopDataset(root)
    f = ds.create_test_dataframe()
    assert list(f.index) == [1, 0] and f["instance_id"].isna().tolist() == [True, False]
    open(path, "w").close()
    fresh = SockShopDataset(root)
    with pytest.raises(KeyError):
        fresh.create_test_dataframe()
    assert fresh.test_df is None
    csv = os.path.join(root, "test", "sock_shop_abnormal_error_logs.csv")
    pd.DataFrame({"_ts": [1, 2]}).to_csv(csv, index=False)
    with pytest.raises(KeyError, match="_app"):
        fresh.create_error_dataframe()
    assert fresh.error_df is None


def test_tensors(folder):
    root, _, test = folder
    ds = SockShopDataset(root)
    train = ds.create_train_dataframe(*WIDE)
    t = ds.generate_train_data()
    assert t.dtype == torch.float32 and tuple(t.shape) == (6, len(train))
    np.testing.assert_array_equal(t.numpy(), train.iloc[:, 1:].to_numpy(np.float32).T)
    t[0, 0] = 123.0
    assert ds.train_df.iloc[0, 1] != 123.0
    assert ds.generate_train_data()[0, 0] != 123.0
    ds.create_test_dataframe()
    data, concurrent, stamps = ds.generate_test_data()
    assert data.dtype == torch.float32 and tuple(data.shape) == (40, 3)
    assert stamps == [str(BASE_MS + 1000 * e) for e in range(3)]
    for e in range(3):
        rows = [r for r in test if r["timestamp"] == BASE_MS + 1000 * e and r["instance_id"] != "rabbitmq"]
        assert concurrent[e] == [r["instance_id"] for r in rows]
        for r in rows:
            n = ds.nodename_list.index(r["instance_id"])
            np.testing.assert_array_equal(data[n * 20:(n + 1) * 20, e].numpy(),
                                          np.asarray(r["embeddings"][:20], np.float32))


def test_test_tensor_rules(tmp_path):
    root = str(tmp_path)
    os.makedirs(os.path.join(root, "training_cv"))
    ds = SockShopDataset(root)
    o, c, p, q = ([float(i + k) for i in range(25)] for k in (0, 100, 200, 300))
    write_json_lines(ds.test_fpath, [{"timestamp": 100, "instance_id": "orders", "embeddings": o},
                                     {"timestamp": 100, "instance_id": "carts", "embeddings": c},
                                     {"timestamp": 200, "instance_id": "orders", "embeddings": p},
                                     {"timestamp": 200, "instance_id": "orders", "embeddings": q}])
    ds.create_test_dataframe()
    with pytest.raises(TypeError):  # no node names yet
        ds.generate_test_data()
    ds.nodename_list = ["carts", "orders", "user"]
    data, concurrent, stamps = ds.generate_test_data()
    arr = data.numpy()
    assert arr.shape == (60, 2) and stamps == ["100", "200"]
    assert concurrent == [["orders", "carts"], ["orders", "orders"]]
    np.testing.assert_array_equal(arr[:20, 0], c[:20])
    np.testing.assert_array_equal(arr[20:40, 0], o[:20])
    np.testing.assert_array_equal(arr[:20, 1], 0.0)
    np.testing.assert_array_equal(arr[20:40, 1], q[:20])  # the later row wins
    np.testing.assert_array_equal(arr[40:], 0.0)
    ds.nodename_list = ["orders"]
    with pytest.raises(KeyError, match="carts_feature-1"):
        ds.generate_test_data()
    ds.nodename_list = ["carts", "orders"]
    ds.test_df.at[ds.test_df.index[0], "embeddings"] = [1.0] * 19
    with pytest.raises(IndexError):
        ds.generate_test_data()


def test_import_checks_presence_but_loads_nothing_heavy():
    import subprocess
    import sys
    code = ("import sys; import zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.datasets, "
            "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.benchmark_data_adapters; "
            "print(sorted(m for m in ('torch', 'pandas') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


def test_training_rows_follow_the_numeric_timestamp(tmp_path):
    root = str(tmp_path)
    write_json_lines(os.path.join(root, "training_cv", "a", "logs.json"),
                     [{"timestamp": t, "app": "a", "embeddings": [float(t)]} for t in (10000, 9000, 100000)])
    ds = SockShopDataset(root)
    f = ds.create_train_dataframe((1970, 1, 1, 0, 0), (1970, 1, 2, 0, 0))
    assert f["timestamp"].tolist() == ["9000", "10000", "100000"] and f["a_feature-1"].tolist() == [9000.0, 1e4, 1e5]
