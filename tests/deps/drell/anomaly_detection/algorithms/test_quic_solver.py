import inspect
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.covariance import EmpiricalCovariance, empirical_covariance, shrunk_covariance
from sklearn.exceptions import ConvergenceWarning

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms import quic_solver as qs
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import (
    GraphQUIC, _objective, approximate_newton_direction, armijo_step, graph_quic, soft_threshold)


def table(n=200, p=5, seed=0):
    rng = np.random.RandomState(seed)
    A = rng.normal(size=(p, p)) * 0.3 + np.eye(p)
    return rng.normal(size=(n, p)) @ A


def test_signatures():
    assert str(inspect.signature(armijo_step)) == (
        "(emp_cov, X, W, D, current_cost, regularize_param, beta=0.5, sigma=0.499)")
    assert str(inspect.signature(graph_quic)) == (
        "(emp_cov, cov_init=None, regularize_param=0.1, beta=0.5, sigma=0.5, tol=1e-12, inner_tol=1e-05, "
        "max_iter=50, max_Newton_iter=100, verbose=False)")
    assert str(inspect.signature(_objective)) == "(emp_cov, precision, L=None, regularize_param=0.5)"
    assert str(inspect.signature(approximate_newton_direction)) == (
        "(X, W, emp_cov, max_newton_iter, regularize_param, inner_tolerance)")
    assert list(inspect.signature(GraphQUIC).parameters) == [
        "regularize_param", "beta", "sigma", "tol", "inner_tol", "max_iter", "max_Newton_iter", "verbose",
        "assume_centered"]
    assert GraphQUIC.__bases__ == (EmpiricalCovariance,)


@pytest.mark.parametrize("z,r,expected", [(3.0, 1.0, 2.0), (-3.0, 1.0, -2.0), (0.5, 1.0, 0.0), (0.7, 0.0, 0.7)])
def test_soft_threshold_scalars(z, r, expected):
    out = soft_threshold(z, r)
    assert isinstance(out, float) and out == expected


def test_soft_threshold_arrays():
    np.testing.assert_array_equal(soft_threshold(np.array([3.0, -3.0, 0.5]), 1.0), [2.0, -2.0, 0.0])


@pytest.mark.parametrize("p", [1, 3])
def test_objective_identity(p):
    I = np.eye(p)
    assert _objective(I, I, None, 0.1) == pytest.approx(1.1 * p)
    assert _objective(I, I) == pytest.approx(1.5 * p)
    assert _objective(I, I, I, 0.1) == pytest.approx(1.1 * p)
    assert _objective(I, np.diag([1.0, -1.0, 1.0])[:p, :p] if p == 3 else -I, None, 0.1) == np.inf


def test_armijo_second_trial(capsys):
    p = 3
    I = np.eye(p)
    X, W, L, cost = armijo_step(I, I, I, -0.1 * I, 1.1 * p, 0.1)
    np.testing.assert_allclose(X, 0.95 * I)
    np.testing.assert_allclose(W, I / 0.95)
    np.testing.assert_allclose(L, np.sqrt(0.95) * I)
    assert cost / p == pytest.approx(1.0962933, abs=1e-7)
    assert capsys.readouterr().out == ""


def test_armijo_failed_factorisations(capsys):
    p = 2
    I = np.eye(p)
    X, W, L, cost = armijo_step(I, I, I, -2 * I, 1.1 * p, 0.1)
    np.testing.assert_allclose(X, 0.875 * I)
    assert cost / p == pytest.approx(1.0960314, abs=1e-7)
    np.testing.assert_allclose(W @ X, I, atol=1e-12)
    np.testing.assert_allclose(L @ L.T, X)
    assert capsys.readouterr().out == "error: Matrix is not positive definite\n" * 2


