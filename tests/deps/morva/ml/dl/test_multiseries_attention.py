"""MTSAttention: prepared windows, the default configuration, the network, the attention maps.

The window cutting of the engine client is replaced by a small fake of FeatureVectors here (the items
a (key, labels, features) triple per window), so these tests check this module's own rules."""
import copy
import pickle

import numpy as np
import pytest
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs import _nn
from zentra_ts_libs.deps.morva.ml.dl import multiseries_attention as ma
from zentra_ts_libs.deps.morva.ml.dl.attention import BiLSTMAttention, LSTMAttention
from zentra_ts_libs.deps.morva.ml.dl.config import Config

MTSAttention = ma.MTSAttention


class FakeMTS:
    def __init__(self, series):
        self.series = series
        self.keys = list(series)


class FakeFeatureVectors:
    calls = []

    @staticmethod
    def prepare_predictions(**kwargs):
        FakeFeatureVectors.calls.append(kwargs)
        mts = kwargs["data_time_series"]
        T = kwargs["feature_range"][1] + 1  # sampling rate 1 in these tests
        items = []
        for key, values in mts.series.items():
            for n in range(len(values) - T):
                items.append((key, [values[n + T]], list(values[n:n + T])))
        return items


@pytest.fixture(autouse=True)
def fake_windows(monkeypatch):
    FakeFeatureVectors.calls = []
    monkeypatch.setitem(vars(ma), "FeatureVectors", FakeFeatureVectors)


def config(layers=({"type": "LSTM", "units": 6},), **settings):
    c = Config()
    c.from_json_dict({"layers": [dict(entry) for entry in layers], **settings})
    return c


SMALL = dict(attention_units=4)


