import inspect
import pickle
import textwrap

import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view
import pytest
from scipy.signal import convolve
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import damp_reference as ref
from interrupts import assert_stops
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.damp import DAMP

DTYPE_TAIL = " in input array\nPlease change your input `dtype` with `.astype(dtype)`"


def periodic(n, seed=0, discords=(), period=40):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    x = np.sin(2 * np.pi * t / period) + 0.05 * rng.normal(size=n)
    for at in discords:
        x[at:at + 30] = 0.4 + 0.05 * rng.normal(size=30)
    return x


def fitted_state(est):
    return est.aMP_.copy(), est.PV_.copy(), est.bsf_


# ------------------------------------------------------------------ class, sizing, loops

def test_signature_and_doc():
    assert list(inspect.signature(DAMP).parameters) == [
        "lookback_win", "lookahead_factor", "lookaback_factor", "handle_training"]
    assert DAMP.__doc__.startswith("Discord aware Matrix Profile for Time Series")
    assert clone(DAMP(lookback_win=10)).get_params()["lookback_win"] == 10


@pytest.mark.parametrize("w, x_lag, ahead, sp", [(50, 1024, 2048, 200), (64, 1024, 2048, 256), (10, 256, 512, 40)])
def test_sizing(w, x_lag, ahead, sp):
    est = DAMP(lookback_win=w)
    est._pre_fit(7)
    assert (est.x_lag_, est.lookahead_lag_, est.sp_index_, est.train_size_) == (x_lag, ahead, sp, 7)
    assert type(est.x_lag_) is int and type(est.bsf_) is int and est.bsf_ == 0
    assert est.PV_.dtype == np.int64 and est.PV_.tolist() == [1] * 7
    assert est.aMP_.dtype == np.float64 and not est.aMP_.any()


def test_sizing_refuses_a_zero_look_back():
    with pytest.raises((OverflowError, ValueError)):
        DAMP(lookaback_factor=0)._pre_fit(10)


