import inspect

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import BaggingRegressor, RandomForestRegressor
from sklearn.multioutput import MultiOutputRegressor
from xgboost import XGBRegressor

from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad import _base
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._bagging_detect import BaggingAD
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad import _multi_trend_forecaster_detect as mt2r_module
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._multi_trend_forecaster_detect import (
    MultiTrendToResidualForecasterAD)
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._xgb_detect import XGBAD
from zentra_ts_libs.anomaly_detection.model_selection.metric_preparation import get_scorer_
from zentra_ts_libs.deps.drell.preprocessing.transformer import DualTransformer, TSStandardScaler
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series.models.base import StateSpaceEstimator
from zentra_ts_libs.deps.drell.time_series.models.MultiTrendToResidualForecaster import MultiTrendToResidualForecaster
from zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster import TrendToResidualForecaster

ORDER = ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
         "store_lookback_history", "distance_metric", "observation_window", "scoring_method", "scoring_threshold"]
XGB = dict(random_state=42, n_estimators=100, learning_rate=0.01, booster="gbtree", tree_method="auto")


@pytest.fixture
def recorded(monkeypatch):
    calls = []
    monkeypatch.setattr(_base.Base, "__init__", lambda self, *a, **kw: calls.append((a, list(kw.items()))))
    return calls


@pytest.mark.parametrize("cls, lookback, name", [(XGBAD, 50, "XGB"), (BaggingAD, 10, "Bagging"),
                                                  (MultiTrendToResidualForecasterAD, 10, "TrendToResidualForecaster")])
def test_constructor_and_name(recorded, cls, lookback, name):
    cls(target_columns=[0], extra="x")
    (args, kwargs), = recorded
    assert args == () and [k for k, _ in kwargs] == ORDER + ["extra"]
    values = dict(kwargs)
    assert values["steps"] is inspect.signature(cls).parameters["steps"].default
    assert {k: values[k] for k in ORDER[1:]} == dict(
        feature_columns=None, target_columns=[0], lookback_win=lookback, pred_win=1, time_column=None,
        store_lookback_history=True, distance_metric="euclidean", observation_window=10,
        scoring_method="otsu_label", scoring_threshold=10)
    recorded.clear()
    with pytest.raises(TypeError):
        cls([], 1)
    assert recorded == []
    assert cls.get_pipeline_name(None) == name


def test_default_lists_exact():
    (a, scaler), (b, flat), (c, reg) = XGBAD().steps
    assert (a, b, c) == ("ts", "flatten", "xgboost")
    assert type(scaler) is TSStandardScaler and isinstance(scaler, DualTransformer)
    assert flat.get_params() == Flatten().get_params()
    assert type(reg) is XGBRegressor and reg.get_params() == XGBRegressor(**XGB).get_params()
    (a, _), (b, _), (c, bag) = BaggingAD(target_columns=[0, 1]).steps
    assert c == "blackforest" and type(bag) is BaggingRegressor
    assert (bag.n_estimators, bag.max_features, bag.bootstrap_features, bag.max_samples, bag.random_state) == (
        2, 0.5, False, 1.0, 42)
    forest = bag.base_estimator
    assert type(forest) is RandomForestRegressor
    assert forest.get_params() == RandomForestRegressor(random_state=42, max_features="auto").get_params()
    assert BaggingAD(target_columns=[0, 1]).steps is BaggingAD().steps


@pytest.mark.parametrize("targets, own, replaced", [
    (None, False, False), ([0], False, False), ([3], True, False), ([], True, False),
    ([0, 1], False, True), ([0, 1, 2], True, True),
])
def test_xgb_multi_output_switch(targets, own, replaced):
    mine = [("flatten", Flatten()), ("lr", XGBRegressor())]
    est = XGBAD(mine, target_columns=targets) if own else XGBAD(target_columns=targets)
    default = inspect.signature(XGBAD).parameters["steps"].default
    if not replaced:
        assert est.steps is (mine if own else default)
        return
    assert est.steps is not mine and est.steps is not default
    assert [n for n, _ in est.steps] == ["ts", "flatten", "xgboost"]
    reg = est.steps[2][1]
    assert type(reg) is MultiOutputRegressor and reg.estimator.get_params() == XGBRegressor(**XGB).get_params()
    other = XGBAD(target_columns=targets)
    assert other.steps[2][1] is not reg
    copy = clone(est)  # the clone keeps its own multi-output steps
    assert [n for n, _ in copy.steps] == ["ts", "flatten", "xgboost"]


def test_trend_preset_list_and_module():
    (name, forecaster), = MultiTrendToResidualForecasterAD().steps
    assert name == "mt2r" and type(forecaster) is MultiTrendToResidualForecaster
    assert isinstance(forecaster, StateSpaceEstimator)
    assert forecaster.get_params() == MultiTrendToResidualForecaster().get_params()
    assert MultiTrendToResidualForecasterAD(target_columns=[0, 1]).steps is MultiTrendToResidualForecasterAD().steps
    assert mt2r_module.PredictionTypes.Sliding.value == "sliding"


