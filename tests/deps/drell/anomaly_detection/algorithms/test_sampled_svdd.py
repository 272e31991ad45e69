"""SampleSVDD against a literal run of the sampling method, its reproducibility and its checks."""
import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.metrics.pairwise import rbf_kernel
from sklearn.svm import OneClassSVM

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.sampled_svdd import SampleSVDD


def literal_fit(X, nu=0.001, s=2, maxiter=1000, sample_size=10, resample_n=3, stop_tol=1e-6, n_iter=30, seed=7):
    gamma = 0.5 / (s * s)

    def nu_of(n):
        return nu if nu * n > 1 else 1.0 / n

    def radius(clf):
        sv, a = clf.support_vectors_, clf.dual_coef_
        s_ = np.where(a < 1)[1][0]
        c = a.ravel() / a.sum()
        return 1 - rbf_kernel(sv[s_].reshape(1, -1), sv, gamma=clf.gamma) @ c

    def sample(idx, rc=True):
        clf = OneClassSVM(gamma=gamma, nu=nu_of(len(idx))).fit(X[idx])
        out = np.asarray(idx)[clf.support_]
        return (out, radius(clf)) if rc else out

    np.random.seed(seed)
    prev, r_prev = sample(np.random.choice(X.shape[0], sample_size))
    i, streak, converged = 0, 0, False
    while i < maxiter and not converged:
        local = sample(np.random.choice(X.shape[0], sample_size), False)
        for _ in range(resample_n - 1):
            local = np.union1d(sample(np.random.choice(X.shape[0], sample_size), False), local)
        master, r_master = sample(np.union1d(local, prev))
        streak = streak + 1 if abs(r_master - r_prev) <= stop_tol * abs(r_prev) else 0
        if streak >= n_iter:
            converged = True
        else:
            prev, r_prev = master, r_master
        i += 1
    return OneClassSVM(gamma=gamma, nu=nu_of(len(master))).fit(X[master])


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(4)
    return np.vstack([rng.normal(size=(150, 2)), [[30.0, 30.0]]])


@pytest.mark.parametrize("params", [dict(), dict(maxiter=5, resample_n=1, n_iter=2, outlier_fraction=0.05)])
def test_fit_equals_the_literal_sampling_method(table, params):
    lit = {k: v for k, v in params.items() if k != "outlier_fraction"}
    if "outlier_fraction" in params:
        lit["nu"] = params["outlier_fraction"]
    expected = literal_fit(table, **lit)
    np.random.seed(0)
    np.random.random(17)  # earlier draws change nothing: fit seeds the generator
    det = SampleSVDD(seed=7, **params).fit(table)
    np.testing.assert_array_equal(det.clf_.support_vectors_, expected.support_vectors_)
    np.testing.assert_array_equal(det.anomaly_score(table), expected.decision_function(table))
    np.testing.assert_array_equal(det.decision_function(table), det.anomaly_score(table))
    np.testing.assert_array_equal(det.predict(table), np.where(det.anomaly_score(table) > 0, 1, -1))
    frame = SampleSVDD(seed=7, **params).fit(pd.DataFrame(table, columns=["a", "b"]))
    np.testing.assert_array_equal(frame.anomaly_score(table), det.anomaly_score(table))
    mirrored = SampleSVDD(seed=7, kernel_s=-2, **params).fit(table)
    np.testing.assert_array_equal(mirrored.anomaly_score(table), det.anomaly_score(table))


@pytest.mark.parametrize("X,params,error,text", [
    (np.zeros(20), {}, ValueError, "X must be 2d array."),
    (np.zeros((20, 2)), dict(maxiter=-1), ValueError, "maxiter cannot be less than zero."),
    (np.zeros((10, 2)), {}, ValueError, "nobs is less than the sample size."),
    (np.zeros((20, 2)), dict(outlier_fraction=1.5), ValueError, "parameter to SVM has issues. Check value of nu and gamma"),
    (np.zeros((20, 2)), dict(outlier_fraction=-0.1), ValueError, "parameter to SVM has issues. Check value of nu and gamma"),
    (np.zeros((20, 2)), dict(outlier_fraction=np.nan), ValueError, "parameter to SVM has issues. Check value of nu and gamma"),
    (np.zeros((20, 2)), dict(kernel_s=0), ZeroDivisionError, None),
    (np.zeros((20, 2)), dict(maxiter=0), ValueError, "maxiter must be at least 1"),
])
def test_bad_inputs_are_refused_before_any_draw(X, params, error, text):
    np.random.seed(1)
    state = np.random.get_state()[1].copy()
    with pytest.raises(error) as info:
        SampleSVDD(**params).fit(X)
    if text:
        assert str(info.value).startswith(text)
    np.testing.assert_array_equal(np.random.get_state()[1], state)


def test_radius_centre_and_unfitted_scoring(table):
    det = SampleSVDD().fit(table)
    clf = det.clf_
    r0, c0 = det._compute_radius_center(clf, 0)
    r1, c1 = det._compute_radius_center(clf)
    np.testing.assert_array_equal(c0, c1)
    sv, a = clf.support_vectors_, clf.dual_coef_
    c = a.ravel() / a.sum()
    K, s = rbf_kernel(sv, sv, gamma=clf.gamma), np.where(a < 1)[1][0]
    assert r0 == pytest.approx(1 - 2 * (K[s] @ c) + c @ (K @ c)) and r1.shape == (1,)
    with pytest.raises(Exception, match=r"^wrong method value$"):
        det._compute_radius_center(clf, 2)
    with pytest.raises(NotFittedError):
        SampleSVDD().predict(table)
    assert SampleSVDD.__doc__ == "Sample SVDD : Extension to One Class SVM to build Support Vector Data Description"
