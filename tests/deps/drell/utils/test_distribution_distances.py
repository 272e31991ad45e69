"""Distances, likelihood scores and per-feature divergences between Gaussian models."""
import math
import pickle
import threading

import numpy as np
import pytest

from zentra_ts_libs.deps.drell.utils import distribution_distances as dd

I2 = np.eye(2)
B4 = 4 * np.eye(2)
LN4 = math.log(4)


def spd(n, seed):
    a = np.random.default_rng(seed).normal(size=(n, n))
    return a @ a.T + n * np.eye(n)


def test_module_exports_thirteen_functions():
    names = [k for k, v in vars(dd).items() if callable(v) and not k.startswith("_")]
    assert sorted(names) == sorted([
        "compute_euclidean_distance", "compute_logdet_distance", "compute_riemannian_distance",
        "compute_kullback_distance", "compute_sym_kullback_distance", "compute_error_norm", "is_invertible",
        "log_likelihood", "compute_score", "compute_mahalanobis", "compute_KL_divergence",
        "compute_stochstic_neighbour_distance_detectors", "compute_KL_divergence_between_distribution"])
    assert pickle.loads(pickle.dumps(dd.compute_logdet_distance)) is dd.compute_logdet_distance


@pytest.mark.parametrize("fn, a, b, expected", [
    (dd.compute_euclidean_distance, I2, B4, 3 * math.sqrt(2)),
    (dd.compute_riemannian_distance, I2, B4, math.sqrt(2) * LN4),
    (dd.compute_kullback_distance, I2, B4, LN4 - 0.75),
    (dd.compute_kullback_distance, B4, I2, 3 - LN4),
    (dd.compute_sym_kullback_distance, I2, B4, 2.25),
    (dd.compute_sym_kullback_distance, B4, I2, 2.25),
    (dd.compute_logdet_distance, I2, B4, math.sqrt(math.log(25 / 16))),
])
def test_worked_distances(fn, a, b, expected):
    got = fn(a, b)
    assert type(got) is float
    assert got == pytest.approx(expected, rel=1e-12)


def test_identical_matrices_and_degenerate_values():
    c = spd(4, 0)
    assert dd.compute_euclidean_distance(c, c) == 0.0
    assert dd.compute_riemannian_distance(c, c) == pytest.approx(0.0, abs=1e-7)
    assert dd.compute_kullback_distance(c, c) == pytest.approx(0.0, abs=1e-12)
    logdet = dd.compute_logdet_distance(c, c)
    assert math.isnan(logdet) or logdet < 1e-6  # a radicand slightly below zero is NaN, not clamped
    singular = np.array([[1.0, 1.0], [1.0, 1.0]])
    assert dd.compute_kullback_distance(singular, I2) == math.inf
    with pytest.raises(np.linalg.LinAlgError):
        dd.compute_kullback_distance(I2, singular)
    with pytest.raises(ValueError):
        dd.compute_euclidean_distance(I2, np.eye(3))


@pytest.mark.filterwarnings("ignore:overflow encountered")
@pytest.mark.parametrize("n, scale", [(100, 1e-4), (60, 1e5)])
def test_many_features_give_finite_distances(n, scale):
    """Determinants of tens of features leave the floating-point range; the distances do not."""
    a = spd(n, 1) / n * scale
    b = spd(n, 2) / n * scale
    assert np.linalg.det(a) in (0.0, math.inf)
    sa, la = np.linalg.slogdet(a)
    sb, lb = np.linalg.slogdet(b)
    _, lm = np.linalg.slogdet((a + b) / 2)
    assert dd.compute_logdet_distance(a, b) == pytest.approx(math.sqrt(lm - 0.5 * (la + lb)), rel=1e-9)
    kl = 0.5 * (np.trace(np.linalg.inv(b) @ a) - n + (lb - la))
    assert dd.compute_kullback_distance(a, b) == pytest.approx(kl, rel=1e-9)
    assert math.isfinite(dd.compute_sym_kullback_distance(a, b))


