"""ARIMAModel and SARIMAModel against direct statsmodels calls on the same data."""
import copy
import inspect
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone

from zentra_ts_libs.deps.drell.time_series.models.arima import ARIMAModel
from zentra_ts_libs.deps.drell.time_series.models.base import StateSpaceEstimator
from zentra_ts_libs.deps.drell.time_series.models.sarima import SARIMAModel


pytestmark = pytest.mark.filterwarnings("ignore")


def table(rows=80, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows, dtype=float)
    return np.column_stack([t, 5 + np.sin(t / 3) + 0.2 * rng.normal(size=rows)])


TRAIN, NEW = table()[:60], table()[60:]


def direct(cls):
    """The library's own model and fit results on the target column, as the Part builds them."""
    y = TRAIN[:, [1]].astype(float)
    if cls is ARIMAModel:
        from statsmodels.tsa.arima.model import ARIMA
        return ARIMA(y, order=(2, 0, 1), trend="c").fit()
    from statsmodels.tsa.statespace.sarimax import SARIMAX
    return SARIMAX(y, order=(2, 0, 1), seasonal_order=(0, 0, 0, 0)).fit(
        method="lbfgs", trend="c", transparams=True, maxiter=35, full_output=0, disp=0)


@pytest.fixture(scope="module", params=[ARIMAModel, SARIMAModel], ids=["arima", "sarima"])
def pair(request):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return request.param(target_columns=[1], pred_win=3).fit(TRAIN), direct(request.param)


def test_class_forms():
    for cls in (ARIMAModel, SARIMAModel):
        assert cls.__mro__[1:3] == (StateSpaceEstimator, BaseEstimator)
    assert list(inspect.signature(ARIMAModel).parameters) == [
        "time_column", "feature_columns", "target_columns", "pred_win", "p", "d", "q", "trend"]
    assert list(inspect.signature(SARIMAModel).parameters) == [
        "time_column", "feature_columns", "target_columns", "pred_win", "p", "d", "q", "P", "D", "Q", "s", "trend",
        "method", "transparams", "maxiter"]
    assert SARIMAModel().get_params() == dict(
        time_column=[0], feature_columns=[0], target_columns=[0], pred_win=1, p=2, d=0, q=1, P=0, D=0, Q=0, s=0,
        trend="c", method="lbfgs", transparams=True, maxiter=35)
    assert inspect.signature(ARIMAModel.predict).parameters["X"].default is None
    assert inspect.signature(SARIMAModel.predict).parameters["X"].default is inspect.Parameter.empty


def test_fit_builds_the_library_model(pair):
    est, ref = pair
    np.testing.assert_allclose(est.fitted_model_.params, ref.params, rtol=1e-8)
    np.testing.assert_array_equal(est.model_.endog, ref.model.endog)


def test_every_mode_agrees_with_the_library(pair):
    est, ref = pair
    y_new = NEW[:, [1]]
    np.testing.assert_allclose(est.predict(None), ref.forecast(3), rtol=1e-8)
    np.testing.assert_allclose(est.predict(NEW[:0]), ref.forecast(3), rtol=1e-8)
    np.testing.assert_allclose(est.predict(NEW), copy.deepcopy(ref).extend(y_new).forecast(3), rtol=1e-8)
    for other in ("sliding_window", "rolling", None):
        np.testing.assert_allclose(est.predict(NEW, prediction_type=other), est.predict(NEW))
    training = est.predict(NEW, prediction_type="training")
    assert type(training) is type(ref.predict(dynamic=False))
    np.testing.assert_allclose(training, ref.predict(dynamic=False), rtol=1e-8)
    # sliding: one forecast per window, each after the training sample and the rows before it
    sliding = est.predict(NEW, prediction_type="sliding")
    assert sliding.shape == (len(NEW) - 3 + 1, 3)
    running, expected = ref, []
    for i in range(len(NEW) - 2):
        expected.append(running.forecast(3))
        running = running.extend(y_new[i].reshape(1, 1))
    np.testing.assert_allclose(sliding, np.array(expected), rtol=1e-8)
    np.testing.assert_allclose(est.predict(NEW[:3], prediction_type="sliding"), [ref.forecast(3)], rtol=1e-8)
    assert est.predict(NEW[:2], prediction_type="sliding").size == 0


