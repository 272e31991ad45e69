"""RecurrentSequenceEstimator: the window extraction it asks of the engine client, training settings,
the recursive forecast (against the same loop written with the network's predict), ticks, list values,
the estimator protocol (parameters, clone, repr, pickle) and the errors."""
import copy
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.functions import interpolators
from zentra_ts_libs.deps.morva.ml import feature_vectors
from zentra_ts_libs.deps.morva.ml.dl import RecurrentSequenceEstimator as rse_module
from zentra_ts_libs.deps.morva.ml.dl.config import Config

RecurrentSequenceEstimator = rse_module.RecurrentSequenceEstimator


def value_config(num_features, units=6):
    c = Config()
    c.from_json_dict({"layers": [{"type": "LSTM", "units": units}], "prediction_type": "value",
                      "num_features": num_features, "prediction_length": 1})
    return c


def series(n, num_features=2, step=1, start=0):
    """A noise-free series: sin and cos of the tick (one number per observation for one feature)."""
    b = morva.builder()
    for k in range(n):
        t = start + k * step
        row = [float(np.sin(t / 4.0)), float(np.cos(t / 4.0))][:num_features]
        b.add((t, row if num_features > 1 else row[0]))
    return b.result().to_time_series()


def estimator(num_features=2, sampling_rate=1, seq_len=5):
    return RecurrentSequenceEstimator(num_features, sampling_rate, interpolators.linear(), seq_len,
                                      value_config(num_features))


@pytest.fixture(scope="module")
def fitted():
    np.random.seed(0)
    est = estimator()
    assert est.fit(series(60)) is None
    return est


def reference_forecast(est, ts, n):
    """The forecast loop written out with the network's predict and numpy."""
    items = [it for it in feature_vectors.prepare_predictions(
        data_time_series=ts.resample(est.sampling_rate, est.interpolator),
        left_delta=est.sampling_rate * (est.seq_len - 1), right_delta=est.sampling_rate,
        label_range=(est.sampling_rate * (est.seq_len - 1) + 1, est.sampling_rate * est.seq_len),
        feature_range=(0, est.sampling_rate * (est.seq_len - 1)))
        if len(it[2]) == est.seq_len and len(it[1]) == 1]
    x = np.array([it[2] for it in items]).astype(np.float32).reshape(-1, est.seq_len, est.num_feats)
    seed = x[len(x) - 1].reshape(1, est.seq_len, est.num_feats)
    forecasts = est.model.predict(seed)
    rows = [forecasts[0][-1].tolist()]
    for i in range(1, n):
        window = np.concatenate([seed, forecasts], axis=1)[:, -est.seq_len:, :]
        assert window.shape[1] == est.seq_len
        forecasts = np.concatenate([forecasts, est.model.predict(window)], axis=1)
        rows.append(forecasts[0][-1].tolist())
    return rows


@pytest.mark.parametrize("n, count", [(1, 1), (0, 1), (-1, 1), (3, 3), (12, 12)])
def test_forecast_ticks_and_values(fitted, n, count):
    ts = series(60)
    out = list(fitted.predict(ts, n))
    assert [o.time_tick for o in out] == [60 + k for k in range(count)]
    values = [o.value for o in out]
    assert all(isinstance(v, list) and len(v) == 2 and all(isinstance(e, float) for e in v) for v in values)
    np.testing.assert_allclose(values, reference_forecast(fitted, ts, count), rtol=1e-6, atol=1e-7)


def test_ticks_follow_the_given_series_not_the_resampled_one():
    np.random.seed(1)
    est = estimator(sampling_rate=2, seq_len=3)
    ts = series(31, start=1)  # ticks 1 .. 31; resampled every 2 ticks
    est.fit(ts)
    assert [o.time_tick for o in est.predict(ts, 3)] == [33, 35, 37]


def test_one_feature_gives_one_element_lists():
    np.random.seed(2)
    est = estimator(num_features=1, seq_len=4)
    ts = series(30, num_features=1)
    est.fit(ts)
    values = [o.value for o in est.predict(ts, 2)]
    assert all(isinstance(v, list) and len(v) == 1 for v in values)