@pytest.mark.parametrize("norm, scaling, squared, expected", [
    ("frobenius", True, True, 2.5),
    ("frobenius", True, False, math.sqrt(2.5)),
    ("frobenius", False, True, 5.0),
    ("spectral", True, True, 2.0),
    ("spectral", True, False, math.sqrt(2)),
    ("spectral", False, True, 4.0),
])
def test_error_norms(norm, scaling, squared, expected):
    got = dd.compute_error_norm(np.diag([2.0, 3.0]), I2, norm=norm, scaling=scaling, squared=squared)
    assert got == pytest.approx(expected, rel=1e-12)


def test_error_norm_guard_and_names():
    bad = np.array([[np.nan, 0.0], [0.0, 1.0]])
    assert math.isnan(dd.compute_error_norm(bad, I2, "spectral", scaling=False, squared=False))
    with pytest.raises(NotImplementedError, match="^Only spectral and frobenius norms are implemented$"):
        dd.compute_error_norm(I2, I2, "Frobenius")
    with pytest.raises(ValueError):  # the shape error comes before the name
        dd.compute_error_norm(I2, np.eye(3), "nuclear")


@pytest.mark.parametrize("a, lines, expected", [
    (np.eye(2), ["2", "1.0"], True),
    (np.array([[1.0, 2.0], [1.0, 2.0]]), ["1", "0.0"], False),
    (np.ones((2, 3)), ["1"], False),
])
def test_is_invertible_prints_through_sys_stdout(capsys, a, lines, expected):
    assert dd.is_invertible(a) is expected
    assert capsys.readouterr().out.split() == lines


def test_likelihood_scores():
    two_pi = math.log(2 * math.pi)
    assert dd.log_likelihood(I2, I2) == pytest.approx(-1 - two_pi)
    assert dd.log_likelihood(2 * I2, 0.5 * I2) == pytest.approx(-1 + math.log(0.5) - two_pi)
    assert dd.log_likelihood(I2, np.ones((2, 2))) == -math.inf
    rows = np.array([[1.0, 2.0], [-1.0, -2.0]])
    assert dd.compute_score(rows, I2, np.zeros(2)) == pytest.approx(-2.5 - two_pi)
    assert dd.compute_score(rows + 1, I2, np.ones(2), y=[3, 4]) == pytest.approx(-2.5 - two_pi)


def test_mahalanobis():
    np.testing.assert_allclose(dd.compute_mahalanobis(np.array([[3.0, 4.0]]), I2, np.zeros(2)), [25.0])
    np.testing.assert_allclose(dd.compute_mahalanobis(np.array([[3.0, 4.0]]), np.diag([0.25, 1.0]), np.array([1.0, 0.0])),
                               [17.0])
    obs, p, loc = np.random.default_rng(0).normal(size=(7, 3)), spd(3, 4), np.arange(3.0)
    c = obs - loc
    np.testing.assert_allclose(dd.compute_mahalanobis(obs, p, loc), np.sum(c @ p * c, axis=1), rtol=1e-12)


def conditional(cr, pr, pq, i):
    s = [j for j in range(len(cr)) if j != i]
    t1 = cr[i, s] @ (pq[i, s] - pr[i, s])
    t2 = pq[i, s] @ cr[np.ix_(s, s)] @ pq[i, s] / (2 * pq[i, i])
    t3 = pr[i, s] @ cr[np.ix_(s, s)] @ pr[i, s] / (2 * pr[i, i])
    return t1 + t2 - t3 + np.log(pr[i, i] / pq[i, i]) / 2 + cr[i, i] * (pq[i, i] - pr[i, i]) / 2


