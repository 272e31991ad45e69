"""SRU: the input adapter, the constructor, fit, the causal graph, the model files and the
prediction deviations."""
import os
import pickle
import subprocess
import sys
import warnings
import zipfile

import numpy as np
import pandas as pd
import pytest
import torch
from sklearn.base import clone

import zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru as sru
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_data_model import tes
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRU, SRUInputDatatypeAdapter as Adapter

SMALL = dict(dim_stats=4, batch_size=20, block_size=10, max_iters=5)


def pairs(frame):
    return list(frame.columns)


def node_frame(T=60, nodes=("a", "b"), features=("x", "y"), seed=0):
    rng = np.random.default_rng(seed)
    columns = pd.MultiIndex.from_product([list(nodes), list(features)])
    return pd.DataFrame(rng.standard_normal((T, len(columns))), columns=columns)


def fitted_sru(frame=None, **params):
    frame = node_frame() if frame is None else frame
    torch.manual_seed(0)
    np.random.seed(0)
    nodes = frame.columns.get_level_values(0).unique()
    return SRU(len(nodes), len(frame.columns) // len(nodes), **{**SMALL, **params}).fit(frame)


@pytest.fixture(scope="module")
def trained():
    return fitted_sru()


def loaded_copy(est, directory):
    """A new estimator with est's parameters loading the files est saved into directory."""
    est.save_models(str(directory))
    other = SRU(**est.get_params())
    other.nodename_list, other.device = list(est.nodename_list), est.device
    other.load_models(str(directory))
    return other


# ------------------------------------------------------------------ the adapter

X4 = np.arange(20.0).reshape(5, 4)


@pytest.mark.parametrize("labels, kind, data, expected", [
    ((["pump", "valve"], ["flow", "heat"]), "product", X4,
     [("pump", "flow"), ("pump", "heat"), ("valve", "flow"), ("valve", "heat")]),
    ([("a", "x"), ("b", "y"), ("a", "z")], "tuples", X4[:, :3], [("a", "x"), ("b", "y"), ("a", "z")]),
    ((["a", "a", "b"], ["x", "y", "x"]), "arrays", X4[:, :3], [("a", "x"), ("a", "y"), ("b", "x")]),
    (np.array([["a", "b"], ["x", "x"]]), "arrays", X4[:, :2], [("a", "x"), ("b", "x")]),
    (["pump", "valve"], "single_feature", X4[:, :2], [("pump", "feature_1"), ("valve", "feature_1")]),
    ([2, 2], "sizes", X4, [("node_1", "feature_1"), ("node_1", "feature_2"), ("node_2", "feature_1"),
                           ("node_2", "feature_2")]),
    ([2, 0, 1], "sizes", X4[:, :3], [("node_1", "feature_1"), ("node_1", "feature_2"), ("node_3", "feature_1")]),
])
def test_array_kinds_label_the_columns_in_order(labels, kind, data, expected):
    frame = Adapter.from_data(data, labels, kind)
    assert pairs(frame) == expected
    assert list(frame.columns.names) == ["nodes", "features"]
    assert list(frame.index) == list(range(len(data)))
    np.testing.assert_array_equal(frame.to_numpy(), data)


@pytest.mark.parametrize("labels, kind, data", [
    ((["pump", "valve"], ["flow", "heat"]), "product", X4[:, :3]),   # 2 x 2 labels, 3 columns
    ((["a"], ["x"], ["y"]), "product", X4[:, :1]),                   # three sequences
    ([("a", "x", "z")], "tuples", X4[:, :1]),                         # a pair of three
    ([("a", "x"), ("b", "x"), ("c", "x")], "tuples", X4[:, :2]),     # count after the index is built
    ((["a", "b", "c"], ["x", "y"]), "arrays", X4[:, :3]),             # unequal lengths
    (["pump"], "single_feature", X4[:, :2]),
    ([2, 2], "sizes", X4[:, :3]),
])
def test_inconsistent_labels_fail_their_assertion(labels, kind, data):
    with pytest.raises(AssertionError):
        Adapter.from_array(data, labels, kind)


def test_label_faults_the_adapter_leaves_to_pandas():
    with pytest.raises(ValueError):  # "arrays" lengths against the columns: the frame constructor's check
        Adapter.from_array(X4, (["a", "b", "c"], ["x", "y", "z"]), "arrays")
    for data in (np.arange(4.0), np.zeros((2, 2, 2))):  # taken apart into rows and columns
        with pytest.raises(ValueError):
            Adapter.from_array(data, ["a", "b"], "single_feature")


@pytest.mark.parametrize("kind", ["Product", "other", None])
def test_unknown_kinds_are_refused_by_name(kind):
    with pytest.raises(ValueError, match=repr(kind)):
        Adapter.from_data(X4, ["a"] * 4, kind)
    with pytest.raises(ValueError, match=repr(kind)):
        SRU(4, 1).fit(X4, ["a", "b", "c", "d"], kind)


@pytest.mark.parametrize("data", [[[1.0, 2.0]], pd.Series([1.0, 2.0]), tes(), None],
                         ids=["list", "series", "tes", "None"])
def test_other_types_are_refused_by_name(data):
    with pytest.raises(TypeError, match=type(data).__name__):
        Adapter.from_data(data, ["a"], "single_feature")


def test_frames_keep_rows_and_get_the_level_names():
    index = pd.date_range("2024-01-01", periods=3, freq="h")
    plain = pd.DataFrame({"a": [1, 2, 3], "b": [4.0, 5.0, 6.0]}, index=index)
    out = Adapter.from_data(plain, "ignored", "product")
    assert pairs(out) == [("a", "feature_1"), ("b", "feature_1")]
    assert list(out.columns.names) == ["nodes", "features"]
    pd.testing.assert_index_equal(out.index, index)
    assert out["a", "feature_1"].dtype == np.int64
    assert list(plain.columns) == ["a", "b"]  # the caller's frame keeps its columns

    two = node_frame(T=3, features=("y", "x"))
    two.columns.names = ["n", "f"]
    out = Adapter.from_dataframe(two)
    assert pairs(out) == pairs(two) and list(out.columns.names) == ["nodes", "features"]
    assert list(two.columns.names) == ["n", "f"]
    out.iloc[0, 0] = 99.0
    assert two.iloc[0, 0] != 99.0  # a copy

    three = pd.DataFrame(np.zeros((2, 2)), columns=pd.MultiIndex.from_tuples([("a", "x", 1), ("b", "y", 2)]))
    with pytest.raises(ValueError):
        Adapter.from_data(three, None, None)


def test_array_values_reach_the_frame_unconverted():
    ints = np.arange(6).reshape(3, 2)
    objs = np.array([["p", 1], ["q", 2]], dtype=object)
    assert (Adapter.from_array(ints, ["a", "b"], "single_feature").dtypes == ints.dtype).all()
    assert Adapter.from_array(objs, ["a", "b"], "single_feature").iloc[0, 0] == "p"


def test_assertions_hold_without_debug_mode():
    code = ("import numpy as np\n"
            "from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRUInputDatatypeAdapter as A\n"
            "try:\n    A.from_array(np.zeros((2, 3)), [2, 2], 'sizes')\nexcept AssertionError:\n    print('raised')\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, env=os.environ.copy())
    assert out.stdout.strip() == "raised", out.stderr


# ------------------------------------------------------------------ the constructor

def test_constructor_resolves_the_sizes_once():
    est = SRU(3, 2)
    assert [est.dim_stats, est.dim_iid_stats, est.dim_rec_stats, est.dim_final_stats,
            est.dim_rec_stats_feedback] == [20] * 5
    assert est.A == [0.0, 0.01, 0.05, 0.1, 0.99]
    assert (est.n_inp_channels, est.n_out_channels, est.nodename_list) == (6, 2, None)
    params = est.get_params()
    assert len(params) == 19 and params["dim_iid_stats"] == 20
    est.set_params(dim_stats=7, num_nodes=5)
    assert (est.dim_rec_stats, est.n_inp_channels) == (20, 6)
    assert clone(est).dim_final_stats == 20

    est = SRU(3, 2, dim_stats=8, dim_final_stats=4)
    assert (est.dim_iid_stats, est.dim_rec_stats, est.dim_rec_stats_feedback, est.dim_final_stats) == (8, 8, 8, 4)


def test_scale_lists_default_fresh_and_given_ones_kept():
    a, b = SRU(1, 1), SRU(1, 1)
    assert a.A == b.A and a.A is not b.A
    scales = [0.0, 0.5]
    assert SRU(1, 1, A=scales).A is scales


def test_get_weighted_causes_is_not_implemented():
    with pytest.raises(NotImplementedError):
        SRU(1, 1).get_weighted_causes()


# ------------------------------------------------------------------ fit

def test_fit_trains_one_network_per_node(trained):
    est = trained
    assert est.nodename_list == ["a", "b"]
    assert est.device == torch.device("cpu")
    for name in ("a", "b"):
        w = est.weight_dict[name]
        assert isinstance(w, np.ndarray) and w.dtype == np.float64 and w.shape == (4, 4)
        np.testing.assert_array_equal(w, est.model_state_dict_dict[name]["lin_xr2phi.weight"][:, :4].numpy())
        assert not np.shares_memory(w, est.model_state_dict_dict[name]["lin_xr2phi.weight"].numpy())
        assert tuple(est.loss_pairs_dict[name].shape) == (5, 2)
        assert tuple(est.hidden_state_dict[name].shape) == (1, 20)
        assert list(est.model_state_dict_dict[name]) == [
            f"{layer}.{p}" for layer in ("lin_xr2phi", "lin_r", "lin_o", "lin_y") for p in ("weight", "bias")]
    assert not hasattr(est, "model_dict")


def test_fit_on_plain_columns_and_the_default_sizes():
    frame = pd.DataFrame(np.random.default_rng(1).standard_normal((40, 3)), columns=["p", "q", "r"])
    torch.manual_seed(1)
    est = SRU(3, 1, batch_size=20, block_size=10, max_iters=2)
    assert est.fit(frame) is est
    assert est.nodename_list == ["p", "q", "r"]
    assert est.weight_dict["r"].shape == (20, 3) and tuple(est.hidden_state_dict["p"].shape) == (1, 100)


def order_frame(columns, T=40):
    return pd.DataFrame(np.zeros((T, len(columns))), columns=pd.MultiIndex.from_tuples(columns))


@pytest.mark.parametrize("columns, nodes", [
    ([("a", "x"), ("b", "x"), ("a", "y"), ("b", "y")], None),   # a node's columns apart
    ([("a", "x"), ("a", "y"), ("b", "y"), ("b", "x")], None),   # the feature order differs
    ([("a", "x"), ("a", "y"), ("b", "x"), ("b", "y"), ("c", "x"), ("c", "y")], ["a", "b", "c"]),  # 3 nodes for 2
])
def test_layout_checks(columns, nodes):
    est = fitted_sru()
    before = {k: getattr(est, k) for k in ("weight_dict", "loss_pairs_dict", "model_state_dict_dict",
                                            "hidden_state_dict", "device")}
    with pytest.raises(AssertionError):
        est.fit(order_frame(columns))
    assert est.nodename_list == (nodes or ["a", "b"])  # the size check comes after nodename_list
    assert all(getattr(est, k) is v for k, v in before.items())


@pytest.mark.parametrize("T, batches", [(120, 2), (100, 2), (99, 1), (49, 0)])
def test_fit_passes_the_training_arguments(monkeypatch, T, batches):
    calls = []

    def record(*args):
        calls.append(args)
        return args[0], torch.zeros((args[8], 2))

    monkeypatch.setattr(sru.srunet_module, "train_SruRecurrentNet", record)
    X = np.random.default_rng(2).standard_normal((T, 4))
    est = SRU(2, 2, dim_stats=3, max_iters=7, mu1=0.5, mu2=0.25, learning_rate=0.01)
    est.fit(X, (["a", "b"], ["x", "y"]), "product")
    assert [c[6] for c in calls] == [0, 1]
    model, data, device, nb, bs, blk, _, nf, it, l1, l2, lr, gamma, gap, stagger, thresh, verbose = calls[0]
    assert isinstance(model, sru.SruRecurrentNet) and device == torch.device("cpu")
    assert (nb, bs, blk, nf, it, l1, l2, lr, gamma, gap, stagger, thresh, verbose) == (
        batches, 50, 20, 2, 7, 0.5, 0.25, 0.01, 0.99, 4, 1, 0.00001, 0)
    assert tuple(data.shape) == (4, T) and np.shares_memory(data.numpy(), X)  # a view, no host copy
    np.testing.assert_array_equal(data.numpy(), X.T)


@pytest.mark.parametrize("given, count", [(2.0, 2), (np.float64(3.0), 3), (0.0, 0)])
def test_a_whole_float_max_iters_trains_that_many_iterations(given, count):
    est = fitted_sru(max_iters=given)
    assert [tuple(est.loss_pairs_dict[n].shape) for n in ("a", "b")] == [(count, 2)] * 2
    assert est.get_params()["max_iters"] is given  # kept as given


@pytest.mark.parametrize("max_iters", [10 ** 10, 10 ** 30, 1e10])
def test_a_loss_record_beyond_memory_is_refused_by_name(monkeypatch, max_iters):
    # each node keeps max_iters rows of two float32 losses: 10**10 of them are 160 GB for two nodes
    monkeypatch.setattr(sru.srunet_module, "train_SruRecurrentNet", lambda *args: pytest.fail("training started"))
    with pytest.raises(ValueError, match=rf"^The 'max_iters' parameter of SRU must be a number of training iterations "
                                         rf"whose loss records fit in memory\. Got {max_iters} instead\.$"):
        SRU(2, 2, dim_stats=4, batch_size=20, block_size=10, max_iters=max_iters).fit(node_frame())


# sizes that no network or loss record can take: refused by name once the data fits the estimator,
# before a network is built (LibTorch's negative-dimension and allocator texts, or a mask list that
# fills the memory first, otherwise)
SIZE_REFUSALS = {
    **{f"max_iters {v}": (dict(max_iters=v), TypeError, rf"^The 'max_iters' parameter of SRU must be int\. Got {v} instead")
       for v in (float("nan"), float("inf"), float("-inf"), 2.5, np.float64(0.5))},
    **{f"max_iters {v!r}": (dict(max_iters=v), ValueError,
                            r"^The 'max_iters' parameter of SRU must be a number of training iterations of at least 0\.")
       for v in (-1, -1.0)},
    **{f"{size} 10**10": (dict(**{size: 10 ** 10}), OverflowError,
                          rf"^The '{size}' parameter of SRU must be a size whose networks fit in memory\. "
                          rf"Got 10000000000 instead\.$")
       for size in ("dim_iid_stats", "dim_rec_stats", "dim_final_stats", "dim_rec_stats_feedback")},
    "dim_final_stats -2": (dict(dim_final_stats=-2), ValueError,
                           r"^The 'dim_final_stats' parameter of SRU must be a size of at least 0\."),
}


@pytest.mark.parametrize("case", list(SIZE_REFUSALS))
def test_sizes_no_network_can_take_are_refused_by_name_before_any_is_built(monkeypatch, case):
    params, error, text = SIZE_REFUSALS[case]
    monkeypatch.setattr(sru.srunet_module, "SruRecurrentNet", lambda *args: pytest.fail("a network was built"))
    est = SRU(2, 2, **{**SMALL, **params})
    with pytest.raises(error, match=text):
        est.fit(node_frame())
    assert est.nodename_list == ["a", "b"] and not hasattr(est, "weight_dict")


@pytest.mark.parametrize("params", [dict(max_iters=10 ** 10), dict(max_iters=float("nan")), dict(max_iters=-1),
                                    dict(dim_iid_stats=10 ** 10)])
def test_the_layout_checks_come_before_the_size_refusals(params):
    # three nodes of two features for an estimator of two: the bare assertion of the layout check
    with pytest.raises(AssertionError) as caught:
        SRU(2, 2, **{**SMALL, **params}).fit(node_frame(nodes=("a", "b", "c")))
    assert str(caught.value) == ""


def test_unequal_statistics_sizes_fail_in_training():
    est = SRU(2, 2, dim_iid_stats=10, batch_size=20, block_size=10, max_iters=2)
    assert est.dim_rec_stats == 20
    with pytest.raises(RuntimeError):
        est.fit(node_frame())
    assert est.nodename_list == ["a", "b"] and not hasattr(est, "weight_dict")


def test_clone_and_pickle_of_a_fitted_estimator(trained):
    fresh = clone(trained)
    assert fresh.get_params() == trained.get_params() and fresh.nodename_list is None
    back = pickle.loads(pickle.dumps(trained))
    np.testing.assert_array_equal(back.compute_weighted_graph(), trained.compute_weighted_graph())
    for name in trained.nodename_list:
        assert torch.equal(back.hidden_state_dict[name], trained.hidden_state_dict[name])
        assert torch.equal(back.loss_pairs_dict[name], trained.loss_pairs_dict[name])
        assert torch.equal(back.model_state_dict_dict[name]["lin_y.bias"],
                           trained.model_state_dict_dict[name]["lin_y.bias"])


# ------------------------------------------------------------------ the graph

def graph_of(weights, F):
    est = SRU(len(weights), F)
    est.nodename_list = list(weights)
    est.weight_dict = {k: np.asarray(v, dtype=float) for k, v in weights.items()}
    return est


def test_graph_is_block_norms_scaled_to_one(trained):
    w = {"a": [[3.0, 4.0, 0.0, 1.0], [0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0]],  # three rows: not checked
         "b": [[1.0, 0.0, 2.0, 2.0], [0.0, 0.0, 0.0, 1.0], [0.0, 0.0, 0.0, 0.0]]}
    np.testing.assert_allclose(graph_of(w, 2).compute_weighted_graph(), np.array([[5, 1], [1, 3]]) / 5.0)
    np.testing.assert_array_equal(graph_of({"only": [[0.5, -2.0]]}, 2).compute_weighted_graph(), [[1.0]])
    g = trained.compute_weighted_graph()
    expected = np.array([[np.linalg.norm(trained.weight_dict[i][:, 2 * j:2 * j + 2]) for j in range(2)]
                         for i in ("a", "b")])
    np.testing.assert_allclose(g, expected / expected.max(), rtol=1e-13)
    assert g.max() == 1.0


def test_graph_shape_message_and_zero_weights():
    est = graph_of({"a": np.zeros((2, 4)), "b": np.zeros((2, 3))}, 2)
    with pytest.raises(AssertionError) as err:
        est.compute_weighted_graph()
    assert str(err.value) == "Node:b, expected weight matrix shape: 2 x 4"
    est = graph_of({"a": np.zeros((2, 4)), "b": np.zeros((2, 4))}, 2)
    with pytest.warns(RuntimeWarning, match="invalid value"):
        g = est.compute_weighted_graph()
    assert g.shape == (2, 2) and np.isnan(g).all()


# ------------------------------------------------------------------ model files

def test_save_and_load_round_trip(trained, tmp_path):
    directory = tmp_path / "new" / "nested"
    other = loaded_copy(trained, directory)
    assert sorted(os.listdir(directory)) == ["model_a.pickle", "model_b.pickle"]
    record = torch.load(directory / "model_a.pickle")
    assert list(record) == ["state_dict", "hidden_state"]
    for name in ("a", "b"):
        net = other.model_dict[name]
        assert isinstance(net, sru.SruRecurrentNet) and not net.training
        for key, value in trained.model_state_dict_dict[name].items():
            assert torch.equal(net.state_dict()[key], value)
        assert torch.equal(other.hidden_state_dict[name], trained.hidden_state_dict[name])
        assert torch.count_nonzero(net.u_t_prev) == 0  # the network starts from zeros
    # two estimators loaded from the same files agree
    again = loaded_copy(trained, directory)
    test = torch.from_numpy(node_frame(T=8, seed=5).to_numpy())
    assert again.compute_prediction_deviations(test, hidden_state="model") == \
        other.compute_prediction_deviations(test, hidden_state="model")


# each file holds its records in the folder that torch.save names after the file (its name before
# the extension, past the last slash or backslash), as a file that torch.save wrote by that name
NAMED_NODES = {"a": "model_a", "pump.inlet-2": "model_pump.inlet-2", "é": "model_é", "w\\x": "x"}


@pytest.fixture(scope="module")
def named_nodes():
    return fitted_sru(node_frame(nodes=tuple(NAMED_NODES)), max_iters=2)


@pytest.mark.parametrize("node", list(NAMED_NODES))
def test_a_model_file_is_the_archive_torch_writes_by_its_name(named_nodes, tmp_path, node):
    named_nodes.save_models(str(tmp_path / "saved"))
    file = f"model_{node}.pickle"
    with zipfile.ZipFile(tmp_path / "saved" / file) as archive:
        names = archive.namelist()
    assert names and all(n.startswith(NAMED_NODES[node] + "/") for n in names), names
    record = {"state_dict": named_nodes.model_state_dict_dict[node], "hidden_state": named_nodes.hidden_state_dict[node]}
    (tmp_path / "by-name").mkdir()
    torch.save(record, tmp_path / "by-name" / file)
    assert (tmp_path / "saved" / file).read_bytes() == (tmp_path / "by-name" / file).read_bytes()
    loaded = torch.load(tmp_path / "saved" / file)
    assert torch.equal(loaded["hidden_state"], record["hidden_state"])
    assert all(torch.equal(loaded["state_dict"][k], v) for k, v in record["state_dict"].items())


def test_saving_again_overwrites(tmp_path):
    est = fitted_sru()
    est.save_models(str(tmp_path))
    est.hidden_state_dict = {k: v + 1.0 for k, v in est.hidden_state_dict.items()}
    est.save_models(str(tmp_path))
    assert torch.equal(torch.load(tmp_path / "model_b.pickle")["hidden_state"], est.hidden_state_dict["b"])


def test_a_missing_file_keeps_the_previous_networks(trained, tmp_path):
    other = loaded_copy(trained, tmp_path)
    models, states = other.model_dict, other.hidden_state_dict
    os.remove(tmp_path / "model_b.pickle")
    with pytest.raises(FileNotFoundError, match="model_b.pickle"):
        other.load_models(str(tmp_path))
    assert other.model_dict is models and other.hidden_state_dict is states


class Payload:
    def __reduce__(self):
        return (print, ("payload ran",))


def test_loading_reads_tensors_only(trained, tmp_path, capsys):
    trained.save_models(str(tmp_path))
    torch.save({"state_dict": trained.model_state_dict_dict["a"], "hidden_state": Payload()},
               tmp_path / "model_a.pickle")
    other = SRU(**trained.get_params())
    other.nodename_list, other.device = ["a", "b"], trained.device
    with pytest.raises(Exception):
        other.load_models(str(tmp_path))
    assert "payload ran" not in capsys.readouterr().out


@pytest.mark.parametrize("name", ["../../x", "a/b", "/abs", ".", "..", "a\0b"])
def test_node_names_that_leave_the_directory_are_refused(tmp_path, name):
    est = graph_of({"ok": [[1.0]], name: [[1.0]]}, 1)
    est.model_state_dict_dict = est.hidden_state_dict = {"ok": torch.zeros(1), name: torch.zeros(1)}
    est.device = torch.device("cpu")
    target = tmp_path / "out"
    for call in (est.save_models, est.load_models):
        with pytest.raises(ValueError, match="node name"):
            call(str(target))
    assert list(target.iterdir()) == []  # the directory is made first, no file is written
    assert list(tmp_path.iterdir()) == [target]


def test_saving_an_unfitted_estimator_fails_after_making_the_directory(tmp_path):
    with pytest.raises(TypeError):
        SRU(2, 2).save_models(str(tmp_path / "made"))
    assert list((tmp_path / "made").iterdir()) == []


# ------------------------------------------------------------------ prediction deviations

@pytest.fixture()
def loaded(trained, tmp_path):
    return loaded_copy(trained, tmp_path)


TEST = torch.from_numpy(node_frame(T=12, seed=3).to_numpy())


def expected_deviations(est, test, mode, concurrent=None):
    """The deviations step by step through each network's forward from Python."""
    out = []
    position = {name: k for k, name in enumerate(est.nodename_list)}
    F = est.n_out_channels
    for i in range(len(test) - 1):
        values = []
        for s in (est.nodename_list if concurrent is None else concurrent[i]):
            k, net = position[s], est.model_dict[s]
            if mode == "model":
                net.u_t_prev = est.hidden_state_dict[s].clone()
            elif mode == "zero":
                net.u_t_prev = torch.zeros_like(est.hidden_state_dict[s])
            with torch.no_grad():
                predicted = net.forward(test[i]).detach().numpy().ravel()
            values.append(np.linalg.norm(test[i + 1, k * F:(k + 1) * F].numpy() - predicted))
        out.append(np.mean(values) if values else np.nan)
    return out


@pytest.mark.parametrize("mode", ["model", "zero", "keep"])
def test_deviations_follow_the_networks_step_by_step(trained, tmp_path, mode):
    ours = loaded_copy(trained, tmp_path / "ours")
    ref = loaded_copy(trained, tmp_path / "ref")
    got = ours.compute_prediction_deviations(TEST, hidden_state=mode)
    assert len(got) == len(TEST) - 1 and all(type(v) is float for v in got)
    np.testing.assert_allclose(got, expected_deviations(ref, TEST, mode), rtol=1e-12)
    for name in ("a", "b"):  # the networks hold the state of their last prediction
        assert torch.allclose(ours.model_dict[name].u_t_prev, ref.model_dict[name].u_t_prev, rtol=1e-12)
        assert not ours.model_dict[name].training
    again = ours.compute_prediction_deviations(TEST, hidden_state=mode)
    if mode == "keep":
        assert again != got
        np.testing.assert_allclose(again, expected_deviations(ref, TEST, mode), rtol=1e-12)
    else:
        assert again == got
    if mode == "model":  # the stored states never change
        for name in ("a", "b"):
            assert torch.equal(ours.hidden_state_dict[name], trained.hidden_state_dict[name])


def test_a_fresh_keep_starts_from_zeros(loaded, trained, tmp_path):
    zero = loaded_copy(trained, tmp_path / "z").compute_prediction_deviations(TEST, hidden_state="zero")
    keep = loaded.compute_prediction_deviations(TEST)
    assert keep[0] == zero[0] and keep[1:] != zero[1:]


class PythonStep(sru.SruRecurrentNet):
    """A network whose forward is Python's: the deviations call it through forward."""
    calls = 0

    def forward(self, x_t):
        PythonStep.calls += 1
        return super().forward(x_t)


@pytest.mark.parametrize("mode", ["model", "zero", "keep"])
def test_overridden_networks_run_through_their_forward(trained, tmp_path, monkeypatch, mode):
    own = loaded_copy(trained, tmp_path / "own").compute_prediction_deviations(TEST, hidden_state=mode)
    monkeypatch.setattr(sru.srunet_module, "SruRecurrentNet", PythonStep)
    other = loaded_copy(trained, tmp_path / "py")
    assert isinstance(other.model_dict["a"], PythonStep)
    PythonStep.calls = 0
    got = other.compute_prediction_deviations(TEST, hidden_state=mode)
    assert PythonStep.calls == 2 * (len(TEST) - 1)
    np.testing.assert_allclose(got, own, rtol=1e-12)


def test_concurrent_lists_choose_the_scored_nodes(loaded, trained, tmp_path):
    lists = [["a"], [], ["b", "a"], ["b", "b"]] + [["a", "b"]] * 7
    with pytest.warns(RuntimeWarning):
        got = loaded.compute_prediction_deviations(TEST, concurrent_lists=lists, hidden_state="model")
    ref = loaded_copy(trained, tmp_path / "ref")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = expected_deviations(ref, TEST, "model", lists)
    assert np.isnan(got[1]) and np.isnan(expected[1])
    np.testing.assert_allclose(np.delete(got, 1), np.delete(expected, 1), rtol=1e-12)


@pytest.mark.parametrize("rows", [0, 1])
def test_short_test_data_gives_no_steps(loaded, rows):
    assert loaded.compute_prediction_deviations(TEST[:rows], hidden_state="model") == []


def test_failures_name_the_node_and_keep_the_states_reached(loaded, trained, tmp_path):
    with pytest.raises(KeyError, match="c"):
        loaded.compute_prediction_deviations(TEST, concurrent_lists=[["a"], ["a", "c"]], hidden_state="zero")
    with pytest.raises(IndexError):
        loaded.compute_prediction_deviations(TEST, concurrent_lists=[["a"], ["b"]])
    # the steps before each failure ran: a from zeros on row 1, then a and b kept on rows 0 and 1
    check = loaded_copy(trained, tmp_path / "check")
    check.compute_prediction_deviations(TEST[1:3], concurrent_lists=[["a"]], hidden_state="zero")
    check.compute_prediction_deviations(TEST[:3], concurrent_lists=[["a"], ["b"]])
    for name in ("a", "b"):
        assert torch.equal(loaded.model_dict[name].u_t_prev, check.model_dict[name].u_t_prev)
    with pytest.raises(RuntimeError):  # a row of the wrong length fails inside the network
        loaded.compute_prediction_deviations(TEST[:, :3], hidden_state="model")
    with pytest.raises(TypeError, match="test_data"):
        loaded.compute_prediction_deviations(TEST.numpy())
