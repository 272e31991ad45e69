"""LSTMSequenceAttention: the index helpers, the network, training, attention and the reports."""
import pickle

import numpy as np
import pytest

from zentra_ts_libs import _nn
from zentra_ts_libs.deps.morva.ml.dl.attention import BiLSTMAttention, LSTMAttention
from zentra_ts_libs.deps.morva.ml.dl.config import Config
from zentra_ts_libs.deps.morva.ml.dl.sequence_attention_model import LSTMSequenceAttention as LSA


def config(layers=({"type": "BidirectionalLSTM", "units": 4},), **settings):
    c = Config()
    c.from_json_dict({"layers": [dict(e) for e in layers], **settings})
    return c


def test_index_helpers():
    idx, rev = LSA.__get_sequence_index__([["a", "b", "a"], ["c", "b"]])
    assert idx == {"a": 1, "b": 2, "c": 3} and rev == {1: "a", 2: "b", 3: "c"}
    assert LSA.__get_sequence_index__([]) == ({}, {})
    assert LSA.__get_max_seq_len__([[1] * 3, [1] * 7, [1] * 5]) == 7 and LSA.__get_max_seq_len__([]) == 0
    rows = LSA.__get_sequence_array__([["a", "b"], ["c", "a"]], idx)
    assert rows.dtype.kind == "i"
    np.testing.assert_array_equal(rows, [[1, 2], [3, 1]])
    ragged = LSA.__get_sequence_array__([["a", "b", "a"], ["c"]], idx)
    assert ragged.dtype == object and ragged.shape == (2,) and ragged[0] == [1, 2, 1] and ragged[1] == [3]
    with pytest.raises(KeyError):
        LSA.__get_sequence_array__([["z"]], idx)


@pytest.mark.parametrize("settings, attention, width", [
    ({}, BiLSTMAttention, 128),
    ({"attention_units": 20, "embedding_output_dim": 64}, LSTMAttention, 64),
])
def test_network_layout(settings, attention, width):
    net = LSA.__build_model__(config(**settings), 6, 5)
    kinds = [type(layer).__name__ for layer in net.layers]
    assert kinds == ["InputLayer", "Embedding", "SpatialDropout1D", "Bidirectional", attention.__name__, "Dropout",
                     "Dense"]
    assert net.layers[1].output_dim == width and net.layers[1].input_dim == 6 and net.layers[1].mask_zero
    if attention is LSTMAttention:
        assert net.layers[4].units == 20
    rows = np.array([[1, 2, 3, 0, 0], [4, 5, 0, 0, 0]])
    assert net.predict(rows).shape == (2, 2)
    model = LSA()
    model.model = net
    weights = model.get_attention_map(rows)
    assert weights.shape == (2, 5)
    assert np.all(weights[rows == 0] == 0.0) and np.all(weights[rows != 0] > 0)
    np.testing.assert_allclose(weights.sum(1), 1.0, rtol=1e-6)
    assert LSA.__build_model__(config([]), 6, 5).predict(rows).shape == (2, 2)
    assert len(LSA.__build_model__(config([]), 6, 5).layers) == 6
    with pytest.raises(TypeError, match="'lstm'"):
        LSA.__build_model__(config([{"type": "lstm", "units": 3}]), 6, 5)


def toy(n=200, seed=0):
    """Sequences of 3 to 8 items out of a..h; class 1 exactly when the sequence holds 'x'."""
    rng = np.random.default_rng(seed)
    items = list("abcdefgh")
    seqs, labels = [], []
    for i in range(n):
        seq = list(rng.choice(items, size=rng.integers(3, 9)))
        if i % 2:
            seq[rng.integers(len(seq))] = "x"
        seqs.append([str(s) for s in seq])
        labels.append(i % 2)
    return seqs, labels


def test_fit_twice_and_a_failed_fit_keeps_the_model():
    model = LSA()
    assert model.model is None and model.max_sequence_len is None
    rows = np.array([[1, 2, 3, 0], [2, 2, 0, 0], [3, 1, 2, 1]])
    labels = np.array([1, 0, 1])
    first = model.fit(config(), (rows, labels), 4, 4)
    assert model.model is first and model.max_sequence_len == 4
    second = model.fit(config(), [(rows[:2], labels[:2]), (rows[2:], labels[2:])], 5, 4, epochs=2)
    assert model.model is second and second is not first and model.max_sequence_len == 5
    with pytest.raises(ValueError):
        model.fit(config(), (rows, np.array([1, 0, 7])), 9, 4)
    assert model.model is second and model.max_sequence_len == 5
    with pytest.raises(TypeError):
        model.fit(config([{"type": "lstm", "units": 2}]), (rows, labels), 9, 4)
    assert model.max_sequence_len == 5