def two_series(n=24, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return FakeMTS({"a": np.sin(t / 3) + 0.1 * rng.normal(size=n), "b": np.cos(t / 5) + 0.1 * rng.normal(size=n)})


@pytest.mark.parametrize("T, s, expected", [
    (5, 1, dict(left_delta=4, right_delta=1, label_range=(5, 5), feature_range=(0, 4))),
    (4, 3, dict(left_delta=9, right_delta=3, label_range=(10, 12), feature_range=(0, 9))),
    (1, 2, dict(left_delta=0, right_delta=2, label_range=(1, 2), feature_range=(0, 0))),
])
def test_constructor_prepares_the_windows_once(T, s, expected, monkeypatch):
    seen = []
    monkeypatch.setitem(vars(ma), "FeatureVectors",
                        type("FV", (), {"prepare_predictions": staticmethod(lambda **kw: seen.append(kw) or [])}))
    mts = object()
    model = MTSAttention(mts, T, s)
    assert seen == [dict(data_time_series=mts, **expected)]
    assert list(seen[0]) == ["data_time_series", "left_delta", "right_delta", "label_range", "feature_range"]
    assert list(vars(model)) == ["mts", "timesteps", "sampling_rate", "prepared_features", "config"]
    assert model.mts is mts and model.timesteps == T and model.sampling_rate == s


def test_default_configuration_and_given_one():
    a, b = MTSAttention(two_series(), 3, 1), MTSAttention(two_series(), 3, 1)
    assert [(e.type, e.units) for e in a.config.layers] == [("LSTM", 128), ("LSTM", 240), ("LSTM", 128)]
    assert a.config.configs == {"attention_units": 20, "prediction_type": "attention"}
    assert a.config is not b.config and a.config.layers[0] is not b.config.layers[0]
    given = Config()
    assert MTSAttention(two_series(), 3, 1, config=given).config is given


def test_layer_lookup():
    entries = config([{"type": "lstm", "units": 3}, {"type": "BidirectionalLSTM", "units": 64},
                      {"type": "LSTM", "units": 5}]).layers
    assert MTSAttention.__get_layer__(entries[0]) is None
    bi = MTSAttention.__get_layer__(entries[1])
    assert isinstance(bi, _nn.Bidirectional)
    assert bi(np.zeros((2, 7, 3), dtype=np.float32)).shape == (2, 7, 128)
    lstm = MTSAttention.__get_layer__(entries[2])
    assert isinstance(lstm, _nn.LSTM) and lstm.units == 5 and lstm.return_sequences


def test_default_network_and_its_attention_map():
    model = MTSAttention(two_series(), 10, 1)
    net = MTSAttention.__build_model_layers__(model.config, (10, 1), 1, 1)
    kinds = [type(layer).__name__ for layer in net.layers]
    assert kinds == ["InputLayer", "LSTM", "LSTM", "LSTM", "LSTMAttention", "Dropout", "Dense", "Reshape"]
    assert [layer.units for layer in net.layers[1:4]] == [128, 240, 128] and net.layers[4].units == 20
    windows = np.random.default_rng(0).normal(size=(7, 10, 1)).astype(np.float32)
    assert net.predict(windows).shape == (7, 1, 1)
    weights = model.get_attention_map(net, windows)
    assert weights.shape == (7, 10, 1)
    np.testing.assert_allclose(weights.sum(1), 1.0, rtol=1e-5)


def test_network_variants():
    weighted = MTSAttention.__build_model_layers__(config(), (4, 2), 2, 3)
    assert isinstance(weighted.layers[2], BiLSTMAttention)
    x = np.zeros((5, 4, 2), dtype=np.float32)
    assert weighted.predict(x).shape == (5, 2, 3)
    assert MTSAttention(two_series(), 4, 1, config=config()).get_attention_map(weighted, x).shape == (5, 4)
    direct = MTSAttention.__build_model_layers__(config([], **SMALL), (4, 2), 1, 2)
    assert isinstance(direct.layers[1], LSTMAttention)
    with pytest.raises(TypeError, match="'lstm'"):
        MTSAttention.__build_model_layers__(config([{"type": "lstm", "units": 3}]), (4, 2), 1, 1)


def test_flatten_keeps_complete_windows_in_key_order():
    model = MTSAttention(FakeMTS({}), 2, 1)
    model.prepared_features = [("b", [1], [1, 2]), ("a", [2], [3, 4]), ("b", [3], [5, 6]), ("a", [4], [7, 8]),
                               ("a", [9, 9], [1, 1]), ("b", [5], [1]), ("b", [6], [7, 8]), ("a", [1], [2, 3])]
    features, labels = model.__flatten_mts__()
    assert features.dtype == np.float32 and labels.dtype == np.float32
    np.testing.assert_array_equal(features, [[[1, 2], [5, 6], [7, 8]], [[3, 4], [7, 8], [2, 3]]])
    np.testing.assert_array_equal(labels, [[[1], [3], [6]], [[2], [4], [1]]])
    model.prepared_features = []
    features, labels = model.__flatten_mts__()
    assert features.size == 0 and labels.size == 0
    model.prepared_features = [("a", [1], [1, 2]), ("b", [1], [1, 2]), ("b", [2], [3, 4])]
    with pytest.raises(ValueError, match="'a' has 1, 'b' has 2"):
        model.__flatten_mts__()


@pytest.fixture
def fits(monkeypatch):
    """Records the batch size, epochs and data of every training (and trains a single epoch)."""
    seen = []
    original = _nn.Network.fit

    def fit(self, x, y=None, batch_size=32, epochs=1, shuffle=True, **kw):
        seen.append(dict(x=np.array(x), y=np.array(y), batch_size=batch_size, epochs=epochs, shuffle=shuffle))
        return original(self, x, y, batch_size=batch_size, epochs=1, shuffle=shuffle, **kw)

    monkeypatch.setattr(_nn.Network, "fit", fit)
    return seen


def test_the_three_maps(fits):
    model = MTSAttention(two_series(), 3, 1, config=config(**SMALL))
    uni = model.get_univariate_attention()
    assert isinstance(uni, list) and [w.shape for w in uni] == [(21, 3, 1), (21, 3, 1)]
    temporal = model.get_mts_temporal_attention()
    assert temporal.shape == (21, 3, 1)
    spatial = model.get_mts_spatial_attention(batch_size=4, epochs=2)
    assert spatial.shape == (21, 2, 1)
    for w in uni + [temporal, spatial]:
        np.testing.assert_allclose(w.sum(1), 1.0, rtol=1e-5)
    assert [(f["batch_size"], f["epochs"], f["shuffle"]) for f in fits] == [(2, 5, True)] * 3 + [(4, 2, True)]
    assert fits[0]["x"].shape == (21, 3, 1) and fits[2]["x"].shape == (21, 3, 2) and fits[3]["x"].shape == (21, 2, 3)
    weighted = MTSAttention(two_series(), 3, 1, config=config())
    assert weighted.get_mts_temporal_attention(epochs=1).shape == (21, 3)


def test_first_keys_batch_size_holds_and_small_counts_give_zero(fits):
    mts = FakeMTS({"a": np.arange(33.0), "b": np.arange(103.0), "c": np.arange(40.0)})
    mts.keys = ["a", "b"]  # "c" is not a key: its windows are ignored
    MTSAttention(mts, 3, 1, config=config(**SMALL)).get_univariate_attention()
    assert [f["batch_size"] for f in fits] == [3, 3]
    assert [len(f["x"]) for f in fits] == [30, 100]
    fits.clear()
    MTSAttention(FakeMTS({"a": np.arange(12.0)}), 3, 1, config=config(**SMALL)).get_univariate_attention()
    assert fits[0]["batch_size"] == 0  # nine windows: trained in batches of one
    assert MTSAttention(FakeMTS({}), 3, 1).get_univariate_attention() == []


def test_temporal_samples_fold_consecutive_windows(fits):
    a = np.array([1.0, 2, 3, 4, 5])
    b = np.array([10.0, 30, 20, 50, 40])
    model = MTSAttention(FakeMTS({"a": a, "b": b}), 3, 1, config=config(**SMALL))
    model.get_mts_temporal_attention()
    a0, a1, b0, b1 = a[0:3], a[1:4], b[0:3], b[1:4]
    raw = np.array([[[a0[0], a0[1]], [a0[2], a1[0]], [a1[1], a1[2]]],
                    [[b0[0], b0[1]], [b0[2], b1[0]], [b1[1], b1[2]]]], dtype=np.float32)
    scaler = StandardScaler().fit(raw.reshape(-1, 2))
    np.testing.assert_allclose(fits[0]["x"], scaler.transform(raw.reshape(-1, 2)).reshape(-1, 3, 2), rtol=1e-5)
    labels = np.array([[[a[3], a[4]]], [[b[3], b[4]]]], dtype=np.float32)
    np.testing.assert_allclose(fits[0]["y"], scaler.transform(labels.reshape(-1, 2)).reshape(-1, 1, 2), rtol=1e-5)
    model.get_mts_spatial_attention()
    np.testing.assert_allclose(fits[1]["x"], fits[0]["x"].transpose(0, 2, 1))


def test_maps_repeat_under_numpys_seed():
    model = MTSAttention(two_series(), 3, 1, config=config(**SMALL))
    np.random.seed(11)
    first = model.get_mts_temporal_attention(epochs=2)
    np.random.seed(11)
    np.testing.assert_array_equal(model.get_mts_temporal_attention(epochs=2), first)


def test_instances_copy_and_pickle_with_their_config():
    model = MTSAttention(two_series(), 3, 1)
    twin = copy.deepcopy(model)
    assert twin.config.configs == model.config.configs and twin.prepared_features == model.prepared_features
    assert pickle.loads(pickle.dumps(model.config)).configs == model.config.configs


def test_on_an_engine_multi_series(monkeypatch):
    """The engine client's own window cutting: keys in insertion order, one map per key."""
    import pandas as pd

    from zentra_ts_libs.deps.morva.data_structures.ml import data_preparation
    from zentra_ts_libs.deps.morva.multi_time_series import multi_time_series
    from zentra_ts_libs.deps.morva.time_series import time_series

    monkeypatch.setitem(vars(ma), "FeatureVectors", data_preparation.FeatureVectors)
    t = np.arange(0, 60, 2)  # samples 2 ticks apart
    mts = multi_time_series({key: time_series(pd.DataFrame({"t": t, "v": np.sin(t / k)}), ts_column="t",
                                              value_column="v") for key, k in (("z", 3.0), ("a", 5.0))})
    assert list(mts.keys) == ["z", "a"]
    model = MTSAttention(mts, 4, 2, config=config(**SMALL))
    assert all(len(f) == 4 and len(lab) == 1 for _, lab, f in model.prepared_features)
    features, labels = model.__flatten_mts__()
    assert features.shape[:2] == labels.shape[:2] and features.shape[0] == 2 and features.shape[2] == 4
    np.testing.assert_array_equal(features[0][0], np.sin(np.array([0, 2, 4, 6]) / 3.0).astype(np.float32))
    uni = model.get_univariate_attention(epochs=1)
    assert [w.shape for w in uni] == [(features.shape[1], 4, 1)] * 2
    assert model.get_mts_spatial_attention(epochs=1).shape == (features.shape[1], 2, 1)
