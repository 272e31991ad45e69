import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from zentra_ts_libs.deps.drell.preprocessing.robust_principal_components import RobustPCA


def table(n=100, m=10, seed=0):
    rng = np.random.default_rng(seed)
    low = rng.normal(size=(n, 3)) @ rng.normal(size=(3, m))
    return low + (rng.random((n, m)) < 0.03) * 8.0


def numpy_pursuit(X, mu, lam, tol, max_iter=1000):
    """The iteration over numpy's SVD and array expressions."""
    def shrink(M, tau):
        return np.sign(M) * np.maximum(np.abs(M) - tau, np.zeros(M.shape))

    S, Y, L = np.zeros(X.shape), np.zeros(X.shape), np.zeros(X.shape)
    mu_inv, err, it = 1 / mu, np.inf, 0
    while err > tol and it < max_iter:
        U, s, V = np.linalg.svd(X - S + mu_inv * Y, full_matrices=False)
        L = U @ (np.diag(shrink(s, mu_inv)) @ V)
        S = shrink(X - L + mu_inv * Y, mu_inv * lam)
        Y = Y + mu * (X - L - S)
        err = np.sum(np.abs(X - L - S) ** 2)
        it += 1
    return L, S, it


class Overriding(RobustPCA):
    """Overrides a step method, so the iteration runs over the instance's methods."""

    def _shrink(self, M, tau):
        return super()._shrink(M, tau)


@pytest.mark.parametrize("shape", [(100, 10), (10, 100), (40, 40), (1100, 12), (9, 800)])
@pytest.mark.parametrize("cls", [RobustPCA, Overriding])
def test_decomposition_matches_the_numpy_iteration(shape, cls):
    X = table(*shape)
    r = cls()
    L = r.transform(X)
    n, m = shape
    mu = n * m / (4 * (n * n + m * m))
    Lr, Sr, iterations = numpy_pursuit(X, mu, 1 / np.sqrt(max(n, m)), 1e-7 * np.sum(X ** 2))
    assert L is r.L and L.shape == shape and r.S.shape == shape
    np.testing.assert_allclose(L, Lr, atol=1e-8 * np.abs(Lr).max())
    np.testing.assert_allclose(r.S, Sr, atol=1e-8 * np.abs(Lr).max())
    if iterations < 1000:
        assert np.sum((X - L - r.S) ** 2) <= 1e-7 * np.sum(X ** 2)


def test_parameters_are_filled_from_the_first_table_only():
    r = RobustPCA()
    assert r.fit(table()) is r and r.mu is None and r.L is None and r.S is None
    r.transform(table())
    assert r.mu == pytest.approx(0.0247525, rel=1e-5) and r.Lambda == pytest.approx(0.1)
    r.transform(table(50, 50))
    assert r.mu == pytest.approx(0.0247525, rel=1e-5) and r.Lambda == pytest.approx(0.1)
    fresh = RobustPCA()
    fresh.transform(table(50, 50))
    assert fresh.mu == pytest.approx(0.125) and fresh.Lambda == pytest.approx(1 / np.sqrt(50))
    assert clone(r).mu == r.mu


@pytest.mark.parametrize("kw", [dict(mu=0), dict(Lambda=0), dict(tolerance=0)])
def test_zero_settings_behave_like_none(kw):
    np.testing.assert_array_equal(RobustPCA(**kw).transform(table()), RobustPCA().transform(table()))


def test_edge_tables_and_iteration_budgets():
    zeros = RobustPCA()
    assert np.all(zeros.transform(np.zeros((6, 4))) == 0) and np.all(zeros.S == 0)
    none_run = RobustPCA(max_iter=0)
    assert np.all(none_run.transform(table()) == 0) and np.all(none_run.S == 0)
    X = table()
    short = RobustPCA(tolerance=-1.0, max_iter=3).transform(X)
    _, _, it = numpy_pursuit(X, 0.0247525, 0.1, -1.0, max_iter=3)
    assert it == 3 and short.shape == X.shape
    with pytest.raises(ValueError, match="at least one row"):
        RobustPCA().transform(np.zeros((0, 3)))


def test_frames_fit_transform_repeatability_and_pickling():
    X = table()
    r = RobustPCA()
    a = r.transform(X)
    b = r.fit_transform(pd.DataFrame(X), y=np.ones(100), extra=1)
    assert isinstance(b, np.ndarray)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(r)).transform(X), a)
    np.testing.assert_array_equal(RobustPCA().transform(X.astype(np.float32)).shape, X.shape)
    # an integer table is read as its float values
    ints = np.rint(X * 10).astype(int)
    np.testing.assert_allclose(RobustPCA().transform(ints), RobustPCA().transform(ints.astype(float)))


@pytest.mark.parametrize("cls", [RobustPCA, Overriding])
@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_tables_are_refused(cls, bad):
    X = table()
    X[0, 0] = bad
    r = cls()
    with pytest.raises(ValueError, match="finite"):
        r.transform(X)
    assert r.L is None and r.S.shape == X.shape
