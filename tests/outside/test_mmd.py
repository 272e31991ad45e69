"""The `mmd` stand-in: layout [gamma][i][j], the biased estimator, precision, threads, refusals."""
import numpy as np
import pytest

import mmd
from zentra_ts_libs import _runtime


def rbf(a, b, g):
    return np.exp(-g * ((a[:, None, :] - b[None, :, :]) ** 2).sum(-1))


def direct(a, b, g):
    a = np.asarray(a, float)
    b = np.asarray(b, float)
    return rbf(a, a, g).mean() + rbf(b, b, g).mean() - 2 * rbf(a, b, g).mean()


def test_layout_and_biased_estimator():
    rng = np.random.RandomState(0)
    X = [rng.normal(size=(n, 4)) for n in (1, 3, 7)]
    Y = [rng.normal(size=(n, 4)) for n in (2, 5)]
    gammas = [0.1, 0.5, 2.0]
    r = mmd.rbf_mmd(X=X, Y=Y, gammas=gammas)
    assert r.shape == (3, 3, 2) and r.dtype == np.float64
    for g, gamma in enumerate(gammas):
        for i, a in enumerate(X):
            for j, b in enumerate(Y):
                assert r[g, i, j] == pytest.approx(direct(a, b, gamma), rel=1e-12, abs=1e-14)


def test_identical_sets_give_zero_and_float32_is_computed_in_double():
    rng = np.random.RandomState(1)
    a = rng.normal(size=(6, 3)).astype(np.float32)
    r = mmd.rbf_mmd(X=[a], Y=[a.copy()], gammas=[0.3])
    assert abs(r[0, 0, 0]) < 1e-14
    b = rng.normal(size=(4, 3)).astype(np.float32)
    r = mmd.rbf_mmd(X=[a], Y=[b], gammas=[0.3])
    assert r[0, 0, 0] == pytest.approx(direct(a.astype(float), b.astype(float), 0.3), rel=1e-12)
    assert (mmd.rbf_mmd(X=[a, b], Y=[b, a], gammas=[0.1, 1.0]) >= 0).all()


def test_results_do_not_depend_on_threads():
    rng = np.random.RandomState(2)
    X = [rng.normal(size=(19, 8)) for _ in range(20)]
    Y = [rng.normal(size=(20, 8)), rng.normal(size=(3, 8))]
    before = _runtime.get_num_threads() if hasattr(_runtime, "get_num_threads") else None
    try:
        _runtime.set_num_threads(1)
        one = mmd.rbf_mmd(X=X, Y=Y, gammas=[0.1, 0.5], n_jobs=1)
        _runtime.set_num_threads(4)
        many = mmd.rbf_mmd(X=X, Y=Y, gammas=[0.1, 0.5], n_jobs=40)
    finally:
        _runtime.set_num_threads(before if before else 4)
    assert np.array_equal(one, many)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        (dict(squared=False), "squared"),
        (dict(squared="yes"), "squared"),
        (dict(ret_X_diag=None), "ret_X_diag"),
        (dict(ret_X_diag=True), "ret_X_diag"),
        (dict(X=[np.zeros(3)]), "2-D"),
        (dict(Y=[np.zeros((2, 4))]), "dimensions"),
        (dict(Y=[np.zeros((0, 3))]), "at least one row"),
    ],
)
def test_refusals(kwargs, match):
    args = dict(X=[np.zeros((2, 3))], Y=[np.ones((2, 3))], gammas=[0.1])
    args.update(kwargs)
    with pytest.raises(ValueError, match=match):
        mmd.rbf_mmd(**args)
