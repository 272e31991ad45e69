import inspect
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import RandomForestRegressor

from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad import _base
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._random_forest_detect import RandomForestAD
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._trend_forecaster_detect import (
    TrendToResidualForecasterAD)
from zentra_ts_libs.anomaly_detection.model_selection.metric_preparation import get_scorer_
from zentra_ts_libs.deps.drell.preprocessing.transformer import TSStandardScaler
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster import TrendToResidualForecaster

SIGNATURE = ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
             "store_lookback_history", "observation_window", "distance_metric", "scoring_method", "scoring_threshold"]
HANDED = ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
          "store_lookback_history", "distance_metric", "observation_window", "scoring_method", "scoring_threshold"]
FOREST = dict(random_state=42, max_depth=None, max_features="auto", max_samples=None, min_samples_leaf=1,
              min_samples_split=2, bootstrap=True, n_estimators=100)


@pytest.fixture
def recorded(monkeypatch):
    calls = []
    monkeypatch.setattr(_base.Base, "__init__", lambda self, *a, **kw: calls.append((a, list(kw.items()))))
    return calls


@pytest.mark.parametrize("cls, lookback, threshold, name", [
    (RandomForestAD, 50, 2, "RandomForest"), (TrendToResidualForecasterAD, 10, 10, "TrendToResidualForecaster")])
def test_constructor_signature_and_name(recorded, cls, lookback, threshold, name):
    assert cls.__bases__ == (_base.Base,)
    assert list(inspect.signature(cls).parameters)[:-1] == SIGNATURE
    cls()
    (args, kwargs), = recorded
    assert args == () and [k for k, _ in kwargs] == HANDED
    values = dict(kwargs)
    assert values["steps"] is inspect.signature(cls).parameters["steps"].default
    assert {k: values[k] for k in HANDED[1:]} == dict(
        feature_columns=None, target_columns=None, lookback_win=lookback, pred_win=1, time_column=None,
        store_lookback_history=True, distance_metric="euclidean", observation_window=10, scoring_method="otsu_label",
        scoring_threshold=threshold)
    recorded.clear()
    mine = []
    cls(steps=mine, observation_window=3, other=None)
    (_, kwargs), = recorded
    assert kwargs[0][1] is mine and kwargs[-1] == ("other", None) and dict(kwargs)["observation_window"] == 3
    assert [k for k, _ in kwargs][:-1] == HANDED
    recorded.clear()
    with pytest.raises(TypeError):
        cls(mine, 1)
    assert recorded == []
    assert cls.get_pipeline_name(None) == name


def test_default_lists_exact():
    (a, scaler), (b, flat), (c, forest) = RandomForestAD().steps
    assert (a, b, c) == ("ts", "flatten", "randomforest")
    assert type(scaler) is TSStandardScaler and scaler.get_params() == TSStandardScaler().get_params()
    assert type(flat) is Flatten and flat.get_params() == Flatten().get_params()
    assert type(forest) is RandomForestRegressor
    assert forest.get_params() == RandomForestRegressor(**FOREST).get_params()
    assert RandomForestAD().steps is RandomForestAD(lookback_win=3).steps
    (name, forecaster), = TrendToResidualForecasterAD().steps
    assert name == "t2r" and type(forecaster) is TrendToResidualForecaster
    assert forecaster.get_params() == TrendToResidualForecaster().get_params()
    assert clone(RandomForestAD()).get_params(deep=False).keys() == set(SIGNATURE)


def spiky(n=300, at=250):
    rng = np.random.default_rng(0)
    x = np.sin(np.arange(n) / 5.0) + 0.05 * rng.normal(size=n)
    x[at] += 4
    return np.c_[x, np.cos(np.arange(n) / 5.0)]


def test_random_forest_fits_and_labels_spike():
    X = spiky()
    shared = RandomForestAD().steps
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # scikit-learn's notice on max_features="auto"
        one = RandomForestAD(feature_columns=[0, 1], target_columns=[0], lookback_win=10).fit(X[:200])
        other = RandomForestAD(feature_columns=[0], target_columns=[0], lookback_win=5).fit(X[:200])
    # the shared default steps stay unfitted, and the instances keep their own fitted steps
    assert not hasattr(shared[0][1], "mean_") and not hasattr(shared[2][1], "estimators_")
    assert one.steps_[2][1] is not other.steps_[2][1]
    s = one.anomaly_score(X[200:])
    assert s.shape == (100, 1) and np.isnan(s[:10]).all() and np.nanargmax(s[:, 0]) == 50
    assert one.predict(X[200:])[50] == -1
    y = np.ones(100, dtype=int)
    y[50] = -1
    assert get_scorer_("roc_auc")(one, X[200:], y) > 0.95


def test_trend_preset_fits_and_labels_jump():
    rng = np.random.default_rng(1)
    t = np.arange(300)
    X = np.c_[0.05 * t + np.sin(t / 5.0) + 0.1 * rng.normal(size=300), np.ones(300)]
    X[250, 0] += 5
    shared = TrendToResidualForecasterAD().steps[0][1]
    est = TrendToResidualForecasterAD(feature_columns=[0], target_columns=[0], lookback_win=3).fit(X[:200])
    assert not [k for k in vars(shared) if k.endswith("_") and not k.startswith("_")]
    assert shared.get_params() == TrendToResidualForecaster().get_params()
    s = est.anomaly_score(X[200:])
    # the jump, and the next row, whose one-step forecast starts from it, score highest
    assert s.shape == (100, 1) and np.isfinite(s).all() and set(np.argsort(s[:, 0])[-2:]) == {50, 51}
    assert est.predict(X[200:])[50] == -1
    d = est.decision_function(X[200:])
    assert d.shape == (100,) and set(np.argsort(d)[-2:]) == {50, 51}
