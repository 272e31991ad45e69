import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.covariance import EmpiricalCovariance, empirical_covariance, shrunk_covariance

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms import pgscps_solver as ps
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver import (
    GraphPgscps, cg, homotopy_wrapper, l0_projection, line_search, objective, objective_g, orthant_method)


def table(n=200, p=6, seed=0):
    rng = np.random.RandomState(seed)
    A = rng.normal(size=(p, p)) * 0.3 + np.eye(p)
    return rng.normal(size=(n, p)) @ A


def off_nonzero(M):
    return int(np.count_nonzero(M - np.diag(np.diag(M))))


def test_signatures_and_bases():
    assert str(inspect.signature(line_search)) == (
        "(emp_cov, X, D, q, f, sparsity, reg=0, eta=0.1, alpha_min=1e-08, gamma=0.5)")
    assert str(inspect.signature(orthant_method)) == (
        "(X0, emp_cov, sparsity, eta=0.001, gamma=0.5, alpha_min=0.0001, eps_outer=0.0001, eps_cg=0.0001, "
        "outer_maxiter=30, cg_maxiter=None, reg=0)")
    assert str(inspect.signature(cg)) == "(support, invX, grad, reg=0, K=10, eps_r=0.0001)"
    assert str(inspect.signature(homotopy_wrapper)) == (
        "(S, sparsity, reg=0, num_runs=5, eps_weak=0.0001, eps_strong=0.0001)")
    assert GraphPgscps.__bases__ == (EmpiricalCovariance,)
    assert GraphPgscps().get_params() == dict(sparsity=10, eta=0.001, gamma=0.5, alpha_min=1e-4, eps_outer=1e-4,
                                              eps_cg=1e-4, outer_maxiter=100, cg_maxiter=None, reg=0)


def test_objective_and_gradient():
    I = np.eye(4)
    assert objective(I, I) == pytest.approx(4)
    assert objective(I, I, reg=2) == pytest.approx(8)
    assert objective(I, np.diag([1.0, -1.0, 1.0, 1.0])) == np.inf
    S = np.full((4, 4), 0.2) + I
    grad, invX = objective_g(S, I, reg=0.5)
    np.testing.assert_allclose(invX, I)
    np.testing.assert_allclose(grad, S - I + 0.5 * I)
    X = np.array([[2.0, 0.3 + 1e-9], [0.3, 1.0]])
    _, invX = objective_g(np.eye(2), X)
    assert (invX == invX.T).all()


def test_l0_projection_cases():
    X = np.array([[1.0, 5.0, -2.0], [5.0, 2.0, 3.0], [-2.0, 3.0, 4.0]])
    A, s = l0_projection(X, 0)
    np.testing.assert_array_equal(A, np.diag([1.0, 2.0, 4.0]))
    assert len(s) == 0
    A, s = l0_projection(X, 4)
    np.testing.assert_array_equal(A, [[1, 5, 0], [5, 2, 3], [0, 3, 4]])
    assert list(s) == [5, 7, 1, 3]  # increasing magnitude, ties by flat index
    A, s = l0_projection(X, 5)
    assert off_nonzero(A) == 5 and A[2, 0] == -2.0 and A[0, 2] == 0.0  # the later flat index wins a tie
    assert len(l0_projection(X, 4.5)[1]) == 5
    A, s = l0_projection(X, 9)
    np.testing.assert_array_equal(A, X)
    assert sorted(s) == list(range(9))


def test_line_search_cases():
    S = np.eye(2)
    X = np.eye(2)
    f = objective(S, X)
    Xn, fn, alpha, sup = line_search(S, X, np.zeros((2, 2)), 0.0, f, 2)
    assert alpha <= 1e-8 and fn == f
    S = np.array([[2.0, 0.0], [0.0, 2.0]])
    f = objective(S, X)
    Xn, fn, alpha, sup = line_search(S, X, -0.25 * np.eye(2), -0.1, f, 2)
    assert alpha == 1.0
    np.testing.assert_allclose(Xn, 0.75 * np.eye(2))
    # the full step leaves the positive-definite cone with a positive determinant
    D = np.diag([-3.0, -3.0])
    Xn, fn, alpha, sup = line_search(S, X, D, -1.0, f, 2, eta=0.0)
    assert alpha == 0.5 or alpha < 1
    Xn, fn, alpha, _ = line_search(np.eye(2), X, np.zeros((2, 2)), 0.0, objective(np.eye(2), X), 2,
                                   alpha_min=0.3)
    assert alpha == 0.25
    with pytest.raises(ValueError, match="alpha_min"):
        line_search(S, X, D, -1.0, f, 2, alpha_min=1.0)