def test_prediction_leaves_the_fit_results_and_pickles(pair):
    est, _ = pair
    before = est.predict(NEW)
    est.predict(NEW, prediction_type="sliding")
    np.testing.assert_array_equal(est.predict(NEW), before)
    restored = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(restored.predict(NEW), before)
    assert not hasattr(clone(est), "fitted_model_")


def test_data_frames_are_read_by_position():
    frame = pd.DataFrame(TRAIN, columns=["value", "time"])
    a = ARIMAModel(target_columns=[1]).fit(frame).predict()
    np.testing.assert_allclose(a, ARIMAModel(target_columns=[1]).fit(TRAIN).predict())


@pytest.mark.parametrize("cls", [ARIMAModel, SARIMAModel])
def test_errors(cls):
    est = cls(target_columns=[1])
    with pytest.raises(Exception, match="model is not fitted") as info:
        est.predict(None)
    assert type(info.value) is Exception
    with pytest.raises(Exception, match="Only supported univariate prediction"):
        cls(target_columns=[0, 1]).fit(TRAIN)
    assert not hasattr(est, "model_")
    est.fit(TRAIN)
    with pytest.raises(TypeError):
        est.predict(None, prediction_type="sliding")
    with pytest.raises(IndexError):
        est.predict(NEW[:, :1], prediction_type="training")  # the column selection runs in every mode


def test_sarima_trend_reaches_only_the_fit_call():
    a = SARIMAModel(target_columns=[1], trend="c").fit(TRAIN)
    b = SARIMAModel(target_columns=[1], trend="n").fit(TRAIN)
    assert a.model_.trend is None and a.model_.k_trend == 0
    np.testing.assert_allclose(a.predict(None), b.predict(None))


def test_arima_with_differencing_needs_a_trend_the_library_accepts():
    with pytest.raises(ValueError):
        ARIMAModel(target_columns=[1], d=1).fit(TRAIN)
    ARIMAModel(target_columns=[1], d=1, trend="n").fit(TRAIN)


SHORT = table(rows=20)[:, [1]]  # 20 rows: orders and seasons beyond them fit quickly


def library_forecast(y, order, seasonal_order=None, steps=2):
    """The forecast of the library's own model on y, as the forecaster hands the settings over."""
    if seasonal_order is None:
        from statsmodels.tsa.arima.model import ARIMA
        return np.asarray(ARIMA(y, order=order, trend="c").fit().forecast(steps))
    from statsmodels.tsa.statespace.sarimax import SARIMAX
    return np.asarray(SARIMAX(y, order=order, seasonal_order=seasonal_order).fit(
        method="lbfgs", trend="c", transparams=True, maxiter=5, full_output=0, disp=0).forecast(steps))


# Orders, seasons and seasonal lags that reach beyond the training series: the library fits them
# (warning of too few observations where it does), so the forecaster does too.
BEYOND_THE_SERIES = [
    ("ARIMA order above the rows", lambda: ARIMAModel(p=21, pred_win=3), (21, 0, 1), None, 3),
    ("seasonal lags P * s above the rows", lambda: SARIMAModel(s=4, P=6, pred_win=2, maxiter=5), (2, 0, 1),
     (6, 0, 0, 4), 2),
    ("season above the rows", lambda: SARIMAModel(P=1, s=21, pred_win=2, maxiter=5), (2, 0, 1), (1, 0, 0, 21), 2),
    ("seasonal lags at half the rows", lambda: SARIMAModel(P=3, s=10, pred_win=2, maxiter=5), (2, 0, 1),
     (3, 0, 0, 10), 2),
]


@pytest.mark.parametrize("make, order, seasonal_order, steps", [c[1:] for c in BEYOND_THE_SERIES],
                         ids=[c[0] for c in BEYOND_THE_SERIES])
def test_orders_beyond_the_series_are_left_to_the_library(make, order, seasonal_order, steps):
    got = make().fit(SHORT).predict(None)
    assert got.shape == (steps,) and np.isfinite(got).all()
    np.testing.assert_allclose(got, library_forecast(SHORT, order, seasonal_order, steps), rtol=1e-6, atol=1e-8)


def test_a_season_without_a_seasonal_order_changes_nothing():
    y = table(rows=80)[:, [1]]
    plain = SARIMAModel(s=0, pred_win=2, maxiter=5).fit(y).predict(None)
    for s in (100, 81, 12.0):
        np.testing.assert_allclose(SARIMAModel(s=s, pred_win=2, maxiter=5).fit(y).predict(None), plain, rtol=1e-9)
