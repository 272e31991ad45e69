"""The seven window rules: each rule's worked examples and edge cases, and the masks of random tables
(NaN, ties, integer columns) against the rules' numpy steps."""
import functools
import importlib
import math

import numpy as np
import pandas as pd
import pytest

import window_rule_reference as ref

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
P = "zentra_ts_libs.deps.drell.preprocessing.timeseries."


def load(module, name):
    return getattr(importlib.import_module(P + module), name)


Median = load("median_outlier_filter", "MedianFilter")
IQR = load("quartile_outlier_filter", "IQRFilter")
Gauss = load("gaussian_window_outlier_filter", "GaussianWindowFilter")
Hist = load("histogram_outlier_filter", "LocalHistogramFilter")
FFT = load("spectral_outlier_filter", "FFTFilter")
Grubbs = load("grubbs_outlier_filter", "GrubbsTestFilter")
GP = load("gp_outlier_filter", "GaussianProcessFilter")
nan = np.nan


def rule(est, values):
    out = est._find_outlier_index_in_window(pd.Series(values, dtype=float))
    return out if out is None else list(out)


# ---- examples of each rule, one table -----------------------------------------------------------------

EXAMPLES = [
    # median absolute deviation
    (Median(), [1, nan, 2, 3, 4, 100], [5]),
    (Median(), [5, 5, 5, 5, 100], None),
    (Median(), [nan, 4, nan], None),
    (Median(), [1, 2, 3, 4, 6], []),
    (Median(), [nan, nan], None),
    (Median(median_threshold=0), [1, 2, 3, 4, 6], [0, 1, 3, 4]),
    # quartile fences
    (IQR(), [1, 2, 3, 4, 100], [4]),
    (IQR(), [1, 2, 3, 4, 7], []),
    (IQR(), [5, 5, 5, 5, 6], [4]),
    (IQR(), [nan, 3, nan], []),
    (IQR(), [nan, nan], None),
    (IQR(iqr_threshold=0), [1, 2, 3, 4, 5], [0, 4]),
    # histogram
    (Hist(threshold=0.1, no_histogram_bins=2), [1] * 19 + [10], [19]),
    (Hist(no_histogram_bins=2), [1] * 19 + [10], None),
    (Hist(threshold=0.1, no_histogram_bins=2), [1] * 18 + [5.5, 10], [19]),
    (Hist(threshold=1, no_histogram_bins=3), [1, nan, 2, 3], [0, 2, 3]),
    (Hist(), [nan, nan], None),
    # spectral reconstruction
    (FFT(), [1, 2, 1, 2, 1, 2, 1, 2, 1, 20], [9]),
    (FFT(), [100, 101, 100, 102, 100, 101], [0, 1, 2, 3, 4, 5]),
    (FFT(), [0.1, -0.2, 0.1, 0, -0.1, 0.2, 0, 5, 0.1, -0.1], [7]),
    (FFT(), [1, 2, nan, 1, 2, 1, 30, 2], [6]),
    (FFT(max_frequency_component=4), [0, 0, 0, 1], [3]),
    (FFT(max_frequency_component=3), [1, 2, 3], [0, 1, 2]),
    (FFT(), [1, 0, -1, 0], [0, 2]),  # coefficients 1 and 3 tie: both go
    (FFT(scale=True), [0.1, -0.2, 0.1, 0, -0.1, 0.2, 0, 5, 0.1, -0.1], [7]),
    (FFT(max_frequency_component=3, scale=True), [0.1, -0.2, 0.1, 0, -0.1, 0.2, 0, 5, 0.1, -0.1], [1, 4, 7, 9]),
    (FFT(), [nan, nan], None),
    (FFT(), [nan, 3.0], None),
    (FFT(), [5, 5, 5], None),
    (FFT(), [0.1] * 20, None),  # numpy's deviation of these is 1.4e-17, not 0: still a constant window
    (FFT(max_frequency_component=0), [1, 2, 50], None),
    (FFT(max_frequency_component=-1), [1, 2, 50], None),
    (FFT(max_frequency_component=2.0), [1, nan, 2], [0, 2]),  # not below the kept count: every one goes
    # Grubbs
    (Grubbs(), [10, 11] * 5 + [1000] + [11, 10] * 4 + [11], [10]),
    (Grubbs(test_type="one-sided-max"), [10, 11] * 5 + [1000] + [11, 10] * 4 + [11], [10]),
    (Grubbs(test_type="one-sided-min"), [10, 11] * 5 + [1000] + [11, 10] * 4 + [11], None),
    (Grubbs(), [nan, nan, 1000, 10, 11, 10, 11, 10, 11, 10, 11], [2]),
    (Grubbs(), [nan, nan], None),
    (Grubbs(), [1, 100], None),
    (Grubbs(), [3, 3, 3, 3], None),
    (Grubbs(), [0, 0.1, -0.1, 0.05, 50, -40, 0.02, 0, -0.03, 0.01, 0.04, -0.02], [4, 5]),
    # normal tail
    (Gauss(), [0] * 19 + [1], [19]),
    (Gauss(), [4, nan, 4, 4], []),
    (Gauss(), [0.1] * 20, []),
    (Gauss(), [0, 0, nan, 0, 0, 9, 0, 0, 0, 0, 0, 0], [5]),
    (Gauss(probability_threshold=0.5), [1, nan, 2, 3], [0, 2, 3]),  # the mean itself has 0.5
    (Gauss(probability_threshold=-1), [0] * 19 + [1], []),
    (Gauss(), [nan, nan], []),
]


