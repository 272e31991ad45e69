"""NearestNeighborAnomalyModel: training and batch scores against a direct neighbour search,
the "efficient" merge, the two-sided standard-score labels and the parameter rules."""
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.neighbors import NearestNeighbors

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector import (
    NearestNeighborAnomalyModel)


@pytest.fixture(scope="module")
def table():
    return np.random.default_rng(3).normal(size=(40, 3))


def test_training_and_batch_scores_are_log_mean_distances(table):
    det = NearestNeighborAnomalyModel(n_neighbors=4)
    assert det.fit(table, y=np.ones(40)) is det
    dist, _ = NearestNeighbors(n_neighbors=5).fit(table).kneighbors(table)
    np.testing.assert_allclose(det.train_score_, np.log(dist[:, 1:].mean(axis=1)))
    assert det.get_training_error() is det.train_score_
    assert det.train_mean_ == pytest.approx(det.train_score_.mean())
    assert det.train_std_ == pytest.approx(det.train_score_.std())
    new = table[:5] + 0.3
    d, _ = NearestNeighbors(n_neighbors=4).fit(table).kneighbors(new)
    np.testing.assert_allclose(det.anomaly_score(new), np.log(d.mean(axis=1)))
    np.testing.assert_array_equal(det.decision_function(new), det.anomaly_score(new))
    # the training rows scored later count their own copy at distance 0
    assert np.all(det.anomaly_score(table) <= det.train_score_ + 1e-12)


def test_a_duplicated_row_scores_zero_and_mean_distance_one_scores_zero():
    train = np.array([[0.0], [0.0], [1.0], [5.0]])
    det = NearestNeighborAnomalyModel(n_neighbors=2).fit(train)
    # the copy exactly 0; the other a logarithm, from the C library here and numpy's own there
    np.testing.assert_allclose(det.anomaly_score(np.array([[0.0], [0.5]])), [0.0, np.log(0.5 * (0.5 + 0.5))],
                               rtol=1e-14, atol=0)
    assert NearestNeighborAnomalyModel(n_neighbors=1).fit(np.array([[0.0], [2.0]])).anomaly_score(
        np.array([[1.0]]))[0] == 0.0


@pytest.mark.parametrize("rows", [2, 3, 12])
def test_efficient_mode_merges_the_other_batch_rows(table, rows):
    det = NearestNeighborAnomalyModel(n_neighbors=10, mode="efficient").fit(table)
    batch = table[:rows] + 0.05
    train_d, _ = NearestNeighbors(n_neighbors=10).fit(table).kneighbors(batch)
    k = min(rows, 10) - (1 if min(rows, 10) == rows else 0)
    batch_d, _ = NearestNeighbors(n_neighbors=k).fit(batch).kneighbors(batch, n_neighbors=k + 1)
    merged = np.sort(np.hstack([train_d, batch_d[:, 1:]]), axis=1)[:, :10]
    np.testing.assert_allclose(det.anomaly_score(batch), np.log(merged.mean(axis=1)))
    plain = NearestNeighborAnomalyModel(n_neighbors=10).fit(table)
    np.testing.assert_array_equal(det.anomaly_score(batch[:1]), plain.anomaly_score(batch[:1]))
    for other in ("default", "Efficient"):
        np.testing.assert_array_equal(NearestNeighborAnomalyModel(n_neighbors=10, mode=other).fit(table)
                                      .anomaly_score(batch), plain.anomaly_score(batch))
    # training scores never merge
    np.testing.assert_array_equal(det.train_score_, plain.train_score_)


def _with_stats(mean, std, threshold, scores):
    det = NearestNeighborAnomalyModel(anomaly_threshold=threshold)
    det.model_, det.train_score_ = None, np.zeros(1)
    det.train_mean_, det.train_std_ = mean, std
    det.anomaly_score = lambda X, call_from_training=False: np.asarray(scores, dtype=float)
    return det


@pytest.mark.parametrize("mean, std, threshold, scores, labels", [
    (1.0, 0.5, 2.0, [2.0, 0.0, 1.9, 1.0], [-1, -1, 1, 1]),       # at the threshold and far below it
    (1.0, 0.5, 0.0, [1.0, 1.1, 0.2], [1, -1, -1]),                # threshold 0: only z == 0 is normal
    (1.0, 0.0, 2.0, [1.0, 1.5, 0.5], [1, -1, -1]),                # zero spread: the mean is normal
])
def test_two_sided_labels(mean, std, threshold, scores, labels):
    det = _with_stats(mean, std, threshold, scores)
    out = type(det).predict(det, np.zeros((len(scores), 1)))
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, labels)


def test_predict_on_real_rows_flags_the_outlier(table):
    det = NearestNeighborAnomalyModel(n_neighbors=5).fit(table)
    labels = det.predict(np.vstack([table[:3], [[9.0, 9.0, 9.0]]]))
    assert labels[-1] == -1.0 and set(labels) <= {-1.0, 1.0}


def test_set_params_rules_and_fit_errors(table):
    det = NearestNeighborAnomalyModel().fit(table)
    assert det.set_params(mode="efficient", anomaly_threshold=3.0) is det
    assert det.mode == "default" and det.anomaly_threshold == 3.0
    det.set_params(n_neighbors=3)
    assert det.n_neighbors == 3 and det.model_.n_neighbors == 3
    with pytest.raises(NotFittedError):  # the new index must be fitted before scoring
        det.anomaly_score(table)
    det.fit(table)
    assert det.anomaly_score(table).shape == (40,)
    with pytest.raises(NotFittedError):
        NearestNeighborAnomalyModel().anomaly_score(table)
    NearestNeighborAnomalyModel(n_neighbors=1).fit(table[:2])
    small = NearestNeighborAnomalyModel(n_neighbors=2)
    with pytest.raises(ValueError):
        small.fit(table[:2])
    assert small.get_training_error() is None