def test_armijo_zero_direction_and_non_finite():
    S = np.array([[1.0, 0.3], [0.3, 2.0]])
    X = np.linalg.inv(S)
    cost = _objective(S, X, None, 0.1)
    newX, _, _, newc = armijo_step(S, X, S, np.zeros((2, 2)), cost, 0.1)
    np.testing.assert_array_equal(newX, X)
    assert newc == pytest.approx(cost)
    with pytest.raises(FloatingPointError):
        armijo_step(S, X, S, np.full((2, 2), np.nan), cost, 0.1)
    with pytest.raises(FloatingPointError):
        armijo_step(S, X, S, -0.1 * X, np.nan, 0.1)


def test_armijo_step_matches_numpy_on_a_symmetric_problem():
    # symmetric S, W and D, as the solver's own: the trial points, factors, covariance and cost are
    # numpy's to rounding (the factorisations run on the LAPACK numpy uses)
    rng = np.random.default_rng(3)
    p, lam, beta, sigma = 70, 0.1, 0.5, 0.499
    A = rng.normal(size=(p, p))
    X = A @ A.T / p + np.eye(p)
    X = (X + X.T) / 2
    S = np.cov(rng.normal(size=(5 * p, p)).T)
    S = (S + S.T) / 2
    W = np.linalg.inv(X)
    W = (W + W.T) / 2
    B = rng.normal(size=(p, p))
    D = -0.4 * (B + B.T) / np.sqrt(p) - 0.3 * np.eye(p)
    cost = _objective(S, X, None, lam)
    newX, newW, L, newc = armijo_step(S, X, W, D, cost, lam, beta, sigma)

    def f(M):
        return np.sum(S * M) - np.linalg.slogdet(M)[1] + lam * np.abs(M).sum()

    delta = np.sum((S - W) * D.T) + lam * np.abs(X + D).sum() - lam * np.abs(X).sum()
    alpha = 1.0
    while True:
        trial = X + alpha * D
        if np.all(np.linalg.eigvalsh(trial) > 0) and f(trial) <= cost + alpha * sigma * delta:
            break
        alpha *= beta
    assert alpha < 1.0                                  # the search backtracked
    np.testing.assert_allclose(newX, X + alpha * D, rtol=1e-15, atol=1e-15)
    np.testing.assert_allclose(L, np.linalg.cholesky(newX), rtol=0, atol=1e-12)
    np.testing.assert_allclose(newW, np.linalg.inv(newX), rtol=1e-10, atol=1e-12)
    np.testing.assert_array_equal(newW, newW.T)
    assert newc == pytest.approx(f(newX), rel=1e-12)


def test_newton_direction_examples():
    I = np.eye(3)
    assert not approximate_newton_direction(I, I, I, 0, 0.1, 1e-5).any()
    np.testing.assert_allclose(approximate_newton_direction(I, I, I, 4, 0.1, 1e-5), -0.1 * I)
    S = np.array([[1, 0.5], [0.5, 1]])
    for sweeps in (1, 5):
        np.testing.assert_allclose(approximate_newton_direction(np.eye(2), np.eye(2), S, sweeps, 0.1, 1e-5),
                                   [[-0.1, -0.4], [-0.4, -0.1]])
    X = np.array([[2.0, 1.0], [1.0, 2.0]])
    W = np.linalg.inv(X)
    S = np.array([[1, 0.2], [0.2, 1]])
    np.testing.assert_allclose(approximate_newton_direction(X, W, S, 1, 0.1, 1e-5),
                               [[-0.975, -1.17], [-1.17, -1.90125]], atol=1e-12)
    np.testing.assert_allclose(approximate_newton_direction(X, W, S, 50, 0.1, 1e-5),
                               [[-2.9, -3.1], [-3.1, -2.9]], atol=1e-10)


def test_newton_direction_free_set_boundary():
    # |S - W| off the diagonal is exactly the penalty: free only with a positive inner tolerance
    S = np.array([[1.0, 0.25], [0.25, 1.0]])
    D0 = approximate_newton_direction(np.eye(2), np.eye(2), S, 1, 0.25, 0.0)
    D1 = approximate_newton_direction(np.eye(2), np.eye(2), S, 1, 0.25, 1e-5)
    assert D0[0, 1] == 0.0
    np.testing.assert_allclose(D1, D1.T)


