import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning

from zentra_ts_libs.deps.drell.preprocessing.robust_graphical_lasso import RobustGGM

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")


def numpy_solver(M, pho, lam, max_iteration=1000, epsilon=1e-7):
    """The ADMM written with numpy's eigh and numpy.matrix, update by update."""
    M = np.matrix(M)

    def soft(data, value):
        data = np.asarray(data)
        magnitude = np.abs(data)
        with np.errstate(divide="ignore", invalid="ignore"):
            t = 1 - value / magnitude
        np.clip(t, 0, None, out=t)
        return data * t

    def solve_theta(decomp, mu):
        w, Q = np.linalg.eigh(decomp)
        d = w + np.sqrt(w ** 2 + 4 * mu)
        return np.matrix((1.0 / (2 * mu)) * Q @ np.diag(d) @ Q.T)

    def project(A):
        w, Q = np.linalg.eigh(A)
        return np.matrix(Q @ np.diag(np.maximum(w, 0)) @ Q.T)

    U1 = U2 = Z = theta = theta_temp = L = M * 0.0
    S = M - L
    mu, it, c1, c2 = 0.2, 0, None, None
    while True:
        it += 1
        if it > max_iteration:
            break
        S = np.matrix(soft((M - L) + (1.0 / mu) * U2, lam / mu))
        L = project((M - S) + (1.0 / mu) * (U2 - theta))
        U2 = U2 + mu * ((M - L) - S)
        theta = solve_theta(mu * (Z - U1) - L, mu)
        Z = np.matrix(soft(theta + U1, pho / mu))
        U1 = (U1 + theta) - Z
        if it >= 2:
            c1 = np.linalg.norm(theta - theta_temp) ** 2 / np.linalg.norm(theta_temp) ** 2
            c2 = np.linalg.norm((M - L) - S) ** 2 / np.linalg.norm(M) ** 2
            if c1 < epsilon and c2 < epsilon:
                break
        mu *= 1.2
        theta_temp = theta.copy()
    return theta, S, L, it, c1, c2


def covariance(p, seed=0, outliers=True):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(4 * p, p)) @ rng.normal(size=(p, p))
    C = np.cov(data, rowvar=False)
    if outliers:
        C[0, p - 1] = C[p - 1, 0] = C[0, p - 1] + 5.0
    return C


@pytest.mark.parametrize("p, pho, lam", [(4, 0.1, 0.5), (8, 0.05, 0.2), (12, 0.3, 1.0)])
def test_solver_follows_the_updates(p, pho, lam):
    M = covariance(p, seed=p)
    est = RobustGGM(pho=pho, lambda_=lam)
    theta, S, L, it, c1, c2 = est._Robust_glasso_S_first(M, pho, lam)
    ref = numpy_solver(M, pho, lam)
    assert it == ref[3] and 2 <= it <= 1000
    for got, want in zip((theta, S, L), ref[:3]):
        assert type(got) is np.matrix and got.shape == (p, p)
        np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-10 * np.abs(want).max())
    assert c1 == pytest.approx(ref[4], rel=1e-6, abs=1e-14) and c2 == pytest.approx(ref[5], rel=1e-6, abs=1e-14)
    assert c1 < 1e-7 and c2 < 1e-7
    out = est.transform(M)
    assert type(out) is np.matrix
    np.testing.assert_array_equal(out, L)
    np.testing.assert_allclose(out, out.T, atol=1e-10)
    assert np.linalg.eigvalsh((out + out.T) / 2).min() > -1e-9


def test_transform_forms_agree_and_nothing_is_stored():
    M = covariance(5)
    est = RobustGGM(pho=0.1, lambda_=0.3, maxIteration=200, epsilon=1e-9)
    before = dict(vars(est))
    a = est.transform(M)
    b = est.transform(pd.DataFrame(M, columns=list("abcde")))
    c = est.fit(M).transform(M)
    d = est.fit_transform(M, None, anything=1)
    for other in (b, c, d):
        assert type(other) is np.matrix
        np.testing.assert_array_equal(a, other)
    assert vars(est) == before
    assert clone(est).get_params() == {"pho": 0.1, "lambda_": 0.3, "maxIteration": 200, "epsilon": 1e-9}


def test_counter_rules():
    M = covariance(5)
    est = RobustGGM(pho=0.1, lambda_=0.3)
    # a tolerance every measure meets still runs two iterations
    assert est._Robust_glasso_S_first(M, 0.1, 0.3, 1000, 1e300)[3] == 2
    converged = est._Robust_glasso_S_first(M, 0.1, 0.3)[3]
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        est._Robust_glasso_S_first(M, 0.1, 0.3, converged)  # converging in the last allowed iteration: no warning
    with pytest.warns(ConvergenceWarning, match="within 3 iterations"):
        res = est._Robust_glasso_S_first(M, 0.1, 0.3, 3, 0.0)
    assert res[3] == 4
    ref = numpy_solver(M, 0.1, 0.3, 3, 0.0)
    np.testing.assert_allclose(res[2], ref[2], rtol=1e-8, atol=1e-12)
    # one iteration: L and S are the iterates of iteration 1, the measures were never taken
    with pytest.warns(ConvergenceWarning):
        one = est._Robust_glasso_S_first(M, 0.1, 0.3, 1)
    assert one[3] == 2 and one[4] is None and one[5] is None
    np.testing.assert_allclose(one[2], numpy_solver(M, 0.1, 0.3, 1)[2], rtol=1e-8, atol=1e-12)