@pytest.mark.parametrize("est, window, expected", EXAMPLES, ids=lambda v: type(v).__name__ if hasattr(v, "fit")
                         else None)
def test_window_rule_examples(est, window, expected):
    got = est._find_outlier_index_in_window(pd.Series(window, dtype=float))
    if expected is None:
        assert got is None
        return
    if isinstance(est, Gauss):
        assert type(got) is list
    else:
        assert isinstance(got, np.ndarray) and got.dtype == np.int64
    assert list(got) == expected


def test_rule_results_map_to_the_mask():
    x = np.zeros(20)
    x[-1] = 10
    x[:19] = 1
    np.testing.assert_array_equal(Hist(threshold=0.1, no_histogram_bins=2).transform(x)[:, 0], x == 10)
    col = np.array([10.0, 11.0] * 10)
    col[13] = 1000
    for test, hit in [("two-sided", True), ("one-sided-max", True), ("one-sided-min", False)]:
        mask = Grubbs(test_type=test).transform(col)[:, 0]
        assert mask.tolist() == [float(hit and i == 13) for i in range(20)]
    zeros = np.zeros(20)
    zeros[7] = 1
    assert np.flatnonzero(Gauss().transform(zeros)).tolist() == [7]


def test_gaussian_tail_at_the_threshold_is_flagged():
    window = [0.0] * 19 + [1.0]
    mean, std = np.nanmean(window), np.nanstd(window)
    p = Gauss()._normalProbability(1.0, mean, std)
    assert p == ref.normal_probability(1.0, mean, std) == 0.5 * math.erfc((1.0 - mean) / std / math.sqrt(2))
    assert Gauss()._normalProbability(2 * mean - 1.0, mean, std) == p  # the mirror image
    assert rule(Gauss(probability_threshold=p), window) == [19]
    assert rule(Gauss(probability_threshold=np.nextafter(p, 0)), window) == []
    # erfc as the host's: over a spread of arguments
    for z in np.linspace(-1, 9, 101):
        assert Gauss()._normalProbability(float(z), 0.0, 1.0) == 0.5 * math.erfc(abs(z) / math.sqrt(2))


def test_histogram_outer_edges_are_not_flagged_by_rounding():
    # the Part's steps flag a window's smallest or largest value in about a quarter of random 20-value
    # windows under "auto"; the outer intervals reaching the outer edges flag none
    rng = np.random.default_rng(5)
    unmended = 0
    for _ in range(300):
        w = rng.normal(size=20) * rng.uniform(0.1, 100)
        unmended += ref.histogram_rule(w, mend=False) is not None
        assert Hist()._find_outlier_index_in_window(pd.Series(w)) is None
    assert unmended > 20


def test_histogram_hands_other_bins_and_infinite_windows_to_numpy():
    with pytest.raises(ValueError, match="not finite"):
        Hist().transform(np.array([1.0] * 15 + [np.inf] + [2.0] * 5))
    with pytest.raises(ValueError):
        Hist(no_histogram_bins="no-such-rule").transform(np.arange(30.0))
    with pytest.raises(ValueError):
        Hist(no_histogram_bins=0).transform(np.arange(30.0))
    with pytest.raises(TypeError):
        Hist(no_histogram_bins=2.5).transform(np.arange(30.0))
    # edges given: every interval has the first bin's width (the last one still reaches the last edge)
    assert rule(Hist(threshold=0.2, no_histogram_bins=[0, 1, 10]), [0.5] * 4 + [2.0, 9.0]) == [4]


def test_fft_non_integer_counts_fail_where_they_serve_as_positions():
    with pytest.raises(TypeError, match="list indices must be integers"):
        FFT(max_frequency_component=1.5).transform(np.arange(30.0))
    with pytest.raises(TypeError):
        FFT(max_frequency_component=None).transform(np.arange(30.0))
    assert not FFT(max_frequency_component=-0.5).transform(np.arange(30.0)).any()


@pytest.mark.parametrize("test_type", ["Two-Sided", "two_sided", "", None])
def test_grubbs_unsupported_test_type_fails_at_transform(test_type):
    est = Grubbs(test_type=test_type)
    with pytest.raises(Exception) as e:
        est.transform(np.arange(30.0))
    assert type(e.value) is Exception and str(e.value) == "Test type is not supported"
    assert not est.transform(np.full((30, 2), np.nan)).any()


@pytest.mark.parametrize("alpha", [0.0, 1.0, -0.1, 2, float("nan")])
def test_grubbs_alpha_outside_the_unit_interval(alpha):
    with pytest.raises(ValueError, match="alpha"):
        Grubbs(alpha=alpha).transform(np.arange(30.0))


