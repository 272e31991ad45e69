import inspect

import numpy as np
import pytest
from sklearn.base import clone

from zentra_ts_libs.anomaly_detection.estimators.ombra_ts import relationship_ad
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad import _univariate_graph_lasso_detect as module
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad._graph_lasso_detector_op import GraphLassoAD
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad._univariate_graph_lasso_detect import (
    UnivariateGraphLassoAD)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import GraphQUIC
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
from zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector import GaussianGraphicalModel
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten

ORDER = ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
         "store_lookback_history", "distance_metric", "observation_window", "scoring_method", "scoring_threshold"]
DEFAULTS = dict(feature_columns=None, target_columns=None, lookback_win=None, pred_win=0, time_column=None,
                store_lookback_history=True, distance_metric="mse", observation_window=10, scoring_method="otsu_label",
                scoring_threshold=2)


@pytest.fixture
def recorded(monkeypatch):
    calls = []
    monkeypatch.setattr(GraphLassoAD, "__init__", lambda self, *a, **kw: calls.append((a, list(kw.items()))))
    return calls


def test_constructor_hands_base_exact_keywords(recorded):
    assert UnivariateGraphLassoAD.__bases__ == (GraphLassoAD,)
    UnivariateGraphLassoAD()
    (args, kwargs), = recorded
    assert args == () and [k for k, _ in kwargs] == ORDER
    values = dict(kwargs)
    assert values["steps"] is inspect.signature(UnivariateGraphLassoAD).parameters["steps"].default
    assert {k: values[k] for k in ORDER[1:]} == DEFAULTS
    recorded.clear()
    one = [("flatten", Flatten())]
    UnivariateGraphLassoAD(one, lookback_win=8, scoring_threshold=3, reverse_windowing=True)
    (args, kwargs), = recorded
    assert kwargs[0][1] is one and kwargs[-1] == ("reverse_windowing", True)
    assert dict(kwargs[1:-1]) == {**DEFAULTS, "lookback_win": 8, "scoring_threshold": 3}
    recorded.clear()
    UnivariateGraphLassoAD(steps=one)
    assert recorded[0][1][0][1] is one
    recorded.clear()
    with pytest.raises(TypeError):
        UnivariateGraphLassoAD(one, 8)
    assert recorded == []


def test_package_export_and_no_pipeline_name():
    assert relationship_ad.UnivariateGraphLassoAD is UnivariateGraphLassoAD
    assert "get_pipeline_name" not in vars(UnivariateGraphLassoAD)
    assert not hasattr(UnivariateGraphLassoAD(), "get_pipeline_name")
    assert module.GraphLassoAD is GraphLassoAD


def test_default_steps_exact():
    (n1, flat), (n2, wrapper) = UnivariateGraphLassoAD().steps
    assert (n1, n2) == ("flatten", "GGM_GraphLasso")
    assert type(flat) is Flatten and flat.get_params() == Flatten().get_params()
    assert type(wrapper) is GeneralizedAnomalyModel
    assert (wrapper.fit_function, wrapper.predict_function, wrapper.score_sign) == ("fit", "predict", 1)
    ggm = wrapper.base_learner
    assert type(ggm) is GaussianGraphicalModel
    assert (ggm.sliding_window_size, ggm.scale, ggm.distance_metric, ggm.sliding_window_data_cutoff) == (
        0, True, "KL_Divergence", 15)
    solver = ggm.base_learner
    assert type(solver) is GraphQUIC and solver.get_params() == GraphQUIC().get_params()
    assert solver.regularize_param == 0.1
    assert UnivariateGraphLassoAD(lookback_win=4).steps is UnivariateGraphLassoAD().steps
    assert sorted(clone(UnivariateGraphLassoAD(lookback_win=4)).get_params(deep=False)) == sorted(ORDER)


def series(n=300, seed=0, at=250):
    rng = np.random.default_rng(seed)
    x = np.sin(np.arange(n) / 4.0) + 0.1 * rng.normal(size=n)
    x[at] += 5
    return x.reshape(-1, 1)


def test_fits_and_labels_injected_spike():
    X = series()
    shared = UnivariateGraphLassoAD().steps
    est = UnivariateGraphLassoAD(feature_columns=[0], target_columns=[0], lookback_win=8).fit(X[:200])
    other = UnivariateGraphLassoAD(feature_columns=[0], target_columns=[0], lookback_win=4).fit(X[:200])
    # neither the shared default steps nor the other instance's steps were changed by a fit
    assert not hasattr(shared[1][1], "location_") and shared[1][1].base_learner.model_train is None
    assert not hasattr(shared[1][1].base_learner.base_learner, "precision_")
    assert shared[0][1].get_params() == Flatten().get_params()
    assert est.steps_[0][1].lookback_win == 8 and other.steps_[0][1].lookback_win == 4
    assert est.steps_[0][1].pred_win == 0
    np.testing.assert_array_equal(est.lookback_data_X, X[192:200])
    assert est.training_error_.shape == (200, 1) and np.isnan(est.training_error_[:7]).all()
    labels = est.predict(X[200:], prediction_type="sliding")
    assert labels.shape == (100,) and labels[50] == -1 and set(np.unique(labels)) == {-1, 1}
    s = est.anomaly_score(X[200:])
    # the highest scores belong to windows that hold the spike (rows 50 to 57)
    assert s.shape == (100, 1) and np.isfinite(s).all() and set(np.argsort(s[:, 0])[-3:]) <= set(range(50, 58))
    # the default prediction type labels the most recent row; None labels the training rows
    assert est.predict(X[200:251]).tolist() == [-1]
    assert est.predict(None).shape == (200,)


def test_lookback_must_be_given():
    with pytest.raises(ValueError, match="lookback_win"):
        UnivariateGraphLassoAD().fit(series())
    with pytest.raises(TypeError, match="lookback_win"):
        UnivariateGraphLassoAD(lookback_win=[3]).fit(series())


def test_solver_failure_reaches_the_caller(capsys):
    # one series and a look-back of 1 leave the solver a single column
    with pytest.raises(Exception, match="Error while fitting covariance instance."):
        UnivariateGraphLassoAD(feature_columns=[0], target_columns=[0], lookback_win=1).fit(series())
