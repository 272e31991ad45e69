"""The window detector tables and the WindowAD builders."""
import numpy as np
import pytest
from sklearn.covariance import OAS, EllipticEnvelope, MinCovDet, ShrunkCovariance
from sklearn.ensemble import IsolationForest

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.bayesian_mixture_outlier import BayesianGMMOutlier
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.extended_isolation_forest import ExtendedIsolationForest
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mixture_outlier import GMMOutlier
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.negative_sampling_detector import NSA
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector import (
    NearestNeighborAnomalyModel)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver import GraphPgscps
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.score_ensembler import AnomalyEnsembler
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
from zentra_ts_libs.deps.drell.preprocessing.transformer import DataStationarizer
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series import pipeline as tsp
from zentra_ts_libs.deps.drell.time_series.utils import window_detector_catalog as cat

D, M, S = "decision_function", "mahalanobis", "anomaly_score"
SEED = {"random_state": 42}
TOP = [
    (IsolationForest, {"random_state": None}, -1, D), (NearestNeighborAnomalyModel, {}, 1, S),
    (EllipticEnvelope, {"random_state": None}, 1, M), (MinCovDet, SEED, 1, M), (AnomalyEnsembler, SEED, 1, S),
    (ExtendedIsolationForest, {}, 1, S), (BayesianGMMOutlier, {**SEED, "method": "quantile"}, 1, D),
    (GMMOutlier, {**SEED, "method": "quantile"}, 1, D), (ShrunkCovariance, {}, 1, M),
    *[(BayesianGMMOutlier, {**SEED, "covariance_type": c, "method": "stddev"}, 1, D)
      for c in ("tied", "diag", "full", "spherical")],
    (OAS, {}, 1, M),
    *[(GMMOutlier, {**SEED, "covariance_type": c, "method": "quantile"}, 1, D)
      for c in ("tied", "diag", "full", "spherical")],
    (GMMOutlier, {**SEED, "method": "stddev"}, 1, D),
    *[(GMMOutlier, {**SEED, "covariance_type": c, "method": "stddev"}, 1, D)
      for c in ("tied", "diag", "full", "spherical")],
    (GraphPgscps, {}, 1, M),
]
VALID = {"IsolationForest": (IsolationForest, SEED, -1, D), "NearestNeighbor": (NearestNeighborAnomalyModel, {}, 1, S),
         "SyntheticRandomForestTrainer": (NSA, {"scale": True, "sample_ratio": 0.4, "sample_delta": 0.05}, 1, S),
         "MinCovDet": (MinCovDet, SEED, 1, M), "AnomalyEnsembler": (AnomalyEnsembler, SEED, 1, S)}


def check_row(row, expected):
    cls, params, sign, method = expected
    detector, got_sign, got_method = row
    assert type(detector) is cls and (got_sign, got_method) == (sign, method)
    assert type(got_sign) is int
    got = detector.get_params(deep=False)
    assert {k: got[k] for k in params} == params


def test_tables_rows_settings_and_distinct_objects():
    assert cat.RANDOM_STATE == 42
    assert len(cat.top_windowad_algorithms) == 24
    for row, expected in zip(cat.top_windowad_algorithms, TOP):
        check_row(row, expected)
    assert list(cat.valid_windowad_algorithms) == list(VALID)
    for key, expected in VALID.items():
        check_row(cat.valid_windowad_algorithms[key], expected)
    objects = [r[0] for r in cat.top_windowad_algorithms] + [r[0] for r in cat.valid_windowad_algorithms.values()]
    assert len({id(o) for o in objects}) == len(objects)
    # equal settings, separate rows
    assert cat.top_windowad_algorithms[7][0].get_params() == cat.top_windowad_algorithms[16][0].get_params()


def steps_of(p):
    return [(name, type(step)) for name, step in p.steps]