def test_conditional_divergence():
    ca, cb = spd(4, 1), spd(4, 2)
    pa, pb = np.linalg.inv(ca), np.linalg.inv(cb)
    for i in range(4):
        expected = max(conditional(ca, pa, pb, i), conditional(cb, pb, pa, i))
        assert dd.compute_KL_divergence(ca, pa, cb, pb, i) == pytest.approx(expected, rel=1e-10)
    assert dd.compute_KL_divergence(ca, pa, ca, pa, 2) == 0.0
    one = np.array([[2.0]])
    assert dd.compute_KL_divergence(one, 1 / one, one, 1 / (2 * one), 0) == pytest.approx(
        max(math.log(2) / 2 + 2 * (0.25 - 0.5) / 2, math.log(0.25 / 0.5) / 2 + 2 * (0.5 - 0.25) / 2))
    nan = pa.copy()
    nan[1, 1] = -1.0
    assert math.isnan(dd.compute_KL_divergence(ca, nan, cb, pb, 1))
    with pytest.raises(IndexError):
        dd.compute_KL_divergence(ca, pa, cb, pb, 4)


def test_neighbour_distance():
    pa = np.array([[1.0, 0.5, 0.0], [0.5, 1.0, 0.00005], [0.0, 0.00005, 1.0]])
    pb = np.array([[1.0, 0.0, 0.3], [0.0, 1.0, 0.0], [0.3, 0.0, 1.0]])
    sa, sb = spd(3, 5), spd(3, 6)
    kept = pa.copy()

    def score(row, i):
        ind = (np.abs(row) >= 0.0001).astype(float)
        a, b = sa[:, i], sb[:, i]
        return abs(ind @ (a - b)) / abs((1 + ind @ a) * (1 + ind @ b))

    for i in range(3):
        got = dd.compute_stochstic_neighbour_distance_detectors(None, pa, None, pb, i, sa, sb)
        assert got == pytest.approx(max(score(pa[i], i), score(pb[i], i)), rel=1e-12)
    np.testing.assert_array_equal(pa, kept)
    assert dd.compute_stochstic_neighbour_distance_detectors(None, pa, None, pb, 0, sa, sa) == 0.0
    with_nan = pa.copy()
    with_nan[0, 2] = np.nan
    assert math.isnan(dd.compute_stochstic_neighbour_distance_detectors(None, with_nan, None, pb, 0, sa, sb))
    every = dd.compute_stochstic_neighbour_distance_detectors(None, pa, None, pb, 0, sa, sb, threshold=0.0)
    ones = np.ones(3)
    assert every == pytest.approx(abs(ones @ (sa[:, 0] - sb[:, 0])) / abs((1 + ones @ sa[:, 0]) * (1 + ones @ sb[:, 0])))


def test_divergence_between_distributions():
    ca, cb = spd(3, 1), spd(3, 2)
    pb = np.linalg.inv(cb)
    ma, mb = np.zeros(3), np.array([1.0, -1.0, 0.5])
    d = mb - ma
    expected = np.trace(pb @ ca) + d @ pb @ d - 3 + math.log(0.0001 + np.linalg.det(cb) / np.linalg.det(ca))
    assert dd.compute_KL_divergence_between_distribution(ca, None, cb, pb, ma, mb) == pytest.approx(expected)
    assert dd.compute_KL_divergence_between_distribution(ca, None, ca, np.linalg.inv(ca), ma, ma) == pytest.approx(
        math.log(1.0001))
    # swallowed: a logarithm of 0 or below and mismatched shapes
    assert math.isnan(dd.compute_KL_divergence_between_distribution(ca, None, -cb, pb, ma, mb))
    assert math.isnan(dd.compute_KL_divergence_between_distribution(ca, None, cb, pb, ma, np.zeros(2)))
    assert dd.compute_KL_divergence_between_distribution(np.ones((3, 3)), None, cb, pb, ma, mb) == math.inf


def test_calls_from_threads_agree():
    mats = [(spd(30, s), spd(30, s + 100)) for s in range(8)]
    expected = [dd.compute_sym_kullback_distance(a, b) for a, b in mats]
    got = [None] * len(mats)

    def work(k):
        for _ in range(20):
            got[k] = dd.compute_sym_kullback_distance(*mats[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(mats))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected
