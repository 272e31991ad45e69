"""The echo-state forecaster against a numpy transcription of its training and prediction loops."""
import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression

from zentra_ts_libs.deps.drell.time_series.models.base import StateSpaceEstimator
from zentra_ts_libs.deps.drell.time_series.models.EchoStateForecaster import EchoStateForecaster

SERIES = np.random.default_rng(5).normal(size=(60, 3)).cumsum(axis=0)


def small(**kw):
    return EchoStateForecaster(**{"hidden_units": 30, "lookback_win": 4, **kw})


def numpy_fit(est, X):
    """Training as written, with the estimator's own weights: the states and the readout."""
    x, y = X[:-1], X[1:]
    last_state, last_output, states = np.zeros((1, est.W_s_.shape[0])), np.zeros_like(y[0:1]), []
    for t in range(len(x)):
        a = x[t:t + 1] @ est.W_in_ + last_state @ est.W_s_ + last_output @ est.W_fb_
        last_state = np.tanh(a.astype(np.float64))
        states.append(last_state)
        last_output = y[t:t + 1]
    return LinearRegression().fit(np.vstack(states), y), last_state, last_output


def numpy_predict(est, X, prediction_type="sliding"):
    L = est.lookback_win
    if L > 0 and prediction_type != "training":
        Xp, s, o = np.concatenate((est.lookback_data_X_, X)), est.last_state_.copy(), est.last_output_.copy()
    else:
        Xp, s, o = X, np.zeros((1, est.W_s_.shape[0])), np.zeros_like(X[0:1])
    states = []
    for i in range(L, len(Xp)):
        for p in range(L, 0, -1):
            s = np.tanh((Xp[i - p:i - p + 1] @ est.W_in_ + s @ est.W_s_ + o @ est.W_fb_).astype(np.float64))
            o = Xp[i - p + 1:i - p + 2]
        states.append(s)
    return est.w_out_.predict(np.vstack(states)).astype(np.float64)[-len(X):]


def test_class_form_and_defaults():
    assert EchoStateForecaster.__mro__[1:3] == (BaseEstimator, StateSpaceEstimator)
    assert EchoStateForecaster().get_params() == dict(
        hidden_units=500, connectivity=0.25, spectral_radius=0.6, activation="tanh", time_column=-1,
        feature_columns=[0], target_columns=[0], lookback_win=10, pred_win=1, random_state=42)
    assert list(inspect.signature(EchoStateForecaster.predict).parameters) == ["self", "X", "prediction_type"]
    assert inspect.signature(EchoStateForecaster.predict).parameters["prediction_type"].default == "sliding"


def test_fit_matches_the_numpy_loop():
    est = small().fit(SERIES, y=np.ones(3))
    readout, last_state, last_output = numpy_fit(est, SERIES)
    np.testing.assert_allclose(est.w_out_.coef_, readout.coef_, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(est.last_state_, last_state, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(est.last_output_, SERIES[-1:])
    np.testing.assert_array_equal(est.lookback_data_X_, SERIES[-4:])
    assert est.w_out_.coef_.shape == (3, 30) and est.activation_fun_ is np.tanh


@pytest.mark.parametrize("lookback, kind, rows", [(4, "sliding", 12), (4, "forecast", 12), (4, "rolling", 3),
                                                  (4, "training", 8), (0, "sliding", 5), (0, "training", 5)])
def test_predict_matches_the_numpy_loop(lookback, kind, rows):
    est = small(lookback_win=lookback).fit(SERIES)
    X = SERIES[:12]
    got = est.predict(X, prediction_type=kind)
    expected_rows = 12 - lookback if kind == "training" else 12
    assert got.shape == (expected_rows, 3) and got.dtype == np.float64
    np.testing.assert_allclose(got, numpy_predict(est, X, kind), rtol=1e-10, atol=1e-12)
    if lookback == 0:
        np.testing.assert_allclose(got, np.tile(est.w_out_.intercept_, (12, 1)))


def test_seeded_fits_are_deterministic_and_leave_the_global_generator():
    np.random.seed(7)
    expected_draw = np.random.random()
    np.random.seed(7)
    a, b = small().fit(SERIES), small().fit(SERIES)
    assert np.random.random() == expected_draw
    for name in ("W_in_", "W_s_", "W_fb_"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    np.testing.assert_array_equal(a.predict(SERIES[:5]), b.predict(SERIES[:5]))
    assert not np.array_equal(small(random_state=None).fit(SERIES).W_in_, small(random_state=None).fit(SERIES).W_in_)
    assert not np.array_equal(small(random_state=1).fit(SERIES).W_in_, a.W_in_)


def test_reservoir_scale_and_density():
    est = EchoStateForecaster(hidden_units=200, connectivity=0.1, spectral_radius=0.9).fit(SERIES)
    assert np.max(np.abs(np.linalg.eigvals(est.W_s_))) == pytest.approx(0.9, rel=1e-9)
    assert np.count_nonzero(est.W_s_) == round(0.1 * 200 * 200)
    assert est.W_in_.shape == est.W_fb_.shape == (3, 200)
    assert (np.abs(est.W_in_) <= 0.1).all() and np.isfinite(est.W_s_).all()


def test_predict_leaves_the_model_unchanged_and_pickles():
    est = small().fit(SERIES)
    first = est.predict(SERIES[:10])
    np.testing.assert_array_equal(est.predict(SERIES[:10]), first)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(est)).predict(SERIES[:10]), first)
    assert not hasattr(clone(est), "W_s_")


@pytest.mark.parametrize("params, X, error, text", [
    (dict(activation="relu"), SERIES, ValueError, "activation must be 'tanh'"),
    (dict(connectivity=0.0), SERIES, ValueError, "no nonzero eigenvalue"),
    (dict(connectivity=1.5), SERIES, ValueError, "density"),
    ({}, SERIES[:1], IndexError, "index 0"),
])
def test_fit_errors(params, X, error, text):
    with pytest.raises(error, match=text):
        small(**params).fit(X)


@pytest.mark.parametrize("X, kind, error", [
    (SERIES[:0], "sliding", ValueError),
    (SERIES[:0], "training", IndexError),
    (SERIES[:3], "training", ValueError),
    (SERIES[:5, :2], "sliding", ValueError),
    (SERIES[:5, :2], "training", ValueError),
])
def test_predict_errors(X, kind, error):
    est = small().fit(SERIES)
    with pytest.raises(error):
        est.predict(X, prediction_type=kind)
    with pytest.raises(AttributeError):
        small().predict(SERIES)