def test_graph_quic_unpenalised_and_limits():
    S = empirical_covariance(table())
    P, C, cost, it = graph_quic(S, regularize_param=0)
    assert C is S and it == 0
    np.testing.assert_allclose(P, np.linalg.inv(S))
    assert cost == pytest.approx(5 - np.linalg.slogdet(P)[1])
    with pytest.warns(ConvergenceWarning):
        _, _, costs, it = graph_quic(S, max_iter=1)
    assert it == 0 and len(costs) == 2
    with pytest.warns(ConvergenceWarning):
        _, _, costs, it = graph_quic(S, max_iter=3, tol=0.0)
    assert it == 2 and len(costs) == 4
    with pytest.raises(ValueError, match="max_iter must be at least 1"):
        graph_quic(S, max_iter=0)
    with pytest.raises(np.linalg.LinAlgError):
        graph_quic(np.zeros((2, 2)))


def test_graph_quic_verbose_lines(capsys):
    S = empirical_covariance(table())
    _, _, costs, it = graph_quic(S, tol=1e-5, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == it + 1 == len(costs) - 1
    assert lines[0] == "[graph_quic] Iteration   0, cost % 3.2e, difference %.3e" % (costs[1], costs[1] - costs[0])


def test_graph_quic_start_point():
    S = empirical_covariance(table())
    init = np.full((5, 5), 0.1) + np.eye(5)
    for given, base in ((None, S), (init, init)):
        W0 = 0.95 * base
        np.fill_diagonal(W0, np.diag(S))
        with pytest.warns(ConvergenceWarning):
            costs = graph_quic(S, cov_init=given, max_iter=1)[2]
        assert costs[0] == pytest.approx(_objective(S, np.linalg.inv(W0), None, 0.1), rel=1e-12)


def spec_first_iteration(S, W, lam=0.1, sweeps=100, inner_tol=1e-5, beta=0.5, sigma=0.5):
    # one outer iteration as written: the general inverse of the start gives the first cost; an
    # asymmetric one is then replaced by its symmetric part and that part's inverse; then the
    # cyclic coordinate descent over the free set on U = D W and the backtracking step on
    # numpy's Cholesky factor
    X = X0 = np.linalg.inv(W)
    cost0 = current = np.sum(X * S.T) - np.linalg.slogdet(X)[1] + lam * np.abs(X).sum()
    if (X != X.T).any():
        X = 0.5 * (X + X.T)
        W = np.linalg.inv(X)
        current = np.sum(X * S.T) - np.linalg.slogdet(X)[1] + lam * np.abs(X).sum()
    p = S.shape[0]
    D, U = np.zeros((p, p)), np.zeros((p, p))
    free = (np.abs(S - W) > lam - inner_tol) | (X != 0)
    for _ in range(sweeps):
        for i in range(p):
            for j in range(i, p):
                if not free[i, j]:
                    continue
                a = W[i, j] ** 2 + (W[i, i] * W[j, j] if i != j else 0.0)
                b = S[i, j] - W[i, j] + W[:, i] @ U[:, j]
                c = X[i, j] + D[i, j]
                mu = -c + soft_threshold(c - b / a, lam / a)
                D[i, j] += mu
                U[i] += mu * W[j]
                if i != j:
                    D[j, i] += mu
                    U[j] += mu * W[i]
    delta = np.sum((S - W) * D.T) + lam * np.abs(X + D).sum() - lam * np.abs(X).sum()
    alpha = 1.0
    while True:
        trial = X + alpha * D
        try:
            L = np.linalg.cholesky(trial)                  # reads the lower triangle
        except np.linalg.LinAlgError:                      # not positive definite: rejected
            alpha *= beta
            continue
        cost = np.sum(trial * S.T) - 2 * np.log(np.diag(L)).sum() + lam * np.abs(trial).sum()
        if cost <= current + alpha * sigma * delta:
            Linv = np.linalg.inv(L)
            return X0, trial, Linv.T @ Linv, [cost0, cost]
        alpha *= beta


def penalised_cost(S, P, lam=0.1):
    return np.sum(S * P) - np.linalg.slogdet(P)[1] + lam * np.abs(P).sum()


@pytest.mark.parametrize("X, first", [
    (table(), 8.625657),                                  # a symmetrised inverse would give 8.626283
    (np.random.RandomState(3).rand(200, 5), 6.0974146),  # the start's inverse asymmetric by 8.5
])
def test_graph_quic_asymmetric_start(X, first):
    # an asymmetric start covariance is inverted as it is for the first cost (the objective of
    # inv(W0)); the loop goes on from that inverse's symmetric part, so the result is symmetric
    # and is the optimum that the solve without a start reaches (an iterate that kept the
    # start's antisymmetric part ended at a cost of 1.672 against -3.560 on the second table)
    from sklearn.covariance import graphical_lasso
    S = empirical_covariance(X)
    init = S + 0.02 * np.random.RandomState(9).randn(5, 5)
    W0 = 0.95 * init
    np.fill_diagonal(W0, np.diag(S))
    X0, X1, W1, costs = spec_first_iteration(S, W0)
    assert np.abs(X0 - X0.T).max() > 1e-4
    assert costs[0] == pytest.approx(first, abs=1e-6)
    assert costs[0] == pytest.approx(_objective(S, X0, None, 0.1), rel=1e-12)
    with pytest.warns(ConvergenceWarning):
        P, C, got, it = graph_quic(S, cov_init=init, max_iter=1)
    assert it == 0
    np.testing.assert_allclose(got, costs, rtol=1e-12)
    np.testing.assert_allclose(P, X1, rtol=1e-10, atol=1e-12)
    np.testing.assert_array_equal(P, P.T)
    np.testing.assert_allclose(C, W1, rtol=1e-10, atol=1e-12)
    # to the optimum, the one without a start and graphical_lasso's (given S + lam I, since it
    # leaves the diagonal unpenalised)
    P, C, got, it = graph_quic(S, cov_init=init)
    assert got[0] == pytest.approx(costs[0], rel=1e-12)
    np.testing.assert_array_equal(P, P.T)
    np.testing.assert_allclose(P @ C, np.eye(5), atol=1e-10)
    plain = graph_quic(S)[0]
    peer = graphical_lasso(S + 0.1 * np.eye(5), alpha=0.1, tol=1e-12, enet_tol=1e-12, max_iter=1000)[1]
    assert penalised_cost(S, P) == pytest.approx(penalised_cost(S, plain), rel=1e-9)
    assert penalised_cost(S, P) == pytest.approx(penalised_cost(S, peer), rel=1e-8)
    assert got[-1] == pytest.approx(penalised_cost(S, P), rel=1e-10)
    np.testing.assert_allclose(P, plain, rtol=1e-5, atol=1e-6)


def convergence_warnings(record):
    return [str(w.message) for w in record if issubclass(w.category, ConvergenceWarning)]


@pytest.mark.parametrize("kw, warns", [
    (dict(tol=1e-5, max_iter=3), True),    # the test is met at the fourth iteration
    (dict(tol=1e-5, max_iter=4), False),   # ... which is the last one allowed: no warning
    (dict(tol=1e-5), False),
    (dict(tol=0.0, max_iter=2), True),     # a test that can never be met
    (dict(tol=1e-5, max_iter=2, max_Newton_iter=1), True),
    (dict(regularize_param=0, max_iter=1), False),  # the closed form runs no loop
])
def test_graph_quic_warns_when_stopped_unconverged(kw, warns):
    S = empirical_covariance(table())
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        _, _, costs, it = graph_quic(S, **kw)
    got = convergence_warnings(record)
    if not warns:
        assert got == []
        return
    assert len(got) == 1
    max_iter = kw["max_iter"]
    assert it == max_iter - 1 and len(costs) == max_iter + 1
    change = abs(costs[-1] - costs[-2]) / abs(costs[-1])
    # the warning names the last iteration as n_iter does (its zero-based index), with max_iter
    assert got[0] == (
        "graph_quic: did not converge by its last iteration, n_iter=%d (iterations are counted from 0: all "
        "max_iter=%d ran), with Newton directions of max_Newton_iter=%d coordinate-descent sweeps: the last "
        "relative cost change |cost change| / |cost| is %.3e, not below tol=%r. The result is the last step's; "
        "a larger max_Newton_iter (or max_iter) may bring it closer to the optimum."
        % (it, max_iter, kw.get("max_Newton_iter", 100), change, kw["tol"]))


def test_fit_warns_once_per_solve():
    # the wide table, small: 5 rows of 20 columns stopped after 3 iterations
    X = np.random.RandomState(0).rand(5, 20)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        est = GraphQUIC(max_iter=3).fit(X)
    got = convergence_warnings(record)
    assert len(got) == 1 and "max_iter=3 " in got[0] and "max_Newton_iter=100 " in got[0]
    assert est.n_iter_ == 2 and len(est.costs) == 4
    assert "n_iter=%d " % est.n_iter_ in got[0] and "n_iter=3" not in got[0]
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        GraphQUIC().fit(X)
    assert convergence_warnings(record) == []
    # a retried fit warns for the solve that completes only, not for the attempt that failed
    rng = np.random.RandomState(1)
    X = np.column_stack([rng.normal(size=50), rng.normal(size=50), rng.choice([-1e-150, 1e-150], 50)])
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        est = GraphQUIC(max_iter=1).fit(X)
    assert len(convergence_warnings(record)) == 1
    with pytest.warns(ConvergenceWarning):
        expected = graph_quic(shrunk_covariance(empirical_covariance(X), shrinkage=0.1), tol=1e-5, max_iter=1)
    np.testing.assert_array_equal(est.precision_, expected[0])
    # the warnings machinery decides what becomes of it: as an error it is the warning itself,
    # not retried and not another error
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        with pytest.raises(ConvergenceWarning, match="max_iter=3 "):
            GraphQUIC(max_iter=3).fit(table())


@pytest.mark.parametrize("value", [-0.1, -1, -np.inf, np.nan, np.inf])
def test_penalty_must_be_non_negative_and_finite(value):
    shown = repr(value)
    with pytest.raises(ValueError) as e:
        graph_quic(np.zeros((2, 3)), regularize_param=value)   # refused before emp_cov is read
    assert str(e.value) == ("graph_quic(): argument 'regularize_param' must be a non-negative finite float, not "
                            + shown)
    est = GraphQUIC(regularize_param=value)
    with pytest.raises(ValueError) as e:
        est.fit(np.ones((1, 3)))                           # refused before the table is checked
    assert str(e.value) == ("The 'regularize_param' parameter of GraphQUIC must be a non-negative finite float. "
                            "Got %s instead." % shown)
    assert not hasattr(est, "location_")


def test_fit_converges_and_protocol():
    X = table()
    est = GraphQUIC()
    assert est.store_precision is True and "store_precision" not in est.get_params()
    assert est.fit(X) is est
    np.testing.assert_allclose(est.covariance_ @ est.precision_, np.eye(5), atol=1e-8)
    np.testing.assert_allclose(est.location_, X.mean(axis=0))
    assert len(est.costs) == est.n_iter_ + 2
    assert abs(est.costs[-1] - est.costs[-2]) < 1e-5 * abs(est.costs[-1])
    assert est.mahalanobis(X).shape == (200,)
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.precision_, est.precision_)
    c = clone(est).fit(X)
    np.testing.assert_array_equal(c.precision_, est.precision_)
    centred = GraphQUIC(assume_centered=True).fit(X)
    assert not centred.location_.any()
    with pytest.raises(TypeError):
        GraphQUIC().fit(X, None)


