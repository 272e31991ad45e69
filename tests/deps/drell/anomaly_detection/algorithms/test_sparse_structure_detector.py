import inspect
import pickle

import networkx as nx
import numpy as np
import pytest
from sklearn.cluster import affinity_propagation
from sklearn.covariance import GraphicalLasso
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.sparse_structure_detector import SparseStructureLearning


def table(n=200, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    return np.column_stack([a, a + 0.3 * rng.normal(size=n), rng.normal(size=n), rng.normal(size=n) - a])


def test_signature_and_type():
    assert list(inspect.signature(SparseStructureLearning).parameters) == [
        "alpha", "assume_centered", "contamination", "enet_tol", "max_iter", "mode", "tol", "apcluster_params"]
    det = SparseStructureLearning()
    assert det._estimator_type == "classifier"
    assert det._apcluster_params == {} and det._apcluster_params is not det._apcluster_params
    with pytest.raises(TypeError):
        det.fit(table(), None)
    with pytest.raises(AttributeError):
        det.precision_
    with pytest.raises(NotFittedError):
        det._check_is_fitted()


def test_fit_structure_and_scores():
    X = table()
    det = SparseStructureLearning(alpha=0.05).fit(X)
    ref = GraphicalLasso(alpha=0.05).fit(X)
    np.testing.assert_array_equal(det.precision_, ref.precision_)
    assert det.precision_ is det.estimator_.precision_
    P = det.precision_
    d = np.sqrt(np.outer(np.diag(P), np.diag(P)))
    R = -P / d
    np.fill_diagonal(R, 1.0)
    np.testing.assert_allclose(det.partial_corrcoef_, R, rtol=1e-15)
    assert np.all(np.diag(det.partial_corrcoef_) == 1.0)
    np.testing.assert_array_equal(det.labels_, affinity_propagation(R)[1])
    G = det.graphical_model_
    assert sorted(G.nodes) == [0, 1, 2, 3]
    for i in range(4):
        for j in range(i):
            assert G.has_edge(i, j) == (P[i, j] != 0)
            if P[i, j] != 0:
                assert G[i][j]["weight"] == R[i, j]
    assert list(det.isolates_) == sorted(nx.isolates(G))
    det._check_is_fitted()
    np.testing.assert_allclose(det.anomaly_score(X), ref.mahalanobis(X))
    m = det.location_
    expected = 0.5 * np.log(2 * np.pi / np.diag(P)) + (0.5 / np.diag(P)) * ((X - m) @ P) ** 2
    np.testing.assert_allclose(det.featurewise_anomaly_score(X), expected, rtol=1e-12)
    np.testing.assert_allclose(det.featurewise_anomaly_score(m[None, :]), [0.5 * np.log(2 * np.pi / np.diag(P))])
    assert det.anomaly_score(m[None, :])[0] == pytest.approx(0)


def test_independent_features_are_isolated():
    X = np.random.default_rng(3).normal(size=(400, 3)) * [1, 2, 3]
    det = SparseStructureLearning(alpha=0.9).fit(X)
    np.testing.assert_array_equal(det.partial_corrcoef_, np.eye(3))
    assert det.graphical_model_.number_of_edges() == 0
    np.testing.assert_array_equal(det.isolates_, [0, 1, 2])


def test_cluster_keywords_and_errors():
    X = table()
    det = SparseStructureLearning(apcluster_params={"damping": 0.9, "random_state": 0}).fit(X)
    assert len(det.labels_) == 4
    with pytest.raises(ValueError):
        SparseStructureLearning(apcluster_params={"return_n_iter": True}).fit(X)
    with pytest.raises(ValueError):
        SparseStructureLearning().fit(X[:, :1])
    contamination = SparseStructureLearning(contamination=0.4).fit(X)
    np.testing.assert_array_equal(contamination.anomaly_score(X), SparseStructureLearning().fit(X).anomaly_score(X))


def test_pickle():
    X = table()
    det = SparseStructureLearning().fit(X)
    back = pickle.loads(pickle.dumps(det))
    np.testing.assert_array_equal(back.featurewise_anomaly_score(X), det.featurewise_anomaly_score(X))