def test_fit_hands_float32_windows_and_fixed_settings(monkeypatch):
    calls = {}

    class FakeForecaster:
        def __init__(self, config):
            calls["config"] = config

        def train(self, x, y, **kw):
            calls.update(x=x, y=y, kw=kw)

    real = feature_vectors.prepare_predictions

    def recording(**kw):
        calls["windows"] = kw
        return real(**kw)

    monkeypatch.setattr(rse_module, "LSTMForecasting", FakeForecaster)
    monkeypatch.setattr(rse_module, "feature_vectors", type("FV", (), {"prepare_predictions": staticmethod(recording)}))
    est = estimator(sampling_rate=2, seq_len=4)
    ts = series(40, step=2)
    est.fit(ts)
    assert calls["config"] is est.config
    assert set(calls["windows"]) == {"data_time_series", "left_delta", "right_delta", "label_range", "feature_range"}
    assert (calls["windows"]["left_delta"], calls["windows"]["right_delta"], calls["windows"]["label_range"],
            calls["windows"]["feature_range"]) == (6, 2, (7, 8), (0, 6))
    x, y = calls["x"], calls["y"]
    assert x.dtype == np.float32 and y.dtype == np.float32
    assert x.shape == (36, 4, 2) and y.shape == (36, 1, 2)
    # window k: samples k .. k+3, labelled with sample k+4
    np.testing.assert_allclose(x[5, :, 0], np.sin(np.arange(10, 18, 2) / 4.0), rtol=1e-6)
    np.testing.assert_allclose(y[5, 0, 0], np.sin(18 / 4.0), rtol=1e-6)
    assert calls["kw"] == {"batch_size": 100, "epochs": 5, "shuffle": True}
    assert isinstance(est.model, FakeForecaster)


def test_second_fit_builds_a_new_network(fitted):
    est = copy.deepcopy(fitted)
    first = est.model
    est.fit(series(40, start=100))
    assert est.model is not first
    assert est.model.get_model() is not first.get_model()


def test_params_clone_repr_and_pickle(fitted):
    params = fitted.get_params()
    assert list(params) == ["config", "interpolator", "num_features", "sampling_rate", "seq_len"]
    assert fitted.num_feats == 2 == params["num_features"]
    text = repr(fitted)
    assert text.startswith("RecurrentSequenceEstimator(") and "num_features=2" in text and "seq_len=5" in text
    twin = clone(fitted)
    assert twin.model is None
    assert twin.config is not fitted.config and repr(twin.interpolator) == repr(fitted.interpolator)
    assert twin.get_params()["num_features"] == 2
    ts = series(60)
    back = pickle.loads(pickle.dumps(fitted))
    assert [o.value for o in back.predict(ts, 4)] == [o.value for o in fitted.predict(ts, 4)]
    with pytest.raises(TypeError):
        RecurrentSequenceEstimator(2, 1, interpolators.linear(), 5)  # all five are required


def test_repeatable_under_numpy_seed():
    ts = series(40)
    out = []
    for _ in range(2):
        np.random.seed(9)
        est = estimator()
        est.fit(ts)
        out.append([o.value for o in est.predict(ts, 3)])
    assert out[0] == out[1]


def test_errors(monkeypatch):
    est = estimator(seq_len=8)
    with pytest.raises(NotFittedError):
        est.predict(series(30), 2)
    assert issubclass(NotFittedError, AttributeError)

    def no_network(config):
        raise AssertionError("no network may be built for a short series")

    monkeypatch.setattr(rse_module, "LSTMForecasting", no_network)
    with pytest.raises(ValueError, match=r"0 windows of seq_len=8"):
        est.fit(series(8))
    assert est.model is None
    monkeypatch.undo()
    np.random.seed(3)
    est.fit(series(30))
    with pytest.raises(ValueError, match="seq_len=8"):
        est.predict(series(5), 1)