def trending(n=300, at=250):
    rng = np.random.default_rng(1)
    t = np.arange(n)
    X = np.c_[0.05 * t + np.sin(t / 5.0), 2 + np.cos(t / 7.0)] + 0.1 * rng.normal(size=(n, 2))
    X[at, 1] += 5
    return X


def test_trend_preset_scores_rows_after_training():
    X = trending()
    est = MultiTrendToResidualForecasterAD(feature_columns=[0, 1], target_columns=[0, 1]).fit(X[:200])
    s = est.anomaly_score(X[200:])
    assert s.shape == (100, 2) and np.isfinite(s).all()
    d = est.decision_function(X[200:])
    np.testing.assert_allclose(d, s.max(axis=1, keepdims=True))
    assert d.shape == (100, 1) and np.argmax(d) == 50 and est.predict(X[200:])[50] == -1
    y = np.ones(100, dtype=int)
    y[50] = -1
    assert get_scorer_("roc_auc")(est, X[200:], y) > 0.95
    # with a horizon of 3 the last two rows have no complete forecast
    s3 = MultiTrendToResidualForecasterAD(target_columns=[0, 1], pred_win=3).fit(X[:200]).anomaly_score(X[200:])
    assert np.isnan(s3[-2:]).all() and np.isfinite(s3[:-2]).all()


def test_trend_preset_decision_function_row_maximum(monkeypatch):
    scores = np.array([[1.0, np.nan], [np.nan, np.nan], [0.5, 2.0]])
    monkeypatch.setattr(MultiTrendToResidualForecasterAD, "anomaly_score", lambda self, X: scores, raising=False)
    with pytest.warns(RuntimeWarning):
        d = MultiTrendToResidualForecasterAD().decision_function(None)
    assert d.shape == (3, 1) and d[0, 0] == 1.0 and np.isnan(d[1, 0]) and d[2, 0] == 2.0
    monkeypatch.setattr(MultiTrendToResidualForecasterAD, "anomaly_score", lambda self, X: np.ones(3), raising=False)
    with pytest.raises(np.AxisError):
        MultiTrendToResidualForecasterAD().decision_function(None)


def test_multi_series_forecaster_matches_per_target_models():
    X = trending()
    est = MultiTrendToResidualForecaster(target_columns=[1, 0], lookback_win=3, pred_win=4).fit(X[:200])
    singles = [TrendToResidualForecaster(feature_columns=[t], target_columns=[t], lookback_win=3, pred_win=4).fit(
        X[:200]) for t in (1, 0)]
    forecast = est.predict()
    assert forecast.shape == (4, 2)
    np.testing.assert_allclose(forecast, np.c_[singles[0].predict(), singles[1].predict()])
    sliding = est.predict(X[200:220], prediction_type="sliding")
    per = [m.predict(X[200:220], prediction_type="sliding") for m in singles]
    assert sliding.shape == (17, 8)
    np.testing.assert_allclose(sliding[:, 0::2], per[0]) and np.testing.assert_allclose(sliding[:, 1::2], per[1])
    with pytest.raises(ValueError, match="prediction_type"):
        est.predict(X[200:220], prediction_type="rolling")
    with pytest.raises(ValueError, match="target_columns"):
        MultiTrendToResidualForecaster(target_columns=[]).fit(X)


def test_scaler_inverse_maps_forecast_blocks():
    X = np.c_[np.arange(10.0), 100 + 10 * np.arange(10.0), np.ones(10)]
    s = TSStandardScaler().fit(X)
    np.testing.assert_allclose(s.scale_[2], 1.0)
    s.target_columns = [1, 0]
    Z = s.transform(X)[:, [1, 0, 1, 0]]
    np.testing.assert_allclose(s.inverse_transform(Z), X[:, [1, 0, 1, 0]])


def spiky(n=300, at=250):
    rng = np.random.default_rng(0)
    x = np.sin(np.arange(n) / 5.0) + 0.05 * rng.normal(size=n)
    x[at] += 4
    return np.c_[x, np.cos(np.arange(n) / 5.0)]


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("cls", [XGBAD, BaggingAD])
def test_fits_and_labels_spike(cls):
    X = spiky()
    shared = cls().steps
    est = cls(feature_columns=[0, 1], target_columns=[0], lookback_win=10).fit(X[:200])
    assert not hasattr(shared[0][1], "mean_")  # the shared default steps stay unfitted
    s = est.anomaly_score(X[200:])
    assert s.shape == (100, 1) and np.isnan(s[:10]).all() and np.nanargmax(s[:, 0]) == 50
    assert est.predict(X[200:])[50] == -1
    y = np.ones(100, dtype=int)
    y[50] = -1
    assert get_scorer_("roc_auc")(est, X[200:], y) > 0.95
    assert get_scorer_("average_precision")(est, X[200:], y) > 0.5


def test_base_refuses_unknown_names():
    with pytest.raises(TypeError, match="bogus"):
        _base.Base(steps=[], bogus=1)
    with pytest.raises(ValueError, match="steps"):
        _base.Base().fit(np.zeros((5, 1)))