def test_degenerate_inputs_stay_finite():
    # an exact zero under lambda_ 0 stays 0 in S (no NaN), and the result equals the thresholding's limit
    M = covariance(4)
    M[1, 2] = M[2, 1] = 0.0
    theta, S, L, it, _, _ = RobustGGM(0.1, 0.0)._Robust_glasso_S_first(M, 0.1, 0.0, 50)
    assert np.isfinite(S).all() and np.isfinite(L).all()
    # an all-zero matrix converges (its residual is measured absolutely) to L = 0
    Z = np.zeros((3, 3))
    theta, S, L, it, c1, c2 = RobustGGM(0.2, 0.2)._Robust_glasso_S_first(Z, 0.2, 0.2)
    assert it < 1000 and c2 == 0.0
    np.testing.assert_array_equal(np.asarray(L), np.zeros((3, 3)))
    assert np.isfinite(theta).all() and np.count_nonzero(theta - np.diag(np.diag(theta))) == 0


def test_penalty_overflow_is_an_error():
    M = covariance(3)
    with pytest.raises(FloatingPointError, match="non-finite"):
        RobustGGM(0.1, 0.3)._Robust_glasso_S_first(M, 0.1, 0.3, 5000, 0.0)


@pytest.mark.parametrize("kwargs, X, error, text", [
    ({}, np.ones((3, 4)), ValueError, "square"),
    ({}, np.ones(3), ValueError, "square"),
    ({}, [[1.0, 0.0], [0.0, 1.0]], TypeError, "numpy array or a data frame"),
    ({}, np.array([[1.0, np.nan], [np.nan, 1.0]]), ValueError, "NaN or infinite"),
    ({"lambda_": -0.1}, np.eye(2), ValueError, "lambda_ must be finite and non-negative"),
    ({"pho": float("nan")}, np.eye(2), ValueError, "pho must be finite"),
    ({"pho": "a"}, np.eye(2), TypeError, "pho must be a real number"),
    ({"maxIteration": 0}, np.eye(2), ValueError, "maxIteration must be at least 1"),
    ({"maxIteration": 2.5}, np.eye(2), TypeError, "maxIteration must be an integer"),
    ({"epsilon": -1.0}, np.eye(2), ValueError, "epsilon"),
])
def test_bad_input_is_refused(kwargs, X, error, text):
    params = dict(pho=0.1, lambda_=0.1) | kwargs
    with pytest.raises(error, match=text):
        RobustGGM(**params).transform(X)


@pytest.mark.parametrize("data, value, substitute, want", [
    ([-3.0, -1.0, 0.0, 0.5, 2.0], 1.0, 0, [-2.0, 0.0, 0.0, 0.0, 1.0]),
    ([0.0, 2.0], 0.0, 0, [np.nan, 2.0]),
    ([-3.0, -1.0, 0.5, 2.0], 1.0, 7, [-2.0, 0.0, 7.0, 1.0]),   # exactly at the threshold stays 0
    ([[1.0, 4.0], [-4.0, 0.2]], [[0.5], [3.0]], 0, [[0.5, 3.5], [-1.0, 0.0]]),  # broadcasting threshold
])
def test_soft_threshold(data, value, substitute, want):
    got = RobustGGM(0.1, 0.1)._soft_threshold(np.array(data), np.asarray(value), substitute)
    assert type(got) is np.ndarray
    np.testing.assert_array_equal(got, np.array(want))


def test_eigen_steps():
    est = RobustGGM(0.1, 0.1)
    rng = np.random.default_rng(3)
    B = rng.normal(size=(5, 5))
    A = B + B.T
    P = est._projectSPD(A)
    w, Q = np.linalg.eigh(A)
    assert type(P) is np.matrix
    np.testing.assert_allclose(P, Q @ np.diag(np.maximum(w, 0)) @ Q.T, atol=1e-12)
    # only the lower triangle is read
    lower = np.tril(B) + np.tril(B, -1).T
    np.testing.assert_allclose(est._projectSPD(B), est._projectSPD(lower), atol=1e-14)
    R = est._solve_theta(A, 0.7)
    assert type(R) is np.matrix
    np.testing.assert_allclose(0.7 * R - np.linalg.inv(R), A, atol=1e-10)
    theta, M, S, U = (rng.normal(size=(3, 3)) for _ in range(4))
    np.testing.assert_allclose(est._solve_L(theta, M, S, 0.5, U), (M - S) + 2.0 * (U - theta))
