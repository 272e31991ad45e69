"""WeightedEnsembler: the threshold, statistic, weight and combination examples, the default
list, and the refused degenerate settings."""
import warnings

import numpy as np
import pytest
from sklearn.ensemble import IsolationForest
from sklearn.svm import OneClassSVM

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms import weighted_score_ensembler as module
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector import (
    NearestNeighborAnomalyModel)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.score_ensembler import AnomalyEnsembler
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel

WeightedEnsembler = module.WeightedEnsembler


class Fixed:
    """A detector with given training scores."""

    def __init__(self, scores):
        self.scores = np.asarray(scores, dtype=float)
        self.fits = 0

    def fit(self, X):
        self.fits += 1

    def anomaly_score(self, X):
        return self.scores[:len(X)]


@pytest.mark.parametrize("scores, N, selected", [
    ([0.1, 0.9, 0.4, 0.7, 0.2], 2, [0, 2, 4]),
    ([0.3, 0.5, 0.5, 0.5], 1, [0]),
])
def test_threshold_selects_rows_strictly_below_the_nth_largest(scores, N, selected):
    X = np.arange(len(scores) * 2, dtype=float).reshape(-1, 2) ** 2
    rows = X[selected]
    expected = np.abs(rows - rows.mean()).mean()
    other = Fixed(np.arange(len(scores), dtype=float))  # sets aside its top N rows
    ens = WeightedEnsembler(base_models=[("a", Fixed(scores)), ("b", other)], N=N).fit(X)
    assert ens.SSE_Score_.shape == (2, 1)
    keep = np.arange(len(scores) - N)
    stat_b = np.abs(X[keep] - X[keep].mean()).mean()
    lo, hi = min(expected, stat_b), max(expected, stat_b)
    np.testing.assert_allclose(ens.SSE_Score_.ravel(), [(expected - lo) / (hi - lo), (stat_b - lo) / (hi - lo)])


def test_statistic_weights_and_combination():
    X = np.array([[1.0, 3.0], [5.0, 7.0], [100.0, 100.0]])
    a, b = Fixed([0, 0, 1]), Fixed([0, 1, 0.5])
    ens = WeightedEnsembler(base_models=[("a", a), ("b", b)], N=1).fit(X)
    # a keeps rows (1, 3) and (5, 7): mean 4, statistic 2.0; b keeps rows 0 and 2: mean 51, statistic 49.0
    np.testing.assert_allclose(ens.SSE_Score_.ravel(), [0.0, 1.0])
    assert a.fits == b.fits == 1
    ens.SSE_Score_ = np.array([[1.0], [0.0]])
    ens.base_models = [("a", Fixed([0.8])), ("b", Fixed([0.3])), ("extra", Fixed([9.0]))]
    out = ens.anomaly_score(np.zeros((1, 2)))
    assert isinstance(out, list) and len(out) == 1 and out[0].shape == (1,)
    assert out[0][0] == pytest.approx(0.4)
    ens.SSE_Score_ = np.array([[1.0], [0.0], [0.5], [0.1]])
    with pytest.raises(IndexError):
        ens.anomaly_score(np.zeros((1, 2)))


def test_weights_from_statistics_example():
    X = np.array([[0.0], [4.0], [1.0], [3.0], [10.0], [13.0], [100.0]])
    # three detectors that each keep two rows: spreads 2.0, 1.0 and 1.5, weights 1.0, 0.0 and 0.5
    keep = {0: [0, 1], 1: [2, 3], 2: [4, 5]}
    dets = []
    for k, rows in keep.items():
        s = np.ones(7)
        s[rows] = 0
        dets.append((str(k), Fixed(s)))
    ens = WeightedEnsembler(base_models=dets, N=5).fit(X)
    spreads = [np.abs(X[r] - X[r].mean()).mean() for r in keep.values()]
    assert spreads == [2.0, 1.0, 1.5]
    np.testing.assert_allclose(ens.SSE_Score_.ravel(), [1.0, 0.0, 0.5])


@pytest.mark.parametrize("N, error, text", [(0, ValueError, "no training row"), (10, IndexError, "N = 10")])
def test_degenerate_thresholds_are_refused(N, error, text):
    X = np.random.default_rng(0).normal(size=(6, 2))
    with pytest.raises(error, match=text):
        WeightedEnsembler(base_models=[("a", Fixed(np.arange(6.0))), ("b", Fixed(np.arange(6.0)[::-1]))], N=N).fit(X)


def test_equal_statistics_warn_that_every_weight_is_zero():
    X = np.random.default_rng(0).normal(size=(6, 2))
    with pytest.warns(RuntimeWarning, match="weight 0"):
        ens = WeightedEnsembler(base_models=[("only", Fixed(np.arange(6.0)))], N=2).fit(X)
    assert ens.SSE_Score_.ravel().tolist() == [0.0]
    assert [v[0] for v in ens.anomaly_score(X)] == [0.0] * 6


def test_default_list_is_fresh_and_signed_higher_is_anomalous():
    assert module.RANDOM_STATE == 42
    a, b = WeightedEnsembler(), WeightedEnsembler()
    assert a.N == 5 and a.base_models is not b.base_models and a.base_models[0][1] is not b.base_models[0][1]
    rows = [(label, type(m.base_learner), m.predict_function, m.score_sign) for label, m in a.base_models]
    assert rows == [("IsolationForest", IsolationForest, "decision_function", -1),
                    ("OneClassSVM", OneClassSVM, "decision_function", -1),
                    ("AnomalyEnsembler", AnomalyEnsembler, "decision_function", 1),
                    ("NearestNeighborAnomalyModel", NearestNeighborAnomalyModel, "anomaly_score", 1)]
    assert all(isinstance(m, GeneralizedAnomalyModel) for _, m in a.base_models)
    assert a.base_models[0][1].base_learner.random_state == 42
    X = np.vstack([np.random.default_rng(1).normal(size=(80, 2)), [[6.0, 6.0]]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        a.fit(X)
        for _, m in a.base_models:  # every default detector scores the far row highest
            assert np.argmax(m.anomaly_score(X)) == 80
    with pytest.raises(NotImplementedError, match="anomaly_score"):
        a.predict(X)
