"""The relationship detector table and the RelationshipAD builder."""
import numpy as np
import pytest

from zentra_ts_libs.deps.drell.anomaly_detection import GaussianGraphicalModel
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms import GraphPgscps
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.covariance_detector import CovarianceAnomaly
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.graph_lasso_detector import AnomalyGraphLasso
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.translation_residual_detector import (
    Translation_residual_detector)
from zentra_ts_libs.deps.drell.anomaly_detection import graphical_model_detector, algorithms
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms import pgscps_solver
from zentra_ts_libs.deps.drell.preprocessing.transformer import TSMinMaxScaler
from zentra_ts_libs.deps.drell.time_series.pipeline import RelationshipAD
from zentra_ts_libs.deps.drell.time_series.utils import relationship_detector_catalog as cat

KEYS = ["GMM_L1", "GMM_L0", "Covariance", "MachineTranslation"]


def test_package_exports_are_the_classes():
    assert GaussianGraphicalModel is graphical_model_detector.GaussianGraphicalModel
    assert algorithms.GraphPgscps is pgscps_solver.GraphPgscps


def test_table_entries():
    t = cat.valid_relationshipad_algorithms
    assert list(t) == KEYS
    assert [e[1:] for e in t.values()] == [(-1, "predict"), (1, "predict"), (1, "predict"), (1, "predict")]
    l1, l0, cov, mt = (t[k][0] for k in KEYS)
    assert type(l1) is GaussianGraphicalModel and l1.sliding_window_size == 0
    assert type(l1.base_learner) is AnomalyGraphLasso and l1.base_learner.alpha == 0.2
    assert type(l0.base_learner) is GraphPgscps and (l0.base_learner.sparsity, l0.base_learner.reg) == (1, 0.1)
    assert type(l0.base_learner.sparsity) is int and type(l0.base_learner.reg) is float
    assert type(cov) is CovarianceAnomaly and type(mt) is Translation_residual_detector
    assert (mt.feature_columns, mt.target_columns) == (None, None)
    for name, key in [("ggm_l1", "GMM_L1"), ("ggm_l0", "GMM_L0"), ("covariance_detector", "Covariance")]:
        extra = getattr(cat, name)
        assert extra is not t[key][0] and type(extra) is type(t[key][0])
        assert repr(extra) == repr(t[key][0])


def test_builder():
    p = cat.get_relationshipad_anomaly_estimator("GMM_L1")
    assert type(p) is RelationshipAD
    assert [n for n, _ in p.steps] == ["time_tensor", "GMM_L1"]
    assert type(p.steps[0][1]) is TSMinMaxScaler and p.steps[1][1] is cat.valid_relationshipad_algorithms["GMM_L1"][0]
    assert all(getattr(p, k) is None for k in ("lookback_win", "target_columns", "feature_columns", "time_column",
                                                "scoring_method", "observation_window", "scoring_threshold"))
    assert p.store_lookback_history is False and p.pred_win == 0 and p.reverse_windowing is False
    q = cat.get_relationshipad_anomaly_estimator("GMM_L1", 3, [0], [0, 1], 2, "iid", 5, 4, True)
    assert q.steps[0][1] is not p.steps[0][1] and q.steps[1][1] is p.steps[1][1]
    assert (q.lookback_win, q.target_columns, q.feature_columns, q.time_column, q.scoring_method,
            q.observation_window, q.scoring_threshold, q.store_lookback_history) == (3, [0], [0, 1], 2, "iid", 5, 4, True)
    for bad in ["gmm_l1", "GMM_L1 ", "DNN_AutoEncoder", None]:
        with pytest.raises(Exception, match="^Not a valid anomaly estimator$"):
            cat.get_relationshipad_anomaly_estimator(bad)
    with pytest.raises(TypeError):
        cat.get_relationshipad_anomaly_estimator(["GMM_L1"])


def test_scaler_meets_the_relationship_pipeline():
    s = TSMinMaxScaler()
    s.feature_columns = [0, 1]
    out = s.fit_transform(np.arange(12.0).reshape(6, 2), None)
    assert type(out) is np.ndarray and out.shape == (6, 2)


@pytest.mark.parametrize("key", KEYS)
def test_every_key_fits_and_scores(key):
    rng = np.random.default_rng(2)
    base = rng.normal(size=(150, 1))
    X = np.column_stack([base, 2 * base + 0.1 * rng.normal(size=(150, 1)), rng.normal(size=(150, 1))])
    p = cat.get_relationshipad_anomaly_estimator(key, lookback_win=10, target_columns=[0, 1, 2],
                                                 feature_columns=[0, 1, 2], scoring_method="iid",
                                                 observation_window=10, scoring_threshold=10,
                                                 store_lookback_history=True)
    p.steps[0][1].feature_columns = [0, 1, 2]
    p.fit(X[:120])
    scores, thresholds = p.anomaly_score(X[120:], return_threshold=True, prediction_type="sliding")
    assert len(scores) == len(thresholds) > 0


def test_a_short_gmm_l0_prediction_lowers_the_shared_window(monkeypatch):
    detector = cat.valid_relationshipad_algorithms["GMM_L0"][0]
    monkeypatch.setattr(detector, "sliding_window_size", 50)  # put back after the test
    rng = np.random.default_rng(5)
    X = rng.normal(size=(30, 3))
    p = cat.get_relationshipad_anomaly_estimator("GMM_L0", target_columns=[0, 1, 2], feature_columns=[0, 1, 2],
                                                 scoring_method="iid", observation_window=5, scoring_threshold=10)
    p.fit(X)
    p.predict(X, prediction_type="sliding")
    assert detector.sliding_window_size == 29
    assert cat.get_relationshipad_anomaly_estimator("GMM_L0").steps[1][1].sliding_window_size == 29