@pytest.mark.parametrize("X", [np.ones((1, 3)), np.ones((5, 1)), np.array([[1.0, np.nan], [2.0, 3.0]])])
def test_fit_rejects_bad_tables(X):
    est = GraphQUIC()
    with pytest.raises(ValueError):
        est.fit(X)
    assert not hasattr(est, "location_")


def test_shrinkage_retry():
    # a column whose variance squares to zero makes the first Newton direction 0/0
    rng = np.random.RandomState(1)
    X = np.column_stack([rng.normal(size=50), rng.normal(size=50), rng.choice([-1e-150, 1e-150], 50)])
    S = empirical_covariance(X)
    with pytest.raises(FloatingPointError):
        graph_quic(S, tol=1e-5)
    est = GraphQUIC().fit(X)
    expected = graph_quic(shrunk_covariance(S, shrinkage=0.1), tol=1e-5)
    np.testing.assert_array_equal(est.precision_, expected[0])


def test_retry_schedule_and_exhaustion(monkeypatch):
    X = table()
    S = empirical_covariance(X)
    seen = []

    def failing(cov, **kw):
        seen.append(cov)
        raise FloatingPointError("overflow")

    monkeypatch.setattr(qs, "graph_quic", failing)
    est = GraphQUIC()
    with pytest.raises(FloatingPointError):
        est.fit(X)
    assert len(seen) == 11
    assert seen[0] is S or np.array_equal(seen[0], S)
    shrink = 0.0
    for cov in seen[1:]:
        shrink += 0.1
        np.testing.assert_allclose(cov, shrunk_covariance(S, shrinkage=shrink))
    assert not hasattr(est, "precision_")

    def other(cov, **kw):
        raise np.linalg.LinAlgError("Singular matrix")

    monkeypatch.setattr(qs, "graph_quic", other)
    with pytest.raises(np.linalg.LinAlgError):
        GraphQUIC().fit(X)