def test_cg_example_and_edges():
    I = np.eye(2)
    grad = np.array([[0.0, -1.0], [-1.0, 0.0]])
    D, q = cg([1, 2], I, grad)
    np.testing.assert_allclose(D, [[0, 1], [1, 0]])
    assert q == pytest.approx(-1.0)
    D2, q2 = cg(np.array([1, 2]), I, grad)
    np.testing.assert_array_equal(D, D2)
    D, q = cg([], I, grad)
    assert not D.any() and q == 0
    D, q = cg([0, 3], I, np.array([[5.0, 0.0], [0.0, 7.0]]))
    assert not D.any() and q == 0
    rng = np.random.RandomState(0)
    A = rng.normal(size=(5, 5))
    invX = A @ A.T + 5 * np.eye(5)
    g = rng.normal(size=(5, 5))
    g = g + g.T
    sup = [0, 1, 5, 7, 13, 24]
    D, _ = cg(sup, invX, g, reg=0.3, K=100, eps_r=-np.inf)
    mask = np.zeros(25, bool)
    mask[sup] = True
    assert not D.ravel()[~mask].any()
    H = (invX @ D @ invX + 0.3 * D).ravel()[mask]
    np.testing.assert_allclose(H, -g.ravel()[mask], atol=1e-8)


def test_orthant_budget_and_correction(capsys):
    S = empirical_covariance(table(p=5))
    X, f = orthant_method(np.eye(5), S, 10)
    assert off_nonzero(X) <= 8 and (X == X.T).all()
    assert capsys.readouterr().out == ""
    X0 = np.eye(5) - 2 * (np.ones((5, 5)) - np.eye(5))
    orthant_method(X0, S, 100, outer_maxiter=1)
    assert capsys.readouterr().out == "Correcting spectrum.\n"
    a = orthant_method(np.eye(5), S, 12, cg_maxiter=3)
    b = orthant_method(np.eye(5), S, 12)
    np.testing.assert_array_equal(a[0], b[0])


def test_homotopy_and_fit():
    X = table(p=6)
    S = empirical_covariance(X)
    P, f = homotopy_wrapper(S, 10, reg=0.1)
    assert off_nonzero(P) <= 8 + 2
    with pytest.raises(ValueError, match="num_runs"):
        homotopy_wrapper(S, 10, num_runs=-1)
    est = GraphPgscps(sparsity=1, reg=0.1)
    assert est.fit(X) is est and est.store_precision is True
    np.testing.assert_array_equal(est.precision_, homotopy_wrapper(S, 1, reg=0.1)[0])
    np.testing.assert_allclose(est.covariance_ @ est.precision_, np.eye(6), atol=1e-10)
    np.testing.assert_allclose(est.location_, X.mean(axis=0))
    assert est.mahalanobis(X).shape == (200,)
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.precision_, est.precision_)
    c = clone(est).set_params(outer_maxiter=1, eta=0.5).fit(X)
    np.testing.assert_array_equal(c.precision_, est.precision_)
    with pytest.raises(TypeError):
        GraphPgscps().fit(X, None)


def test_dense_budget_recovers_inverse():
    S = empirical_covariance(table(p=4))
    X, f = orthant_method(np.eye(4), S, 16, outer_maxiter=300, eps_outer=1e-10)
    np.testing.assert_allclose(X, np.linalg.inv(S), atol=1e-2)
    assert f == pytest.approx(objective(S, np.linalg.inv(S)), abs=1e-5)


def test_shrinkage_retry(monkeypatch):
    X = table(p=4)
    S = empirical_covariance(X)
    real = ps.homotopy_wrapper
    seen = []

    def first_fails(cov, **kw):
        seen.append(cov)
        if len(seen) == 1:
            raise FloatingPointError("overflow")
        return real(cov, **kw)

    monkeypatch.setattr(ps, "homotopy_wrapper", first_fails)
    est = GraphPgscps(sparsity=12).fit(X)
    assert len(seen) == 2
    np.testing.assert_allclose(seen[1], shrunk_covariance(S, shrinkage=0.1))
    np.testing.assert_array_equal(est.precision_, real(seen[1], sparsity=12, reg=0)[0])

    def always(cov, **kw):
        seen.append(cov)
        raise FloatingPointError("overflow")

    seen.clear()
    monkeypatch.setattr(ps, "homotopy_wrapper", always)
    with pytest.raises(FloatingPointError):
        GraphPgscps().fit(X)
    assert len(seen) == 11
