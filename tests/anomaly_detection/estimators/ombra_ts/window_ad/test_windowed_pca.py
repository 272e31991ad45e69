import inspect

import numpy as np
import pytest
from sklearn.base import clone

from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad import _base
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad import _windowed_principal_components as module
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._windowed_principal_components import WindowedPCA
from zentra_ts_libs.anomaly_detection.model_selection.metric_preparation import get_scorer_
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.anomaly_pca import AnomalyPCA
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten

ORDER = ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
         "store_lookback_history", "distance_metric", "observation_window", "scoring_method", "scoring_threshold"]
DEFAULTS = dict(feature_columns=None, target_columns=None, lookback_win=150, pred_win=1, time_column=None,
                store_lookback_history=True, distance_metric="mse", observation_window=10,
                scoring_method="otsu_global_label", scoring_threshold=2)


@pytest.fixture
def recorded(monkeypatch):
    calls = []
    monkeypatch.setattr(_base.Base, "__init__", lambda self, *a, **kw: calls.append((a, list(kw.items()))))
    return calls


def test_constructor_hands_base_exact_keywords(recorded):
    assert WindowedPCA.__bases__ == (_base.Base,)
    WindowedPCA()
    (args, kwargs), = recorded
    assert args == () and [k for k, _ in kwargs] == ORDER
    values = dict(kwargs)
    assert values["steps"] is inspect.signature(WindowedPCA).parameters["steps"].default
    assert {k: values[k] for k in ORDER[1:]} == DEFAULTS
    assert all(type(values[k]) is int for k in ("lookback_win", "pred_win", "observation_window", "scoring_threshold"))
    recorded.clear()
    mine = [("Flatten", Flatten())]
    WindowedPCA(mine, lookback_win=20, extra="x")
    (args, kwargs), = recorded
    assert kwargs[0][1] is mine and kwargs[-1] == ("extra", "x")
    assert dict(kwargs[1:-1]) == {**DEFAULTS, "lookback_win": 20}
    recorded.clear()
    with pytest.raises(TypeError):
        WindowedPCA(mine, 3)
    assert recorded == []


def test_default_steps_and_name():
    est = WindowedPCA()
    (n1, flat), (n2, wrapper) = est.steps
    assert (n1, n2) == ("Flatten", "PCA") and module.RANDOM_STATE == 42
    assert type(flat) is Flatten and flat.get_params() == Flatten().get_params()
    assert type(wrapper) is GeneralizedAnomalyModel
    assert (wrapper.fit_function, wrapper.predict_function, wrapper.score_sign) == ("fit", "decision_function", 1)
    pca = wrapper.base_learner
    assert type(pca) is AnomalyPCA and pca.get_params() == {
        "random_state": 42, "anomaly_score_option": "reconstruction", "n_components": 0.9}
    assert type(pca.n_components) is float
    assert est.get_pipeline_name() == WindowedPCA([]).get_pipeline_name() == "WindowPCA"
    assert WindowedPCA().steps is est.steps
    assert sorted(clone(est).get_params(deep=False)) == sorted(ORDER)


def test_fits_and_labels_spikes_without_touching_the_shared_steps():
    rng = np.random.default_rng(3)
    t = np.arange(400)
    X = np.c_[np.sin(t / 6.0), np.cos(t / 6.0)] + 0.05 * rng.normal(size=(400, 2))
    X[330, 0] += 3
    est = WindowedPCA(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=10).fit(X[:300])
    assert not hasattr(WindowedPCA().steps[1][1].base_learner, "pca_")
    scores = est.decision_function(X[300:])
    assert scores.shape == (100,) and np.isfinite(scores).all()
    # every window that holds the spike scores above the others
    assert set(np.argsort(scores)[-10:]) == set(range(30, 40))
    labels = est.predict(X[300:])
    assert (labels[30:40] == -1).all() and set(np.unique(labels)) == {-1, 1}
    y = np.ones(100, dtype=int)
    y[30:40] = -1
    assert get_scorer_("roc_auc")(est, X[300:], y) > 0.95


@pytest.mark.parametrize("pred_win", [0, 1, 3])
def test_base_places_scores_where_windows_end(pred_win):
    x = np.sin(np.arange(120) / 4.0)
    x[60] += 5
    steps = [("Flatten", Flatten()), ("PCA", GeneralizedAnomalyModel(
        base_learner=AnomalyPCA(n_components=2), predict_function="decision_function", score_sign=1))]
    est = _base.Base(steps, feature_columns=[0], target_columns=[0], lookback_win=4, pred_win=pred_win)
    s = est.fit(x[:, None]).anomaly_score(x[:, None])
    # the first 3 rows and the last `pred_win` rows end no window; the spike's windows end at rows 60 to 63
    missing = np.isnan(s)
    assert missing[:3].all() and missing[len(s) - pred_win:].all() and missing.sum() == 3 + pred_win
    assert set(np.argsort(np.where(missing, -np.inf, s))[-4:]) == {60, 61, 62, 63}