@pytest.mark.parametrize("handle_training", [True, False])
def test_fit_matches_the_stepwise_search_and_finds_the_discord(handle_training):
    X = periodic(6000, discords=(4000,))
    est = DAMP(handle_training=handle_training).fit(X)
    search = ref.Search()
    aMP, PV = search.fit(X, handle_training=handle_training)
    np.testing.assert_allclose(est.aMP_, aMP, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(est.PV_, PV)
    assert isinstance(est.bsf_, float) and est.bsf_ == pytest.approx(search.bsf, rel=1e-9)
    best = int(np.argmax(est.aMP_))
    assert 4000 - 50 < best < 4030 and est.bsf_ == est.aMP_[best]
    assert not est.aMP_[:200].any() and not est.aMP_[6000 - 50 + 1:].any()


def test_short_series_and_exact_minimum_length():
    est = DAMP(lookback_win=10).fit(periodic(49))
    assert not est.aMP_.any() and est.PV_.all() and est.bsf_ == 0 and type(est.bsf_) is int
    est = DAMP(lookback_win=10, handle_training=False).fit(periodic(50))
    assert np.flatnonzero(est.aMP_).tolist() == [40]
    # a short series of another element type raises nothing: no distance is computed
    DAMP().fit(np.arange(100))


def test_second_fit_leaves_no_trace():
    est = DAMP(lookback_win=20)
    est.fit(periodic(3000, seed=1, discords=(2000,)))
    again = DAMP(lookback_win=20).fit(periodic(1500, seed=2))
    est.fit(periodic(1500, seed=2))
    for a, b in zip(fitted_state(est), fitted_state(again)):
        np.testing.assert_array_equal(a, b)
    assert est.train_size_ == 1500


def test_training_prefix_alone():
    X = periodic(3000, seed=3)
    est = DAMP(lookback_win=20)
    est._pre_fit(len(X))
    assert est._handle_training(X) is None
    search = ref.Search(w=20)
    aMP, PV = np.zeros(len(X)), np.ones(len(X), dtype=np.int64)
    search.training(X, aMP, PV)
    np.testing.assert_allclose(est.aMP_, aMP, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(est.PV_, PV)
    assert est.bsf_ == pytest.approx(search.bsf) and est.bsf_ == est.aMP_.max()


def test_input_errors():
    with pytest.raises(TypeError, match="float64'> dtype expected but found int64"):
        DAMP().fit(np.arange(1000))
    with pytest.raises(TypeError, match="float64'> dtype expected but found float32"):
        DAMP().fit(periodic(1000).astype(np.float32))
    # one data frame column: every slice becomes one row, a window of one point
    with pytest.raises(ValueError, match="All window sizes must be greater than or equal to three"):
        DAMP().fit(pd.DataFrame({"x": periodic(1000)}))
    with pytest.raises(ValueError, match="one-dimensional"):
        DAMP(lookback_win=5).fit(np.zeros((100, 2)))


def test_a_non_finite_point_does_not_end_the_detection():
    X = periodic(8000, discords=(6000,))
    X[1500] = np.nan
    X[2500] = np.inf
    est = DAMP().fit(X)
    assert np.isfinite(est.bsf_)
    best = int(np.nanargmax(np.where(np.isfinite(est.aMP_), est.aMP_, np.nan)))
    assert 6000 - 50 < best < 6030
    # the subsequences holding the bad points score +inf, the others stay finite
    assert np.isinf(est.aMP_[1500]) and np.isfinite(est.aMP_[1400])
    search = ref.Search()
    aMP, PV = search.fit(X)
    np.testing.assert_allclose(est.aMP_, aMP, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(est.PV_, PV)


def test_predict_returns_none():
    est = DAMP()
    assert est.predict(np.zeros(3)) is None and est.predict(None) is None
    assert not hasattr(est, "aMP_")


# ------------------------------------------------------------------ scoring

def test_anomaly_score_searches_the_scored_series_and_keeps_the_fit():
    est = DAMP().fit(periodic(5000, seed=4))
    before = fitted_state(est)
    Y = periodic(7000, seed=5, discords=(5000,))
    scores = est.anomaly_score(Y)
    assert scores is est.test_aMP_ and scores.shape == (7000,) and est.test_PV_.dtype == np.int64
    for a, b in zip(fitted_state(est), before[:2]):
        np.testing.assert_array_equal(a, b)
    search = ref.Search()
    search.bsf = before[2]
    aMP, PV = search.score(Y)
    np.testing.assert_allclose(scores, aMP, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(est.test_PV_, PV)
    assert est.bsf_ == pytest.approx(search.bsf) and est.bsf_ >= before[2]
    assert not scores[:200].any() and (scores >= 0).all() and not scores[7000 - 50 + 1:].any()
    assert 5000 - 50 < int(np.argmax(scores)) < 5030


def test_anomaly_score_short_series_and_unfitted():
    est = DAMP().fit(periodic(1000))
    assert est.anomaly_score(periodic(30)).tolist() == [0.0] * 30 and est.test_PV_.tolist() == [1] * 30
    assert not est.anomaly_score(periodic(249)).any()
    with pytest.raises(NotFittedError):
        DAMP().anomaly_score(periodic(500))


def test_pickle_round_trip():
    X = periodic(4000, seed=6, discords=(3000,))
    est = DAMP(lookback_win=30).fit(X)
    again = pickle.loads(pickle.dumps(est))
    for a, b in zip(fitted_state(est), fitted_state(again)):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(again.anomaly_score(X[:2000]), est.anomaly_score(X[:2000]))
    np.testing.assert_array_equal(DAMP(lookback_win=30).fit(X).aMP_, again.aMP_)


def test_a_subclass_search_is_the_one_the_loop_calls():
    calls = []

    class Counting(DAMP):
        def _backward_processing(self, X, i):
            calls.append(i)
            return super()._backward_processing(X, i)

    X = periodic(2500, seed=7)
    est = Counting(lookback_win=20).fit(X)
    plain = DAMP(lookback_win=20).fit(X)
    np.testing.assert_allclose(est.aMP_, plain.aMP_, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(est.PV_, plain.PV_)
    assert calls == [i for i in range(80, 2500 - 20 + 1) if plain.PV_[i]]


# ------------------------------------------------------------------ searches one at a time

def searching(w=50, bsf=0, n=10000, seed=8):
    est = DAMP(lookback_win=w)
    est._pre_fit(n)
    est.bsf_ = bsf
    search = ref.Search(w=w)
    search.bsf = bsf
    return est, search, periodic(n, seed=seed)


@pytest.mark.parametrize("bsf", [0, 1.5, 1e9])
def test_backward_processing(bsf):
    est, search, X = searching(bsf=bsf)
    for i in (64, 300, 2000, 5000):
        assert est._backward_processing(X, i) == pytest.approx(search.backward(X, i), rel=1e-9)
        assert est.bsf_ == pytest.approx(search.bsf, rel=1e-9)
    if bsf == 1e9:
        assert est.bsf_ == 1e9


def test_backward_repeat_and_exact_match():
    est, _, X = searching()
    score = est._backward_processing(X, 2000)
    assert est.bsf_ == score
    # searched again against its own score: the segments find the same neighbour (within the
    # rounding of profiles over other stretches) and bsf_ never falls
    assert est._backward_processing(X, 2000) == pytest.approx(score, rel=1e-9) and est.bsf_ == score
    # a subsequence repeated exactly earlier scores 0 while bsf is 0
    est, _, X = searching()
    X[1980:2030] = X[1000:1050] * 2 + 1
    assert est._backward_processing(X, 1980) == pytest.approx(0, abs=1e-6)


def test_backward_leading_nan_and_non_finite_query():
    est, _, X = searching(bsf=0.5)
    X[2000 - 64] = np.nan  # the first segment's first window holds it
    assert np.isnan(est._backward_processing(X, 2000)) and est.bsf_ == 0.5
    X[2010] = np.inf
    assert np.isinf(est._backward_processing(X, 2000)) and est.bsf_ == 0.5


@pytest.mark.parametrize("n, pruned_span", [(10000, (1050, 3048)), (1101, (1050, 1051)), (1100, None)])
def test_forward_processing_stretch(n, pruned_span):
    est, _, X = searching(bsf=1e9, n=n)
    assert est._forward_processing(X, 1000) is None
    pruned = np.flatnonzero(est.PV_ == 0)
    if pruned_span is None:
        assert len(pruned) == 0
    else:
        assert pruned.tolist() == list(range(pruned_span[0], pruned_span[1] + 1))


def test_forward_processing_matches_reference():
    est, search, X = searching(bsf=1.0)
    X[3000:3050] = X[1000:1050]
    est._forward_processing(X, 1000)
    PV = np.ones(len(X), dtype=np.int64)
    search.forward(X, 1000, PV)
    np.testing.assert_array_equal(est.PV_, PV)
    assert est.PV_[3000] == 0 and 0 < (est.PV_ == 0).sum() < 1999
    # while bsf is 0 only exact matches go: the copy of a +-1 pattern, whose correlation with it
    # is 1 up to rounding (within 1e-9 counts), not a copy with one point moved by 1e-3
    est, search, X = searching(w=64, bsf=0)
    pattern = np.random.default_rng(12).permutation(np.repeat([1.0, -1.0], 32))
    X[1000:1064] = X[1500:1564] = X[1800:1864] = pattern
    X[1820] += 1e-3
    X[1700] = np.nan
    est._forward_processing(X, 1000)
    assert np.flatnonzero(est.PV_ == 0).tolist() == [1500]
    PV = np.ones(len(X), dtype=np.int64)
    search.forward(X, 1000, PV)
    np.testing.assert_array_equal(est.PV_, PV)


# ------------------------------------------------------------------ distances

def test_distance_modes_and_squared_distance():
    est = DAMP()
    rng = np.random.default_rng(9)
    T, Q = rng.normal(size=300), rng.normal(size=20)
    np.testing.assert_allclose(est._distance(Q, T, naive=True), est._distance(Q, T), rtol=1e-7, atol=1e-7)
    assert np.isinf(est._distance(np.ones(20), T, True)).all()
    T[100:120] = 5.0
    assert np.isinf(est._distance(Q, T, naive=True)[100])
    assert est._distance(Q[:, None], T[:, None], naive=True).shape == (281,)
    q = np.array([1.0, 2.0, 3.0])
    Q1, Q_ = q.mean(), q.std()

    def d2(window):
        window = np.asarray(window, dtype=float)
        return est._calculate_squared_distance(3, q @ window, Q1, Q_, window.mean(), window.std())

    assert d2([1, 2, 3]) == pytest.approx(0, abs=1e-9) and d2([2, 4, 6]) == pytest.approx(0, abs=1e-9)
    assert d2([3, 2, 1]) == pytest.approx(12)
    with np.errstate(all="ignore"):
        assert np.isnan(d2([2, 2, 2]))
    QT, M_T, S_T = np.arange(5.0), np.arange(1.0, 6.0), np.full(5, 2.0)
    profile = est._calculate_squared_distance_profile(3, QT, 0.5, 1.0, M_T, S_T)
    expected = np.abs(2 * 3 * (1.0 - (QT - 3 * 0.5 * M_T) / (3 * 1.0 * S_T)))
    np.testing.assert_allclose(profile, expected, rtol=1e-15)
    np.testing.assert_allclose(est.calculate_distance_profile(3, QT, 0.5, 1.0, M_T, S_T), np.sqrt(expected))
    assert est._calculate_squared_distance_profile(3, np.arange(9.0), 0.5, 1.0, M_T[:2], S_T).shape == (2,)
    np.testing.assert_array_equal(est._mass(q, None, QT, 0.5, 1.0, M_T, S_T),
                                  est._mass(q, "anything", QT, 0.5, 1.0, M_T, S_T))


def test_preprocess_copy_and_dtype():
    est = DAMP()
    a = np.arange(5.0)
    b = est._preprocess(a)
    b[0] = 99
    assert a[0] == 0 and b is not a
    frame = pd.DataFrame({"x": a})
    assert est._preprocess(frame).shape == (1, 5)
    for bad in (a.astype(np.float32), np.arange(5)):
        with pytest.raises(TypeError) as e:
            est._preprocess(bad)
        assert str(e.value) == f"<class 'numpy.float64'> dtype expected but found {bad.dtype}{DTYPE_TAIL}"


def test_input_checks():
    est = DAMP()
    a = np.zeros(3)
    assert est.transpose_dataframe(a) is a
    frame = pd.DataFrame(np.arange(6.0).reshape(3, 2))
    pd.testing.assert_frame_equal(est.transpose_dataframe(frame), frame.T)
    assert est.check_dtype(a) is True and est.check_dtype(np.arange(3), int) is True
    with pytest.raises(TypeError) as e:
        est.check_dtype(np.arange(3))
    assert str(e.value) == "<class 'numpy.float64'> dtype expected but found int64" + DTYPE_TAIL
    with pytest.raises(TypeError, match="^<class 'numpy.float64'> dtype expected but found int64"):
        est.check_dtype(np.arange(3), float)
    with pytest.raises(ValueError, match="^All window sizes must be greater than or equal to three$"):
        est.check_window_size(2)
    with pytest.raises(ValueError, match="^The window size must be less than or equal to 4$"):
        est.check_window_size(5, 4)
    assert est.check_window_size(3) is None and est.check_window_size(4, max_size=4) is None
    assert est.check_window_size(5) is None


def test_sliding_dot_product_and_mean_std():
    est = DAMP()
    rng = np.random.default_rng(10)
    for m, n in ((3, 3), (20, 100), (64, 1024), (300, 100000)):
        Q, T = rng.normal(size=m), rng.normal(size=n)
        expected = convolve(np.flipud(Q), T)[m - 1:n].real
        np.testing.assert_allclose(est.slidingDotProduct(Q, T), expected, rtol=1e-9, atol=1e-9 * m)
    assert est.slidingDotProduct(np.ones(4), np.ones(3)).shape == (0,)
    ts = np.array([1, 4, 2, 8, 5, 7, 1, 3, 9, 2])
    mean, std = est.compute_mean_std(ts, 3)
    np.testing.assert_allclose(mean, np.convolve(ts, np.ones(3) / 3, "valid"))
    np.testing.assert_allclose(std, [ts[i:i + 3].std() for i in range(8)], rtol=1e-12)
    whole = est.compute_mean_std(ts, 10)
    assert whole[0].tolist() == [ts.mean()] and whole[1] == pytest.approx([ts.std()])
    assert [len(v) for v in est.compute_mean_std(ts, 11)] == [0, 0]
    assert len(est.compute_mean_std(ts, 2)[0]) == 9
    with pytest.raises(ValueError, match="^Query length must be longer than one$"):
        est.compute_mean_std(ts, 1)


def test_preprocess_non_finite_marks_only_its_windows():
    est = DAMP()
    T = np.array([1.0, 4, 2, 8, 5, np.nan, 1, 3, 9, 2])
    clean, M_T, S_T = est.preprocess(T, 3)
    assert np.isnan(T[5]) and clean[5] == 0
    assert np.isnan(M_T).tolist() == [False] * 3 + [True] * 3 + [False] * 2
    assert np.isnan(S_T).tolist() == np.isnan(M_T).tolist()
    assert M_T[6] == pytest.approx((1 + 3 + 9) / 3)
    with pytest.raises(TypeError, match="dtype expected"):
        est.preprocess(np.arange(10), 3)
    with pytest.raises(ValueError, match="^The window size must be less than or equal to 10$"):
        est.preprocess(T, 11)


def test_mass():
    est = DAMP()
    rng = np.random.default_rng(11)
    T = rng.normal(size=200)
    Q = T[50:70].copy()
    profile = est.mass(Q, T)
    assert profile.shape == (181,) and profile[50] == pytest.approx(0, abs=1e-6)
    assert est.mass(3 * Q + 7, T)[50] == pytest.approx(0, abs=1e-6)
    assert est.mass(-Q, T)[50] == pytest.approx(2 * np.sqrt(20))
    # Each side sums the m products of a window in its own order (the reference through the
    # BLAS), each within m * eps / 2 * |Q| |T_i| of the exact sum, so the two differ by at most
    # m * eps * |Q| |T_i|; the squared distance 2m(1 - r_i) carries that over m * std(Q) * std(T_i),
    # times 2m.  The distance, its square root, can magnify it near a match (up to the square
    # root of the bound): the squares are compared.
    W = sliding_window_view(T, 20)
    bound = 2 * 20 * np.finfo(float).eps * np.linalg.norm(Q) * np.linalg.norm(W, axis=1) / (Q.std() * W.std(axis=1))
    assert (np.abs(profile ** 2 - ref.mass(Q, T) ** 2) <= bound).all()
    np.testing.assert_array_equal(est.mass(Q, T, normalize=False, p=1.0), profile)
    prepared = est.preprocess(T, 20)
    np.testing.assert_allclose(est.mass(Q, *prepared), profile, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(est.mass(Q=Q, T=prepared[0], M_T=prepared[1], _T=prepared[2]), profile, rtol=1e-12)
    nan_query = Q.copy()
    nan_query[3] = np.nan
    assert np.isinf(est.mass(nan_query, T)).all()
    assert est.mass(np.full(201, np.nan), T).shape == (0,)  # no window check for such a query
    with pytest.raises(ValueError, match="^The window size must be less than or equal to 200$"):
        est.mass(rng.normal(size=201), T)
    with pytest.raises(ValueError, match="^All window sizes must be greater than or equal to three$"):
        est.mass(Q[:2], T)
    assert est.mass(Q[:2], *est.preprocess(T, 3)).shape == (198,)  # statistics supplied: no window check
    with pytest.raises(ValueError, match="negative dimensions"):
        est.mass(rng.normal(size=202), T)
    with pytest.raises(TypeError, match="dtype expected"):
        est.mass(Q, np.arange(200))
    flat = T.copy()
    flat[100:120] = 1.0
    with np.errstate(all="ignore"):
        d = est.mass(Q, flat)
    assert not np.isfinite(d[100])


@pytest.mark.parametrize("X, text", [
    (np.array([]), r"Found array with 0 sample\(s\) \(shape=\(0,\)\) while a minimum of 1 is required by DAMP"),
    (np.zeros((5, 0)), r"0 feature\(s\) \(shape=\(5, 0\)\) while a minimum of 1 is required by DAMP"),
    (np.arange(10.0) + 1j, "Complex data not supported"),
    (np.zeros((4, 2, 2)), "Found array with dim 3. DAMP expected <= 2"),
])
@pytest.mark.parametrize("method", ["fit", "anomaly_score"])
def test_series_that_are_no_series_are_refused_by_scikit_learns_check(X, text, method):
    est = DAMP(lookback_win=3).fit(np.arange(20.0)) if method == "anomaly_score" else DAMP(lookback_win=3)
    with pytest.raises(ValueError, match=text):
        getattr(est, method)(X)


def test_short_series_with_nan_or_other_element_types_still_pass_unsearched():
    for X in (np.array([np.nan, 1.0, np.inf]), np.arange(5), [1.0, 2.0], np.array(["a", "b"])):
        est = DAMP().fit(X)
        assert not est.aMP_.any() and est.bsf_ == 0


# ------------------------------------------------------------------ Ctrl-C

NOISE = """
import numpy as np
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.damp import DAMP
X = np.random.default_rng(0).normal(size=400_000)
"""


@pytest.mark.parametrize("setup, call", [
    # the search loop (a long window: every searched position profiles thousands of points)
    ("est = DAMP(lookback_win=400, handle_training=False)\n"
     "after = lambda: sorted(vars(est)) == sorted(DAMP().get_params())",
     "est.fit(X)"),
    # the exact training prefix (each of its 80,000 positions against its whole past), a refit
    ("est = DAMP(lookback_win=60).fit(X[:5000]).set_params(lookback_win=5000)\nbefore = dict(vars(est))\n"
     "after = lambda: vars(est).keys() == before.keys() and all(vars(est)[k] is v for k, v in before.items())",
     "est.fit(X[:200_000])"),
    # the scoring loop of a new series: the fitted state, bsf_ included, as it was and no test_aMP_
    ("est = DAMP(lookback_win=400).fit(X[:3000])\nbefore = dict(vars(est))\n"
     "after = lambda: vars(est) == before and not hasattr(est, 'test_aMP_')",
     "est.anomaly_score(X)"),
], ids=["search loop", "training prefix", "scoring loop"])
def test_a_long_run_stops_on_sigint_and_leaves_the_detector_as_it_was(setup, call):
    result = assert_stops(NOISE + textwrap.dedent(setup), call)
    assert result["after"] is True, result