def test_ranked_builder():
    pipes = cat.get_windowad_pipelines(3, 5, [0], 1, "Chi-Square", 10, 10)
    assert len(pipes) == 3 and all(type(p) is tsp.WindowAD for p in pipes)
    for p, row in zip(pipes, cat.top_windowad_algorithms):
        assert steps_of(p) == [("DataStationarizer", DataStationarizer), ("Flatten", Flatten),
                               (str(row[0]), GeneralizedAnomalyModel)]
        wrapper = p.steps[2][1]
        assert wrapper.base_learner is row[0]
        assert (wrapper.score_sign, wrapper.predict_function, wrapper.fit_function) == (row[1], row[2], "fit")
        st, fl = p.steps[0][1], p.steps[1][1]
        assert (st.feature_columns, st.target_columns) == ([0], [0])
        assert (fl.feature_columns, fl.target_columns, fl.lookback_win, fl.pred_win) == ([0], [0], 5, 0)
        assert (p.lookback_win, p.target_columns, p.feature_columns, p.time_column) == (5, [0], [0], 1)
        assert p.store_lookback_history is True
    assert cat.get_windowad_pipelines(0, 5, [0], 1, "iid", 10, 10) == []
    assert len(cat.get_windowad_pipelines(30, 5, [0], 1, "iid", 10, 10)) == 24
    assert len(cat.get_windowad_pipelines(None, 5, [0], 1, "iid", 10, 10)) == 24
    assert len(cat.get_windowad_pipelines(-2, 5, [0], 1, "iid", 10, 10)) == 22
    with pytest.raises(TypeError):
        cat.get_windowad_pipelines(1.5, 5, [0], 1, "iid", 10, 10)


def test_builder_by_key_defaults_identity_and_refusals():
    p = cat.get_windowad_anomaly_estimator("IsolationForest")
    assert steps_of(p) == [("DataStationarizer", DataStationarizer), ("Flatten", Flatten),
                           ("IsolationForest", GeneralizedAnomalyModel)]
    assert all(getattr(p, k) is None for k in ("lookback_win", "target_columns", "feature_columns", "time_column",
                                                "scoring_method", "observation_window", "scoring_threshold"))
    assert p.store_lookback_history is False and p.pred_win == 0
    q = cat.get_windowad_anomaly_estimator("IsolationForest", 4, [1], 0, "iid", 5, 3, True)
    assert q is not p and q.steps[2][1] is not p.steps[2][1]
    assert q.steps[2][1].base_learner is p.steps[2][1].base_learner is cat.valid_windowad_algorithms[
        "IsolationForest"][0]
    assert (q.lookback_win, q.target_columns, q.feature_columns, q.time_column, q.scoring_method,
            q.observation_window, q.scoring_threshold, q.store_lookback_history) == (4, [1], [1], 0, "iid", 5, 3, True)
    for bad in ["isolationforest", "ISOLATION_FOREST", "EllipticEnvelope", None, ""]:
        with pytest.raises(Exception) as err:
            cat.get_windowad_anomaly_estimator(bad)
        assert type(err.value) is Exception and str(err.value) == "Not a valid anomaly estimator"


@pytest.mark.parametrize("key", list(VALID))
def test_each_key_wraps_its_own_detector_with_its_sign_and_method(key):
    detector, sign, method = cat.valid_windowad_algorithms[key]
    wrapper = cat.get_windowad_anomaly_estimator(key).steps[2][1]
    assert wrapper.base_learner is detector
    assert (wrapper.score_sign, wrapper.predict_function) == (sign, method) == VALID[key][2:]
    assert type(wrapper.score_sign) is int


def test_a_replaced_table_entry_is_the_one_the_builder_wraps(monkeypatch):
    own = IsolationForest(n_estimators=7)
    table = dict(cat.valid_windowad_algorithms, IsolationForest=(own, 1, "score_samples"))
    monkeypatch.setattr(cat, "valid_windowad_algorithms", table)
    wrapper = cat.get_windowad_anomaly_estimator("IsolationForest").steps[2][1]
    assert wrapper.base_learner is own and (wrapper.score_sign, wrapper.predict_function) == (1, "score_samples")


def test_names_are_read_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(cat, "WindowAD", lambda **kw: seen.append(list(kw)) or "stub")
    assert cat.get_windowad_anomaly_estimator("MinCovDet") == "stub"
    assert seen == [["steps", "lookback_win", "target_columns", "feature_columns", "time_column", "scoring_method",
                     "observation_window", "scoring_threshold", "store_lookback_history"]]


@pytest.mark.parametrize("key", list(VALID))
def test_every_key_fits_and_scores(key):
    rng = np.random.default_rng(1)
    X = np.column_stack([np.sin(np.arange(120) / 5.0) + 0.1 * rng.normal(size=120), rng.normal(size=120)])
    p = cat.get_windowad_anomaly_estimator(key, lookback_win=4, target_columns=[0, 1], time_column=None,
                                           scoring_method="Chi-Square", observation_window=10,
                                           scoring_threshold=10, store_lookback_history=True)
    p.fit(X[:100])
    scores, thresholds = p.anomaly_score(X[100:], return_threshold=True, prediction_type="sliding")
    assert len(scores) == len(thresholds) > 0
    assert np.isfinite(np.asarray(scores, dtype=float)).any()