def sparse_problem(p=20, seed=4):
    # a chain precision with a few extra links: the optimum has many entries exactly zero
    rng = np.random.default_rng(seed)
    P = np.eye(p) * 1.5
    idx = np.arange(p - 1)
    P[idx, idx + 1] = P[idx + 1, idx] = 0.4
    for i, j in rng.choice(p, size=(3, 2), replace=False):
        P[i, j] = P[j, i] = 0.2
    return rng.multivariate_normal(np.zeros(p), np.linalg.inv(P), size=5 * p)


@pytest.mark.parametrize("lam, p", [(0.1, 20), (0.3, 20), (0.1, 120)])
def test_solution_exactly_sparse_at_the_peer_optimum(lam, p):
    # GraphQUIC penalises every entry; graphical_lasso only the off-diagonal ones, so it is given
    # S + lam I, whose objective is the same once lam * trace(P) is added (the larger order is
    # past the blocks of the factorisations and screens its zeros by groups of rows)
    from sklearn.covariance import graphical_lasso
    X = sparse_problem(p)
    S = empirical_covariance(X)
    p = S.shape[0]
    P, C, costs, _ = graph_quic(S, regularize_param=lam, tol=1e-12, max_iter=100)
    peer = graphical_lasso(S + lam * np.eye(p), alpha=lam, tol=1e-12, enet_tol=1e-12, max_iter=1000)[1]

    def f(M):
        return np.sum(S * M) - np.linalg.slogdet(M)[1] + lam * np.abs(M).sum()

    assert f(P) == pytest.approx(f(peer), rel=1e-8)
    assert costs[-1] == pytest.approx(f(P), rel=1e-10)
    zeros = P == 0.0
    assert zeros.sum() > p * p // 2                    # exact zeros, not tiny residues
    assert ((np.abs(P) < 1e-8) == zeros).all()
    np.testing.assert_array_equal(zeros, zeros.T)
    # where the solution is zero the subgradient condition holds, so these zeros are the optimum's
    assert (np.abs((S - C)[zeros]) <= lam + 1e-8).all()
    # the estimator keeps the solver's exact zeros
    est = GraphQUIC(regularize_param=lam, tol=1e-12, max_iter=100).fit(X)
    np.testing.assert_array_equal(est.precision_ == 0.0, zeros)
