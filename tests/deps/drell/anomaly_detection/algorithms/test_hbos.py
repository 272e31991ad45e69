import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.hbos import HBOS


def numpy_scores(det, X):
    """The rules written with numpy: digitize lookups, out-of-range and empty bins add 0."""
    score = np.zeros(X.shape[0])
    for j in range(X.shape[1]):
        col, edges, hist = X[:, j], det.bin_edges_[j], det.hist_[j]
        inside = (det.data_min_[j] <= col) & (col <= det.data_max_[j])
        ind = np.digitize(col, edges) - 1
        ind[inside & (ind == len(hist))] = len(hist) - 1
        prob = np.zeros(len(col))
        prob[inside] = hist[ind[inside]] * (edges[1] - edges[0])
        prob[prob == 0] = 1
        score -= np.log(prob)
    return score


def test_signature_and_state():
    assert str(inspect.signature(HBOS)) == "(bins='auto', contamination=0.1, novelty=False)"
    det = HBOS(bins=2).fit(np.array([[0.0], [0], [0], [1]]))
    np.testing.assert_array_equal(det.bin_edges_[0], [0, 0.5, 1])
    np.testing.assert_array_equal(det.hist_[0], [1.5, 0.5])


def test_worked_column():
    det = HBOS(bins=2).fit(np.array([[0.0], [0], [0], [1]]))
    got = det.anomaly_score(np.array([[0.0], [0.5], [1], [-1], [2], [np.nan]]))
    np.testing.assert_allclose(got, [0.2876821, 1.3862944, 1.3862944, 0, 0, 0], atol=1e-7)
    np.testing.assert_array_equal(det.decision_function(np.array([[0.0], [1]])), got[[0, 2]])


@pytest.mark.parametrize("bins", ["auto", 7, "fd", "sturges"])
def test_equals_the_numpy_rules(bins):
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.normal(size=500), rng.exponential(size=500), np.round(rng.normal(size=500))])
    Y = np.vstack([rng.normal(size=(200, 3)) * 2, [[np.nan, 1, 1]], X[:5]])
    det = HBOS(bins=bins).fit(X)
    np.testing.assert_allclose(det.anomaly_score(Y), numpy_scores(det, Y), rtol=1e-14)  # numpy's own log


def test_edge_cases():
    single = HBOS().fit(np.array([[3.0, 4.0]]))
    np.testing.assert_array_equal(single.bin_edges_[0], [2.5, 3.5])
    np.testing.assert_array_equal(single.anomaly_score(np.array([[3.0, 4.0], [9, 9]])), [0, 0])
    det = HBOS().fit(np.random.default_rng(1).normal(size=(50, 2)))
    assert det.anomaly_score(np.zeros((0, 2))).shape == (0,)
    frame = HBOS().fit(pd.DataFrame(np.arange(12.0).reshape(6, 2)))
    np.testing.assert_array_equal(frame.anomaly_score(np.arange(12.0).reshape(6, 2)),
                                  HBOS().fit(np.arange(12.0).reshape(6, 2)).anomaly_score(
                                      np.arange(12.0).reshape(6, 2)))


def test_errors():
    with pytest.raises(NotFittedError):
        HBOS()._check_is_fitted()
    with pytest.raises(AttributeError):
        HBOS().anomaly_score(np.ones((2, 2)))
    det = HBOS().fit(np.random.default_rng(1).normal(size=(50, 2)))
    with pytest.raises(ValueError, match="fitted on 2 columns; X has 3"):
        det.anomaly_score(np.ones((2, 3)))
    with pytest.raises(ValueError, match="two-dimensional"):
        det.anomaly_score(np.ones(3))
    # a NaN or infinite training cell is refused by scikit-learn's check, before anything is set,
    # whatever the bins (given edges would otherwise pass NaN over)
    for bins in ("auto", [0.0, 1.0, 2.0]):
        bad = HBOS(bins=bins)
        with pytest.raises(ValueError, match="Input X contains NaN"):
            bad.fit(np.array([[1.0, np.nan], [2.0, 1.0]]))
        assert not hasattr(bad, "hist_") and not hasattr(bad, "data_max_")
    with pytest.raises(ValueError, match="Input X contains infinity"):
        HBOS().fit(np.array([[1.0, np.inf], [2.0, 1.0]]))
    with pytest.raises(ValueError, match=r"0 sample\(s\) \(shape=\(0, 2\)\) while a minimum of 1 is required by HBOS"):
        HBOS().fit(np.zeros((0, 2)))
    with pytest.raises(ValueError, match="Complex data not supported"):
        HBOS().fit(np.ones((4, 2)) + 1j)


def test_pickle_keeps_scores():
    X = np.random.default_rng(2).normal(size=(100, 3))
    det = HBOS().fit(X)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(det)).decision_function(X), det.decision_function(X))
