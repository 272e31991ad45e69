import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms import mSSA, mSSA_sliding_window, utils
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mSSA import Mssa
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mSSA_sliding_window import MssaMw


def shifted(n=1000, at=600, series=2, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    cols = [np.sin(t / 4) + 3.0 * (t >= at)] + [np.cos(t / (5 + s)) for s in range(series - 1)]
    return np.c_[tuple(cols)] + 0.1 * rng.normal(size=(n, series))


# numpy versions of the shift constants, written from their definitions
def ref_singular(M, r, cols, step, pad):
    S = np.linalg.svd(M[:, :cols], full_matrices=False)[1][:r]
    return max(np.linalg.norm(np.linalg.svd(M[:, t - cols:t], full_matrices=False)[1][:r] - S)
               for t in range(cols, M.shape[1], step)) + pad


def ref_distance(M, r, cols, rows, group, pad):
    U = np.linalg.svd(M[:, :cols], full_matrices=False)[0]
    proj = np.linalg.norm(U[:, r:].T @ M[:, cols:], 2, axis=0)
    if group > 1:
        proj = proj.reshape(-1, group).sum(axis=1)
    eps = max(proj) ** 2
    U, S, VT = np.linalg.svd(M, full_matrices=False)
    noise = U[:, r:] @ np.diag(S[r:]) @ VT[r:, :]
    var = np.linalg.norm(noise - noise.mean()) ** 2 / (noise.size - 1)
    return eps + (rows - r) * var, eps + pad


@pytest.mark.parametrize("r", [1, 2, 3, 4])
def test_shift_constants_match_numpy(r):
    M = np.random.default_rng(r).normal(size=(3, 10))
    fixed = Mssa(rows=3)
    fixed.no_ts_, fixed.cols_ts_ = 2, 5  # training part: 2 pages of 2 series
    np.testing.assert_allclose(fixed._estimate_singular_shift_c(M, r), ref_singular(M, r, 4, 2, 1e-10), rtol=1e-9)
    np.testing.assert_allclose(fixed._estimate_distance_shift_c(M, r), ref_distance(M, r, 4, 3, 2, 1e-10), rtol=1e-9)
    moving = MssaMw(rows=3, window_size=12)
    if r <= 5:
        np.testing.assert_allclose(moving._estimate_singular_shift_c(M, r), ref_singular(M, r, 5, 1, 0), rtol=1e-9)
        np.testing.assert_allclose(moving._estimate_distance_shift_c(M, r), ref_distance(M, r, 5, 3, 1, 0), rtol=1e-9)


def test_shift_constant_edges():
    M = np.random.default_rng(0).normal(size=(3, 10))
    fixed = Mssa(rows=3)
    fixed.no_ts_, fixed.cols_ts_ = 2, 5
    with pytest.raises(RuntimeError, match="^Training matrix size is less than the rank$"):
        fixed._estimate_singular_shift_c(M, 5)
    with pytest.raises(RuntimeError, match="^training matrix size is less than the rank$"):
        MssaMw(rows=3, window_size=12)._estimate_distance_shift_c(M, 6)
    page = np.random.default_rng(1).normal(size=(3, 2))
    assert fixed._estimate_singular_shift_c(np.tile(page, 5), 1) == 1e-10  # every window equals the training part
    # a rank at or above rows leaves nothing off the subspace
    assert fixed._estimate_distance_shift_c(M, 4) == (0.0, 1e-10)
    fixed.training_ratio = 0.0
    with pytest.raises(RuntimeError):
        fixed._estimate_singular_shift_c(M, 1)


def test_estimate_rank_rule():
    rng = np.random.default_rng(0)
    low = rng.normal(size=(30, 2)) @ rng.normal(size=(2, 12))
    assert utils.estimate_rank(low, 0.95) <= 2
    noisy = rng.normal(size=(30, 6))
    assert utils.estimate_rank(noisy, 0.95) == 3  # capped at half the columns, the training width
    assert utils.estimate_rank(np.zeros((5, 4)), 0.95) == 1
    with pytest.raises(np.linalg.LinAlgError):
        utils.estimate_rank(np.full((3, 3), np.nan), 0.95)
    assert mSSA.utils is utils and mSSA_sliding_window.utils is utils


def test_mssa_sizes_and_labels():
    X = shifted()
    est = Mssa().fit(pd.DataFrame(X))
    labels = est.predict()
    assert labels is est.cp_ and set(np.unique(labels)) == {-1, 1}
    assert (est.cols_ts_, est.cols_, est.window_size, est.no_ts_) == (6, 12, 180, 2)
    assert est.get_params()["window_size"] == 180 and isinstance(est.scaler_, object)
    change = np.flatnonzero(labels == -1)
    assert len(change) >= 1 and 600 <= change[0] <= 780
    assert np.diff(change).min(initial=10 ** 6) >= 180
    assert (est.distance_score_[:180] == 0).all() and (labels[:180] == 1).all()
    scores = Mssa().anomaly_score(X)
    assert scores.shape == (2000,) and (scores >= 0).all()
    np.testing.assert_array_equal(scores[:1000], est.distance_cusum_score_)
    # a single series is not standardized, and a second predict repeats the first
    one = Mssa(window_size=100).fit(X[:, :1])
    first = one.predict().copy()
    np.testing.assert_array_equal(one.predict(), first)
    assert one.window_size == 90 and not hasattr(one, "scaler_")
    assert Mssa(rank=0).fit(X[:, :1]).predict().tolist() == Mssa().fit(X[:, :1]).predict().tolist()


def test_mssa_errors_and_checks():
    with pytest.raises(AttributeError, match="predict\\(\\) was called before fit"):
        Mssa().predict()
    with pytest.raises(TypeError):
        Mssa(training_ratio="x")
    with pytest.raises(ValueError, match="page"):
        Mssa(rows=300).fit(shifted()).predict()
    est = Mssa().fit(shifted())
    est.predict()
    est._check_param()
    for kw, text in [({"rank": 13}, "Rank is bigger"), ({"rank": -1}, "Rank is bigger"),
                     ({"rows": 2}, "Number of rows"), ({"rows": 90}, "Window size is too small|Number of rows"),
                     ({"training_ratio": 1.0}, "Training ratio")]:
        bad = clone(est).set_params(**kw)
        bad.cols_ = est.cols_
        with pytest.raises(RuntimeError, match=text):
            bad._check_param()
    clone(est).set_params(training_ratio=0.99, rows=3)._check_param()


def test_moving_window_construction_and_checks(capsys):
    est = MssaMw()
    assert (est.cols, est.window_size, est.window_overlap, est.param_checked) == (6, 180, 0, True)
    assert MssaMw(overlap_ratio=0.25).window_overlap == 45
    for kw, text in [({"window_size": 3, "rows": 2}, "error in window size"), ({"rows": 1}, "error in window rows"),
                     ({"window_size": 200, "rows": 101}, "error in window rows"), ({"rank": 7}, "error in rank"),
                     ({"rank": -1}, "error in rank"), ({"training_ratio": 1.0}, "error in training ratio"),
                     ({"overlap_ratio": 1.0}, "overlap")]:
        with pytest.raises(RuntimeError, match=text):
            MssaMw(**kw)
    with pytest.raises(ZeroDivisionError):
        MssaMw(rows=0)
    MssaMw(rank=6), MssaMw(rank=0), MssaMw(training_ratio=0.0)
    with pytest.raises(TypeError):
        MssaMw(overlap_ratio="a")
    assert not hasattr(est, "get_params")


@pytest.mark.parametrize("n, printed, tested", [(29, False, []), (209, True, []), (210, False, [180]),
                                                (300, False, [180, 210, 240, 270])])
def test_moving_window_short_series(capsys, n, printed, tested):
    x = np.sin(np.arange(n) / 4.0)[:, None]
    est = MssaMw().fit(x)
    labels = est.predict()
    out = capsys.readouterr().out
    assert (out == "breaking: not enough data for base matrix\n") == printed
    assert (labels == 1).all() and labels.dtype == x.dtype
    written = sorted(set(np.flatnonzero(est.distance_score_ != 0) // 30 * 30))
    assert written == tested
    if n == 300:
        assert (est.singular_score_ == 0).all()  # the singular test window never fits


def test_moving_window_finds_shift_and_pickles():
    X = shifted()
    est = MssaMw().fit(X)
    labels = est.predict()
    change = np.flatnonzero(labels == -1)
    assert len(change) and 420 <= change[0] <= 660
    assert (est.cols, est.no_ts_) == (12, 2) and hasattr(est, "scaler")
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.anomaly_score(X), MssaMw().anomaly_score(X))
    slow = MssaMw(skip=False).fit(X[:, :1]).predict()
    assert set(np.unique(slow)) <= {-1, 1} and len(slow) == 1000
