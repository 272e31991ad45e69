"""Window feature functions: values, result shapes and the module's documentation."""
import math
import pickle

import numpy as np
import pandas as pd
import pytest
import scipy.fft
import scipy.stats
from statsmodels.tsa.stattools import adfuller

import zentra_ts_libs._runtime as rt
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import feature_name_map as fnm
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import functions as fn

NAN = float("nan")
W = [3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0]


def same(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.allclose(a, b, equal_nan=True, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(
    "name, x, expected",
    [
        ("mean", [1, NAN, 3], 2.0),
        ("median", [4, NAN, 1, 2], 2.0),
        ("std", [1, 2, 4, NAN], pd.Series([1, 2, 4]).std()),
        ("count", [1, NAN, 3], 2),
        ("skew", W, pd.Series(W).skew()),
        ("kurt", W, pd.Series(W).kurt()),
        ("skew", [2, 2, 2], 0.0),
        ("kurt", [1, 2, 3], NAN),
        ("sum", [NAN, NAN], 0.0),
        ("max", [1, NAN, 3], 3.0),
        ("min", [1, NAN, 3], 1.0),
        ("sum_values", W, sum(W)),
        ("minimum", W, 1.0),
        ("maximum", [1, NAN], NAN),
        ("kurtosis", W, scipy.stats.kurtosis(W)),
        ("small_kurtosis", W, pd.Series(W).kurt()),
        ("variance", W, np.var(W)),
        ("quantile", W, np.quantile(W, 0.5)),
        ("quantile_25", W, np.quantile(W, 0.25)),
        ("quantile_75", W, np.quantile(W, 0.75)),
        ("quantile_range", W, np.quantile(W, 0.75) - np.quantile(W, 0.25)),
        ("quantile", [1, NAN], NAN),
        ("last_location_of_minimum", W, 4 / 8),
        ("first_location_of_minimum", W, 1 / 8),
        ("ratio_beyond_r_sigma", [0] * 9 + [10], 0.1),
        ("ratio_beyond_r_sigma", [0, 0, 0, 0, 10], 0.0),
        ("large_standard_deviation", [0, 10], True),
        ("longest_strike_below_mean", [1, 1, 1, 9, 1], 3),
        ("longest_strike_above_mean", [9, 9, 1, 9], 2),
        ("percentage_of_reoccurring_datapoints_to_all_datapoints", [1, 1, 2, 3, 3, 3], 2 / 3),
        ("sum_of_reoccurring_values", [1, 1, 2, 3, 3, 3], 4.0),
        ("sum_of_reoccurring_data_points", [1, 1, 2, 3, 3, 3], 11.0),
        ("ratio_unique_value_number_to_time_series_length", [1, 1, 2, 3], 0.75),
        ("unique_prop", [1, 1, 2, 3], 0.75),
        ("amplitude", [1, 7, 3], 3.0),
        ("mean_variance", [1, 2, 3], np.var([1, 2, 3]) / 2),
        ("coefficient_variation", [1, 2, 3], np.std([1, 2, 3]) / 2),
        ("median_abs_dev", [1, 2, 4, 8], 1.5),
        ("mean_abs_dev", [1, 2, 3], 2 / 3),
        ("pair_slope_trend", [1, 2, 3, 2], 1 / 3),
        ("flux_percentile_ratio_mid50", W,
         (np.percentile(W, 75) - np.percentile(W, 25)) / (np.percentile(W, 95) - np.percentile(W, 5))),
        ("percent_difference_flux_percentile", W, (np.percentile(W, 95) - np.percentile(W, 5)) / np.median(W)),
        ("percent_amplitude", [1, 2, 10], 4.0),
        ("anderson_darling", W, scipy.stats.anderson(W).statistic),
        ("cumsum", [1, 2, 3], [1, 3, 6]),
        ("quantize", [0, 1, 10], [0.5, 1.5, 9.5]),
        ("differencing", [1, 4, 9], [3, 5]),
        ("relative_differencing", [1, 2, 3], [1, 0.5]),
        ("logit", [0.5], [0.0]),
        ("ans_combe", [0.0], [2 * math.sqrt(3 / 8)]),
        ("fisher", [0.0, 0.5], [0.0, math.atanh(0.5)]),
        ("z_score", [1, 3], [-1, 1]),
        ("z_score", [2, 2], [0, 0]),
        ("rate_of_cumulative_sum", [1, 1, 1], 1.0),
        ("sum_log_values", [1, math.e], 1.0),
        ("geometric_mean", [1, 4], 2.0),
        ("median_crossing_points", [1, 5, 1, 5], 3),
        ("mean_crossing_points", [1, 1, 5, 5], 1),
        ("flat_spots", [1, 1, 1, 10, 1], 3),
        ("high_low_mu", [1, 2, 3, 10], (10 - 4) / (4 - 2)),
        ("burstiness", [1, 3], (1 - 2) / (1 + 2)),
        ("pearson_skewness", [1, 2, 6], 3 * (3 - 2) / np.std([1, 2, 6], ddof=1)),
        ("bowley_skewness", [1, 2, 3, 10], (4.75 + 1.75 - 2 * 2.5) / (4.75 - 1.75)),
        ("histogram_mode", [0, 0, 0, 10], 0.5),
        ("moments", [1, 2, 3], [2, 2 / 3, 0, 2 / 3]),
        ("p_left", [0, 0, 0, 0, 10], np.quantile(np.abs(np.array([0, 0, 0, 0, 10]) - 2), 0.9)),
        ("proportion_values_positive", [-1, 0, 2, 3], 0.5),
        ("proportion_values_zero", [-1, 0, 2, 3], 0.25),
        ("trimmed_mean", list(range(10)) + [1000], scipy.stats.trim_mean(list(range(10)) + [1000], 0.1)),
        ("proportion_within_std_mean", [0, 0, 0, 0, 10], 0.8),
        ("mle_gaussian", [1, 3], [2, 1]),
        ("mle_uniform", [4, 1, 3], [1, 4]),
        ("variance_larger_than_standard_deviation", [0, 10], True),
        ("has_duplicate_max", [3, 1, 3], True),
        ("has_duplicate_min", [3, 1, 3], False),
        ("has_duplicate", [3, 1, 2], False),
        ("auto_correlation", [1, 2, 3, 4], pd.Series([1, 2, 3, 4]).pipe(
            lambda s: ((s[:-1].values - 2.5) * (s[1:].values - 2.5)).mean() / s.var(ddof=0))),
        ("auto_covariance", [1, 2, 3, 4], ((np.array([1, 2, 3]) - 2.5) * (np.array([2, 3, 4]) - 2.5)).mean()),
        ("time_reversal_asymmetry_statistic", [1, 2, 3], 3 * 3 * 2 - 2 * 1 * 1),
        ("c3", [1, 2, 3, 4], (3 * 2 * 1 + 4 * 3 * 2) / 2),
        ("cid_ce", [1, 2, 4], math.sqrt(sum(np.diff((np.array([1, 2, 4]) - 7 / 3) / np.std([1, 2, 4])) ** 2))),
        ("symmetry_looking", [1, 2, 3], True),
        ("index_mass_quantile", [1, 1, 1, 1], 0.5),
        ("normalised_count_above_mean", [1, 2, 6], 1 / 3),
        ("normalised_count_below_mean", [1, 2, 6], 2 / 3),
        ("mode_abs_change", [1, 2, 3, 5, 7], 1.0),
        ("count_nan", [NAN, 1, NAN], 2),
        ("identity", [3, 1], [3, 1]),
        ("length", [3, 1, 2], 3),
        ("discrete_cosine", [1, 2, 3], scipy.fft.dct([1.0, 2, 3])),
        ("fft_coefficient_real", [1, 2, 3, 4], np.fft.rfft([1, 2, 3, 4]).real),
        ("fft_coefficient_abs", [1, 2, 3, 4], np.abs(np.fft.rfft([1, 2, 3, 4]))),
        ("piecewise_aggregate_mean", list(range(17)), [1, 4, 7, 10, 13]),
        ("piecewise_aggregate_median", list(range(10)), [0.5, 2.5, 4.5, 6.5, 8.5]),
        ("augmented_dickey_fuller_teststat", W * 4, adfuller(np.array(W * 4))[0]),
        ("augmented_dickey_fuller_p_value", W * 4, adfuller(np.array(W * 4))[1]),
        ("augmented_dickey_fuller_used_lag", W * 4, adfuller(np.array(W * 4))[2]),
        ("augmented_dickey_fuller_teststat", [1, 2], NAN),
        ("petrosian_fd", [1, 3, 2, 4], math.log10(4) / (math.log10(4) + math.log10(4 / (4 + 0.4 * 2)))),
        ("katz_fd", [0, 1, 0, 1], math.log10(3) / (math.log10(3) + math.log10(1 / 3))),
        ("perm_entropy", [1, 2, 3, 4, 5], 0.0),
        ("perm_entropy", [1, 3, 2, 4, 3, 5], 1.0),
        ("ar_coefficient", [1, 2, 3], [NAN] * 4),
    ],
)
def test_feature_values(name, x, expected):
    got = getattr(fn, name)(np.asarray(x, dtype=float))
    assert same(got, expected), (name, got, expected)
    # Series with a date index: positions count, labels do not.
    dated = pd.Series(x, index=pd.date_range("2021-01-01", periods=len(x), freq="D"), dtype=float)
    assert same(getattr(fn, name)(dated), got)


def test_dependence_features():
    rng = np.random.default_rng(4)
    x = np.cumsum(rng.normal(size=200))
    r = [np.corrcoef(x[:-k], x[k:])[0, 1] for k in (1, 2)]
    assert abs(fn.auto_correlation(x, lag=1) - r[0]) < 0.05
    from statsmodels.tsa.stattools import pacf

    assert fn.partial_auto_correlation(x, lag=2) == pytest.approx(pacf(x, nlags=2, method="ldb")[2], abs=1e-9)
    assert fn.partial_auto_correlation(x, lag=0) == 1.0
    ratios = fn.energy_ratio_by_chunks(np.array([1.0, 1, 2]), num_segments=2)
    np.testing.assert_allclose(ratios, [2 / 6, 4 / 6])
    assert fn.energy_ratio_by_chunks(np.arange(7.0)).shape == (10,)
    ar = fn.ar_coefficient(np.array([1.0, 2, 4, 8, 16, 32, 64]), order=1)
    np.testing.assert_allclose(ar, [0, 2], atol=1e-9)
    coeff = fn.friedrich_coefficients(x, m=2, r=10)
    assert coeff.shape == (3,) and np.isfinite(coeff).all()
    root = fn.max_langevin_fixed_point(x, m=2, r=10)
    assert np.isclose(np.polyval(coeff, root), 0, atol=1e-6)
    assert 0 <= fn.approximate_entropy(x) < 2
    assert fn.approximate_entropy(np.ones(50)) == pytest.approx(0.0, abs=1e-12)
    assert 0 < fn.svd_entropy(x, normalize=True) <= 1
    assert fn.perm_entropy(x, normalize=True) <= 1
    assert 0 < fn.fft_spectral_entropy(x) and 0 < fn.welch_spectral_entropy(x)
    assert fn.agg_auto_correlation_mean(x, max_lag=3) == pytest.approx(
        np.mean([fn.auto_correlation(x, lag=k) for k in (1, 2, 3)]))
    assert fn.autocor_length(x) > 1 and fn.autocor_length(np.array([1.0, -1, 1, -1])) == 1


def test_spectrum_moments():
    x = np.array([1.0, 0, -1, 0, 1, 0, -1, 0])
    mags = np.abs(np.fft.rfft(x))  # all energy in bin 2
    assert fn.fft_aggregated_centroid(x) == pytest.approx(2.0)
    assert fn.fft_aggregated_variance(x) == pytest.approx(0.0)
    assert math.isnan(fn.fft_aggregated_skew(x))
    y = np.arange(6.0)
    s = np.abs(np.fft.rfft(y))
    p = s / s.sum()
    k = np.arange(len(s))
    c = (k * p).sum()
    var = ((k - c) ** 2 * p).sum()
    assert fn.fft_aggregated_centroid(y) == pytest.approx(c)
    assert fn.fft_aggregated_kurtosis(y) == pytest.approx(((k - c) ** 4 * p).sum() / var ** 2)
    assert mags.shape == (5,)


@pytest.mark.parametrize(
    "band, expected",
    [
        ([1.0, -1, 1, -1], [math.log(2), 3, 3, -1, -1, 1, 1, 0, 0, 1, 1, 1]),
        ([5.0], [0, 0, 0, 5, 5, 5, 5, 5, 5, 0, 0, 5]),
        ([3.0, 3, 5], [-(2 / 3 * math.log(2 / 3) + 1 / 3 * math.log(1 / 3)), 0, 1] + [None] * 9),
        ([3.0, -4], [math.log(2), 1, 1, None, None, None, None, None, -0.5, 3.5, 12.25, 3.5]),
        ([0.0, 1], [math.log(2), 1, 1] + [None] * 9),
        ([-1.0, 0], [math.log(2), 0, 1] + [None] * 9),
    ],
)
def test_haar_band_statistics(band, expected):
    got = fn.calculate_haar_band_features_for_band(np.array(band))
    assert len(got) == 12 and isinstance(got[1], int) and isinstance(got[2], int)
    for g, e in zip(got, expected):
        if e is not None:
            assert g == pytest.approx(e)


def test_haar_decomposition():
    x = np.array([1.0, 2, 3, 4, 5, 6, 7, 8])
    features = fn.get_Haar_Wavelet(x)
    assert len(features) == 48 and fn.haar_band_features(list(x)) == features
    coeffs = fn.wavelet_feature_haar(x)
    np.testing.assert_allclose(coeffs[:2], [36 / math.sqrt(8), -16 / math.sqrt(8)])  # level-3 approximation, detail
    np.testing.assert_allclose(coeffs[-4:], [-1 / math.sqrt(2)] * 4)
    assert features[8] == pytest.approx(coeffs[0])  # mean of the one-value approximation band
    odd = fn.wavelet_feature_haar(np.array([1.0, 2, 3]))
    # one level: pairs (1, 2) and (3, 3), the last value repeated at the edge
    np.testing.assert_allclose(odd, [3 / math.sqrt(2), 6 / math.sqrt(2), -1 / math.sqrt(2), 0])
    assert fn.get_Haar_Wavelet(np.array([2.0])) == pytest.approx(
        [0, 0, 0, 2, 2, 2, 2, 2, 2, 0, 0, 2])


def test_symbolic_aggregation_and_piecewise_means():
    col = np.array([1.0, 5, 2, 8, 3, 9, 4, 7])
    symbols = fn.get_symbolicaggregation(col, n_bins=2)
    assert symbols.shape == (8,) and set(symbols) == {0.0, 1.0}
    symbols, bins = fn.get_symbolicaggregation(col, n_bins=4, encode="onehot", return_trained_bins=True)
    assert symbols.shape == (8,)
    assert bins.inverse_transform(symbols.reshape(-1, 1)).shape == (8, 1)
    with pytest.raises(ValueError):
        fn.get_symbolicaggregation(col, n_bins=1)
    with pytest.raises(ValueError, match="encode must be"):
        fn.get_symbolicaggregation(col, encode="binary")
    np.testing.assert_allclose(fn.piecewise_aggregate_mean(np.arange(7.0), n_segments=3), [0.5, 2.5, 4.5])
    assert np.isnan(fn.piecewise_aggregate_mean(np.arange(3.0))).all()
    with pytest.raises(ValueError):
        fn.piecewise_aggregate_mean(np.arange(3.0), n_segments=0)


@pytest.mark.parametrize(
    "name, x, expected",
    [
        ("check_single_dimensional_array", pd.Series([1.0, 2, 3]), 1.0),
        ("check_single_dimensional_array", [1, 2], 1.0),
        ("check_single_dimensional_array", np.array(4.0), 1.0),
        ("check_single_dimensional_array", np.array([]), 1.0),
        ("check_single_dimensional_array", np.ones((1, 3)), 1.0),
        ("check_single_dimensional_array", pd.DataFrame({"a": [1, 2]}), 1.0),
        ("check_single_dimensional_array", np.ones((2, 2)), 0.0),
        ("check_single_dimensional_array", np.ones((1, 1, 2)), 0.0),
        ("remove_nan_single_dimensional_array", np.array([1.0, NAN, 3]), 2),
        ("remove_nan_single_dimensional_array", [NAN, NAN], 0),
        ("remove_nan_single_dimensional_array", pd.Series([4, 5, 6]), 3),
        ("remove_zero_single_dimensional_array", np.array([0.0, -0.0, NAN, 2]), 2),
        ("remove_zero_single_dimensional_array", [0, 0], 0),
    ],
)
def test_array_helpers_give_one_number_per_window(name, x, expected):
    got = getattr(fn, name)(x)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: fn.quantize(np.ones(3), n_bins=2.5), "quantize(): argument 'n_bins' must be int, not float"),
        (lambda: fn.piecewise_aggregate_mean(np.ones(3), "2"),
         "piecewise_aggregate_mean(): argument 'n_segments' must be int, not str"),
        (lambda: fn.approximate_entropy(np.ones(3), r="a"),
         "approximate_entropy(): argument 'r' must be float, not str"),
        (lambda: fn.box_cox(np.ones(3), lmbda="a"), "box_cox(): argument 'lmbda' must be float or None, not str"),
        (lambda: fn.cid_ce(np.ones(3), normalize="yes"), "cid_ce(): argument 'normalize' must be bool, not str"),
    ],
)
def test_wrong_argument_types(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_inputs_and_errors():
    assert fn.mean([1, 2]) == 1.5 and fn.mean(np.array([[1.0], [3.0]])) == 2.0 and fn.length(7.0) == 1
    with pytest.raises(ValueError, match="one dimension"):
        fn.mean(np.ones((2, 2)))
    with pytest.raises(TypeError):
        fn.quantize(np.ones(3), n_bins=2.5)
    with pytest.raises(ValueError):
        fn.differencing(np.ones(3), lag=-1)
    with pytest.raises(ValueError):
        fn.box_cox(np.array([-1.0, 2.0]))
    np.testing.assert_allclose(fn.box_cox(np.array([1.0, 2, 4]), lmbda=0), np.log([1, 2, 4]))
    assert fn.box_cox(np.array([1.0, 2, 4, 3])).shape == (4,)


def test_module_members_are_documented_functions():
    members = sorted(dir(fn))
    for name in members:
        doc = getattr(fn, name).__doc__
        assert doc is not None, name
        value = getattr(fn, name)
        if rt.is_function(value):
            assert value.__name__ == name and value.__module__ == fn.__name__
            lines = doc.split("\n")
            assert len(lines) > 1 and lines[1].strip(), name
            assert pickle.loads(pickle.dumps(value)) is value
    expected = {v.__name__ for v in fnm.MAPPING.values() if callable(v)}
    expected |= {"mean", "median", "std", "count", "skew", "sum", "max", "min", "kurt",
                 "mean_second_derivative_central", "wavelet_feature_haar"}
    assert expected <= set(members)
    # every mapped function gives a result for a plain window
    window = pd.Series(np.linspace(1, 3, 16) + np.sin(np.arange(16)))
    for key, value in fnm.MAPPING.items():
        if callable(value):
            result = value(window)
            width = np.size(result)
            assert width == np.size(value(pd.Series(np.linspace(5, 9, 16)) + 0.5 * np.cos(np.arange(16)))), key
