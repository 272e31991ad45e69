import numpy as np
import pytest

from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._windowed_principal_components import WindowedPCA
from zentra_ts_libs.anomaly_detection.model_selection import repeated_validation_scores as rvs
from zentra_ts_libs.anomaly_detection.model_selection.cv_preparation import recommend_cv
from zentra_ts_libs.anomaly_detection.model_selection.metric_preparation import get_scorer_
from zentra_ts_libs.anomaly_detection.model_selection.repeated_validation_scores import synthetic_repeated_validation
from zentra_ts_libs.deps.drell.anomaly_detection import repeated_validation_scores as deps
from zentra_ts_libs.deps.drell.anomaly_detection.pipe_tools import LevelShiftOutlier


@pytest.fixture
def recorded(monkeypatch):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return {"result": len(calls)}

    monkeypatch.setattr(rvs, "cross_validate_anomaly", fake)
    return calls


def test_entry_hands_on_six_keywords(recorded):
    est, X, scoring, cv = object(), object(), object(), object()
    out = synthetic_repeated_validation(est, X, scoring, cv)
    assert out == {"result": 1}
    (args, kwargs), = recorded
    assert args == () and list(kwargs) == ["estimator", "X", "scoring", "cv", "n_jobs", "return_prediction"]
    assert kwargs["estimator"] is est and kwargs["X"] is X and kwargs["scoring"] is scoring and kwargs["cv"] is cv
    assert kwargs["n_jobs"] is None and kwargs["return_prediction"] is True
    synthetic_repeated_validation(est, X, scoring, cv, 3, False)
    synthetic_repeated_validation(estimator=est, X=X, scoring=scoring, cv=cv, return_prediction=0)
    assert recorded[1][1]["n_jobs"] == 3 and recorded[1][1]["return_prediction"] is False
    assert recorded[2][1]["return_prediction"] == 0 and recorded[2][1]["n_jobs"] is None
    with pytest.raises(TypeError):
        synthetic_repeated_validation(est, X, scoring)
    with pytest.raises(TypeError):
        synthetic_repeated_validation(est, X, scoring, cv, bogus=1)
    assert len(recorded) == 3


def test_entry_binds_both_functions():
    assert rvs.cross_validate_score_anomaly is deps.cross_validate_score_anomaly
    assert rvs.cross_validate_anomaly is deps.cross_validate_anomaly


def data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    x = np.sin(np.arange(n) / 5.0) + 0.05 * rng.normal(size=n)
    return x[:200].reshape(-1, 1), x[200:].reshape(-1, 1)


def estimator():
    return WindowedPCA(feature_columns=[0], target_columns=[0], lookback_win=5)


def test_scores_over_recommended_generators():
    X = data()
    cv = recommend_cv(X, n_iteration=2, random_state=0)
    assert len(cv) >= 2
    est = estimator()
    out = synthetic_repeated_validation(est, X, get_scorer_("roc_auc"), cv)
    assert set(out) == {"test_score", "predictions"}
    scores = out["test_score"]
    assert scores.dtype == np.float64 and scores.shape == (2 * len(cv),) and np.isfinite(scores).all()
    assert scores.mean() > 0.6  # the injected anomalies rank above the normal rows
    assert len(out["predictions"]) == len(scores)
    assert all(p.shape == (100,) and set(np.unique(p)) <= {-1, 1} for p in out["predictions"])
    assert not hasattr(est, "steps_")  # clones were fitted
    # a metric name takes the same scorer; the scores-only form and a process pool agree
    again = deps.cross_validate_anomaly(est, X, "roc_auc", cv, return_prediction=False)
    assert list(again) == ["test_score"]
    np.testing.assert_allclose(again["test_score"], scores)
    np.testing.assert_allclose(deps.cross_validate_score_anomaly(est, X, "roc_auc", cv, n_jobs=2), scores)


def test_one_generator_and_bad_arguments():
    X = data()
    one = LevelShiftOutlier(n_iteration=3, random_state=1)
    out = deps.cross_validate_anomaly(estimator(), X, get_scorer_("average_precision"), one)
    assert out["test_score"].shape == (3,)
    with pytest.raises(TypeError, match="cv"):
        deps.cross_validate_anomaly(estimator(), X, "roc_auc", 5)
    with pytest.raises(ValueError, match="cv"):
        deps.cross_validate_anomaly(estimator(), X, "roc_auc", [])
    with pytest.raises(TypeError, match="scoring"):
        deps.cross_validate_anomaly(estimator(), X, 3, one)
