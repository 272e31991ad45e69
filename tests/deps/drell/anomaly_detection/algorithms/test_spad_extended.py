import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.spad_extended import ExtendedSPAD


def table(n=200, seed=0):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.normal(size=n), rng.exponential(size=n), rng.normal(size=n) * 3])


def scan_scores(X, hist, edges, N):
    """The scan of the rules, cell by cell."""
    out = np.zeros((X.shape[0], X.shape[1]))
    for i in range(X.shape[0]):
        for j in range(X.shape[1]):
            e, c, K, cnt = edges[j], hist[j], len(hist[j]), 0
            for k in range(K):
                if k < K - 1 and e[k] <= X[i, j] < e[k + 1]:
                    cnt = c[k]
                    break
                if k == K - 1:
                    cnt = c[k] if e[k] <= X[i, j] <= e[k + 1] else 0
            out[i, j] = np.log((cnt + 1) / (N + K))
    return out.sum(axis=1)


def test_signature_private_names_and_own_projection():
    assert list(inspect.signature(ExtendedSPAD).parameters) == ["bins", "pca_model"]
    assert hasattr(ExtendedSPAD, "_ExtendedSPAD__train_x") and hasattr(ExtendedSPAD, "_ExtendedSPAD__compute_scores")
    a, b = ExtendedSPAD(), ExtendedSPAD()
    assert a.pca_model is not b.pca_model
    assert a.pca_model.get_params() == PCA(n_components=2, random_state=42, tol=0.0).get_params()
    a.fit(table())
    assert not hasattr(b.pca_model, "components_")


def test_scores_equal_the_scan():
    X, Y = table(), np.vstack([table(50, seed=3) * 1.5, table(3)])
    det = ExtendedSPAD().fit(X)
    raw = scan_scores(Y, det.hist_, det.bin_edges_, det.n_samples)
    tf = scan_scores(det.pca_model.transform(Y), det.hist_tf_, det.bin_edges_tf_, det.n_samples_tf)
    np.testing.assert_allclose(det.anomaly_score(Y), raw + tf, rtol=1e-13)
    np.testing.assert_array_equal(det.decision_function(Y), det.anomaly_score(Y))
    assert np.all(det.anomaly_score(Y) <= 0)
    # a row alone scores as within a table
    np.testing.assert_array_equal(det.anomaly_score(Y[:1]), det.anomaly_score(Y)[:1])


def test_worked_values_of_the_count_lookup():
    det = ExtendedSPAD(bins=10).fit(table())
    compute = det._ExtendedSPAD__compute_scores
    edges = [np.linspace(0, 10, 11)]
    hist = [np.array([30, 10, 10, 10, 10, 10, 5, 5, 5, 5])]
    np.testing.assert_allclose(compute(np.array([[0.5], [10.0], [11.0], [1.0]]), hist, edges, 100),
                               [np.log(31 / 110), np.log(6 / 110), np.log(1 / 110), np.log(11 / 110)])
    const = ExtendedSPAD()
    n, hist_c, edges_c = const._ExtendedSPAD__train_x(np.full((100, 1), 2.0))
    assert n == 100 and list(hist_c[0]) == [100]
    np.testing.assert_allclose(compute(np.array([[2.0], [2.5], [2.6]]), hist_c, edges_c, 100),
                               [0.0, 0.0, np.log(1 / 101)])


def test_set_params_and_frames():
    det = ExtendedSPAD()
    assert det.set_params(bins=20) is det and det.bins == 20
    det.set_params(n_components=3)
    assert det.pca_model.n_components == 3 and det.bins == 20
    with pytest.raises(ValueError):
        det.set_params(bins=5, no_such=1)
    assert det.bins == 5
    X = table()
    a = ExtendedSPAD().fit(pd.DataFrame(X), y=np.ones(len(X)))
    np.testing.assert_array_equal(a.anomaly_score(pd.DataFrame(X)), ExtendedSPAD().fit(X).anomaly_score(X))


def test_errors():
    with pytest.raises(NotFittedError):
        ExtendedSPAD().anomaly_score(table())
    det = ExtendedSPAD().fit(table())
    with pytest.raises(ValueError):
        det.anomaly_score(np.ones((2, 4)))
    with pytest.raises(ValueError):
        det.anomaly_score(np.array([[np.nan, 1, 1]]))
    with pytest.raises(ValueError):
        ExtendedSPAD(bins="nonsense").fit(table())


def test_pickle():
    X = table()
    det = ExtendedSPAD().fit(X)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(det)).anomaly_score(X), det.anomaly_score(X))