def test_set_params_changes_the_next_transform():
    col = np.array([10.0, 11.0] * 10)
    col[13] = 1000
    est = Grubbs(test_type="one-sided-min")
    assert not est.transform(col).any()
    est.set_params(test_type="one-sided-max")
    assert est.transform(col).sum() == 1
    x = np.array([1, 2, 3, 4, 6.0] * 4)
    m = Median(sliding_window_size=3)
    before = m.transform(x)
    m.set_params(median_threshold=0.5)
    assert m.get_params()["median_threshold"] == 0.5 and m.transform(x).sum() > before.sum()
    f = FFT()
    f.set_params(max_frequency_component=3, scale=True)
    assert f.get_params()["max_frequency_component"] == 3 and f.scale is True
    np.testing.assert_array_equal(
        f.transform(np.tile([0.1, -0.2, 0.1, 0, -0.1, 0.2, 0, 5, 0.1, -0.1], 3)),
        FFT(max_frequency_component=3, scale=True).transform(np.tile([0.1, -0.2, 0.1, 0, -0.1, 0.2, 0, 5, 0.1,
                                                                      -0.1], 3)))


# ---- random tables against the numpy steps ----------------------------------------------------------

def table(seed, rows=257):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(rows, 3)) + rng.normal(size=3) * 2
    X[:, 1] = np.round(X[:, 1] * 2)  # ties
    X[rng.random(X.shape) < 0.02] *= 15
    X[rng.random(X.shape) < 0.06] = np.nan
    X[:20, 2] = np.nan  # windows of NaN only
    return X


CASES = [
    (Median, ref.median_rule, {}), (Median, ref.median_rule, {"median_threshold": 1.5}),
    (IQR, ref.iqr_rule, {}), (IQR, ref.iqr_rule, {"iqr_threshold": 0.5}),
    (Gauss, ref.gaussian_rule, {}), (Gauss, ref.gaussian_rule, {"probability_threshold": 0.2}),
    (Hist, ref.histogram_rule, {}), (Hist, ref.histogram_rule, {"threshold": 0.1}),
    (Hist, ref.histogram_rule, {"threshold": 0.15, "no_histogram_bins": 4}),
    (Hist, ref.histogram_rule, {"threshold": 0.1, "no_histogram_bins": "fd"}),
    (Grubbs, ref.grubbs_rule, {}), (Grubbs, ref.grubbs_rule, {"alpha": 0.3, "test_type": "one-sided-min"}),
    (Grubbs, ref.grubbs_rule, {"alpha": 0.2, "test_type": "one-sided-max"}),
    (FFT, ref.fft_rule, {}), (FFT, ref.fft_rule, {"max_frequency_component": 3}),
    (FFT, ref.fft_rule, {"scale": True}), (FFT, ref.fft_rule, {"max_frequency_component": 2, "scale": True}),
]


@pytest.mark.parametrize("cls, steps, params", CASES, ids=lambda v: getattr(v, "__name__", None))
@pytest.mark.parametrize("w", [2, 7, 10, 30])
def test_masks_equal_the_numpy_steps(cls, steps, params, w):
    X = table(w)
    if cls is FFT:
        X[:, 1] += np.random.default_rng(1).normal(size=len(X)) * 1e-4  # integer windows tie by design
    est = cls(sliding_window_size=w, **params)
    got = est.transform(X)
    integers = np.nan_to_num(X[:, 1]).astype(np.int64)
    truth = cls is Gauss
    if cls is FFT and not params.get("scale"):
        expected, skipped = ref.mask(X, lambda win: steps(win, **params), w,
                                     skip=lambda win: ref.fft_mirror_tie(win, est.max_frequency_component))
        assert (~skipped).sum() > X.size / 2
        np.testing.assert_array_equal(got[~skipped], expected[~skipped])
    else:
        np.testing.assert_array_equal(got, ref.mask(X, lambda win: steps(win, **params), w, truth))
        np.testing.assert_array_equal(est.transform(integers),
                                      ref.mask(integers, lambda win: steps(win, **params), w, truth))


# ---- Gaussian process --------------------------------------------------------------------------------

def test_gaussian_process_rule():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(45, 2))
    X[rng.random(X.shape) < 0.1] = np.nan
    X[5, 0], X[33, 1] = 9, -7
    for thr in (2.3, 1.0):
        got = GP(confidence_threshold=thr).transform(X)
        np.testing.assert_array_equal(got, ref.mask(X, functools.partial(ref.gp_rule, confidence_threshold=thr)))
    np.testing.assert_array_equal(GP(confidence_threshold=-2.3).transform(X), GP().transform(X))
    assert got[5, 0] == 1.0
    assert rule(GP(), [nan, nan]) is None
    one = GP()._find_outlier_index_in_window(pd.Series([nan, 4.0]))
    assert one.dtype == np.int64 and list(one) == list(ref.gp_rule([nan, 4.0]))
    positions = rule(GP(confidence_threshold=0), [1.0, nan, 3.0, 2.0, 8.0])
    assert positions == sorted(set(positions)) and positions == list(ref.gp_rule([1.0, nan, 3.0, 2.0, 8.0], 0))
