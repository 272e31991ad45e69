import inspect

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad._graph_lasso_detector_op import GraphLassoAD
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten

SETTINGS = ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
            "store_lookback_history", "distance_metric", "observation_window", "scoring_method", "scoring_threshold",
            "scoring_noise_adjustment", "reverse_windowing"]


def steps():
    forest = IsolationForest(random_state=0, n_estimators=50)
    return [("flatten", Flatten()), ("forest", GeneralizedAnomalyModel(
        base_learner=forest, predict_function="decision_function", score_sign=-1))]


def series(n=300, at=250, seed=0):
    rng = np.random.default_rng(seed)
    x = np.sin(np.arange(n) / 4.0) + 0.05 * rng.normal(size=n)
    x[at] += 4
    return np.c_[x, np.cos(np.arange(n) / 4.0)]


def test_settings_and_unknown_names():
    assert list(inspect.signature(GraphLassoAD).parameters) == SETTINGS
    assert inspect.signature(GraphLassoAD).parameters["steps"].default is inspect.Parameter.empty
    est = GraphLassoAD(steps(), lookback_win=4, pred_win=3)
    assert sorted(clone(est).get_params(deep=False)) == sorted(SETTINGS)
    with pytest.raises(TypeError, match="bogus"):
        GraphLassoAD(steps=[], bogus=1)
    with pytest.raises(TypeError):
        GraphLassoAD([], None)


def test_fit_pushes_settings_into_clones_and_keeps_history():
    given = steps()
    X = series()
    est = GraphLassoAD(given, feature_columns=[0, 1], target_columns=[0], lookback_win=5, pred_win=3,
                       distance_metric="mse").fit(X[:200])
    flat = est.steps_[0][1]
    assert (flat.lookback_win, flat.pred_win, flat.feature_columns, flat.target_columns) == (5, 0, [0, 1], [0])
    # the given components are untouched: neither re-parameterised nor fitted
    assert given[0][1].get_params() == Flatten().get_params() and not hasattr(given[1][1], "location_")
    assert est.train_shape_ == (200, 2)
    np.testing.assert_array_equal(est.lookback_data_X, X[195:200])
    err = est.training_error_
    assert err.shape == (200, 1) and np.isnan(err[:4]).all() and np.isfinite(err[4:]).all()
    assert np.isfinite(est.threshold_)


def test_prediction_types():
    X = series()
    est = GraphLassoAD(steps(), feature_columns=[0, 1], target_columns=[0], lookback_win=5).fit(X[:200])
    sliding = est.anomaly_score(X[200:])
    assert sliding.shape == (100, 1) and np.isfinite(sliding).all() and np.argmax(sliding) in range(50, 55)
    batch = est.anomaly_score(X[200:], prediction_type="batch")
    assert np.isnan(batch[:4]).all()
    np.testing.assert_allclose(batch[4:], sliding[4:])
    labels = est.predict(X[200:], prediction_type="sliding")
    assert labels.shape == (100,) and labels[50] == -1 and set(np.unique(labels)) == {-1, 1}
    assert est.predict(X[200:251]).tolist() == [-1]  # "recent": the last row only
    assert est.predict(None).shape == (200,)
    assert (est.predict(X[200:], prediction_type="batch")[:4] == 1).all()  # rows without a window
    with pytest.raises(ValueError, match="prediction_type"):
        est.predict(X[200:], prediction_type="forecast")
    with pytest.raises(ValueError, match="columns"):
        est.predict(X[200:, :1], prediction_type="sliding")


def test_lookback_rules_and_fit_errors():
    X = series()
    with pytest.raises(ValueError, match="lookback_win"):
        GraphLassoAD(steps()).fit(X)
    with pytest.raises(TypeError, match="lookback_win"):
        GraphLassoAD(steps(), lookback_win=[2]).fit(X)
    # without the history a missing look-back leaves the windowing step its own
    est = GraphLassoAD(steps(), store_lookback_history=False).fit(X)
    assert est.steps_[0][1].lookback_win == 1 and not hasattr(est, "lookback_data_X")
    assert est.anomaly_score(X[:10]).shape == (10, 1)
    with pytest.raises(ValueError, match="steps"):
        GraphLassoAD([], lookback_win=2).fit(X)
    with pytest.raises(NotFittedError):
        GraphLassoAD(steps(), lookback_win=2).predict(X)
    # further fit keywords reach the final step's fit
    with pytest.raises(TypeError, match="sample_weight"):
        GraphLassoAD(steps(), lookback_win=2).fit(X, sample_weight=np.ones(300))
    failed = GraphLassoAD(steps(), lookback_win=2)
    with pytest.raises(ValueError, match="scoring_method"):
        failed.set_params(scoring_method="iid").fit(X)
    assert not hasattr(failed, "steps_")
