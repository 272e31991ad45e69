import inspect
import pickle

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.deep_isolation_detector import (
    DeepIsolationForest, ProjectionNetwork)


def table(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    X[:5] += 8
    return X


def test_signature_and_extra_keywords():
    assert list(inspect.signature(DeepIsolationForest).parameters) == [
        "network", "n_ensemble", "n_estimators", "max_samples", "n_jobs", "random_state", "n_processes",
        "batch_size", "device", "verbose", "network_args"]
    det = DeepIsolationForest(hidden=3)
    assert det.network_args == {"hidden": 3} and "hidden" not in det.get_params()


def test_member_network():
    a, b, c = ProjectionNetwork(7), ProjectionNetwork(7), ProjectionNetwork(8)
    X = table(10).astype(np.float32)
    ya = a(X)
    assert ya.dtype == np.float32 and ya.shape == (10, 20) and a.kernel.shape == (4, 20)
    np.testing.assert_array_equal(ya, b(X))
    c(X)
    assert not np.array_equal(a.kernel, c.kernel)
    np.testing.assert_allclose(ya, X @ a.kernel, rtol=1e-5)
    assert abs(float(a.kernel.mean())) < 0.6 and 0.5 < float(a.kernel.std()) < 1.5
    with pytest.raises(ValueError):
        a(np.ones((2, 3)))
    back = pickle.loads(pickle.dumps(a))
    np.testing.assert_array_equal(back(X), ya)


def test_fit_repeats_with_equal_random_state():
    X = table()
    a = DeepIsolationForest(n_ensemble=5).fit(X)
    np.random.seed(123)  # the fit reseeds the global generator itself
    b = DeepIsolationForest(n_ensemble=5).fit(X)
    np.testing.assert_array_equal(a.decision_function(X), b.decision_function(X))
    np.random.seed(42)
    seeds = np.random.randint(0, 100000, size=5)
    assert [f.random_state for f in a.iForest_lst_] == list(seeds)
    assert len(a.net_lst_) == 5 and a.score_lst_ == [] and a.decision_scores_ is None
    assert all(r.dtype == np.float32 and r.shape == (300, 20) for r in a.x_reduced_lst_)
    # scoring the training table reproduces the stored representations
    rep = np.tanh(StandardScaler().fit_transform(a.net_lst_[0](X.astype(np.float32))))
    np.testing.assert_array_equal(rep, a.x_reduced_lst_[0])


def test_scores_and_labels():
    X = table()
    det = DeepIsolationForest(n_ensemble=8, n_estimators=20).fit(X)
    d = det.decision_function(X)
    assert d.dtype == np.float64 and det.score_lst.shape == (8, 300)
    np.testing.assert_allclose(d, det.score_lst.mean(0))
    assert d[:5].mean() < d[5:].mean()
    labels = det.predict(X)
    np.testing.assert_array_equal(labels, np.where(d < 0, -1, 1))
    one = det.decision_function(X[:1])
    np.testing.assert_array_equal(one, det.decision_function(X[7:8] * 3))  # one row standardises to zeros


def test_errors_and_pickle():
    with pytest.raises(NotFittedError):
        DeepIsolationForest().predict(table())
    det = DeepIsolationForest(n_ensemble=0).fit(table())
    with pytest.raises(IndexError):
        det.decision_function(table())
    det = DeepIsolationForest(n_ensemble=3).fit(table())
    with pytest.raises(ValueError):
        det.decision_function(np.ones((3, 5)))
    back = pickle.loads(pickle.dumps(det))
    np.testing.assert_array_equal(back.predict(table()), det.predict(table()))