def test_prediction_reports_the_most_attended_ids():
    np.random.seed(0)
    model = LSA()
    rows = np.array([[1, 2, 0, 0, 0], [3, 4, 5, 0, 0], [1, 2, 3, 4, 5]])
    model.fit(config(), (rows, np.array([0, 1, 1])), 5, 6)
    prediction, res = model.get_prediction_with_highest_attention_states(rows, 3)
    assert prediction.shape == (3, 2)
    np.testing.assert_array_equal(prediction, model.model.predict(rows))
    assert res[0] == [1, 2] and all(type(i) is int for r in res for i in r)
    weights = model.get_attention_map(rows)
    assert sorted(res[1]) == [3, 4, 5] and res[1][0] == rows[1][np.argmin(weights[1][:3])]
    third = np.argsort(weights[2])[-3]
    assert len(res[2]) == 3 and res[2][0] == rows[2][third]
    assert set(res[2]) == set(rows[2][np.argsort(weights[2])[-3:]])
    prediction, res = model.get_prediction_with_highest_attention_states(rows, 10)
    assert prediction.shape == (3, 2) and res == [[1, 2], [3, 4, 5], [1, 2, 3, 4, 5]]
    with pytest.raises(ValueError, match="positive"):
        model.get_prediction_with_highest_attention_states(rows, 0)
    with pytest.raises(AttributeError):
        LSA().get_prediction_with_highest_attention_states(rows, 3)


def test_rows_without_items_report_nothing():
    model = LSA()
    model.model = LSA.__build_model__(config(attention_units=3), 4, 3)
    _, res = model.get_prediction_with_highest_attention_states(np.array([[0, 0, 0], [1, 2, 0]]), 1)
    assert res[0] == [] and len(res[1]) == 1


@pytest.fixture
def fits(monkeypatch):
    seen = []
    original = _nn.Network.fit

    def fit(self, x, y=None, batch_size=32, epochs=1, shuffle=True, **kw):
        seen.append(dict(x=np.array(x), batch_size=batch_size, epochs=epochs, shuffle=shuffle))
        return original(self, x, y, batch_size=batch_size, epochs=1, shuffle=shuffle, **kw)

    monkeypatch.setattr(_nn.Network, "fit", fit)
    return seen


def test_batch_method_indexes_pads_and_reports_items(fits):
    model = LSA()
    prediction, res = model.get_predictions_with_highest_attention_states(config(), [["a", "b"], ["b", "c"]], [0, 1],
                                                                          3)
    assert model.model.layers[1].input_dim == 4
    np.testing.assert_array_equal(fits[0]["x"], [[1, 2], [2, 3]])
    assert (fits[0]["batch_size"], fits[0]["epochs"], fits[0]["shuffle"]) == (0, 100, True)
    assert prediction.shape == (2, 2) and res == [["a", "b"], ["b", "c"]]
    assert model.max_sequence_len is None
    seqs = [["a", "b", "c", "d", "e"], ["a"], ["b", "c", "d"]]
    _, res = model.get_predictions_with_highest_attention_states(config(), seqs, [0, 1, 0], 3, batch_size=2,
                                                                 epochs=3)
    assert fits[1]["x"].shape == (3, 5) and (fits[1]["batch_size"], fits[1]["epochs"]) == (2, 3)
    assert len(res[0]) == 3 and set(res[0]) <= set("abcde") and res[1] == ["a"] and sorted(res[2]) == ["b", "c", "d"]


@pytest.mark.parametrize("n, batch", [(250, 2), (99, 0)])
def test_batch_method_default_batch_size(fits, n, batch):
    seqs = [["a", "b"]] * n
    LSA().get_predictions_with_highest_attention_states(config(), seqs, [0, 1] * (n // 2) + [0] * (n % 2), 1)
    assert fits[0]["batch_size"] == batch


@pytest.mark.parametrize("settings", [{}, {"attention_units": 8}], ids=["weighted", "additive"])
def test_learns_a_toy_rule_and_attends_to_its_item(settings):
    """Attention straight over the item embeddings: telling the classes apart means attending to x."""
    np.random.seed(3)
    seqs, labels = toy()
    model = LSA()
    prediction, res = model.get_predictions_with_highest_attention_states(
        config([], embedding_output_dim=8, **settings), seqs, labels, 2, batch_size=16, epochs=25)
    accuracy = np.mean(prediction.argmax(1) == np.array(labels))
    assert accuracy > 0.9
    holding = [r for s, r in zip(seqs, res) if "x" in s]
    assert np.mean(["x" in r for r in holding]) > 0.9


def test_pickle_round_trip_keeps_predictions():
    np.random.seed(1)
    model = LSA()
    rows = np.array([[1, 2, 3, 0], [2, 2, 0, 0], [3, 1, 2, 1]])
    model.fit(config(attention_units=4), (rows, np.array([1, 0, 1])), 4, 4, epochs=2)
    back = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(back.model.predict(rows), model.model.predict(rows))
    np.testing.assert_array_equal(back.get_attention_map(rows), model.get_attention_map(rows))
    assert back.max_sequence_len == 4
