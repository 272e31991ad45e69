"""Season-period estimation."""
import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.drell.estimators.time_series.models import season_period_estimation as spe
from zentra_ts_libs.deps.drell.time_series.utils import season_period_estimation as alias

T = np.arange(480)
SINE = np.sin(2 * np.pi * T / 24)


def test_the_deps_module_binds_the_same_functions():
    for name in ("generalized_cross_validation_error", "guess_period", "fit_median_trend", "median_outlier_filter",
                 "spline_filter", "aglet", "periodogram_peaks", "periodogram"):
        assert getattr(alias, name) is getattr(spe, name)


@pytest.mark.parametrize("data, expected", [
    (SINE, 24), (SINE + 0.01 * T, 24), (pd.Series(SINE), 24), (list(SINE), 24),
    (np.ones(100), 0), (np.arange(4.0), 0), (np.arange(5.0), 0),
    (np.r_[SINE[:200], np.nan, SINE[201:]], 0),
])
def test_guess_period(data, expected):
    got = spe.guess_period(data)
    assert type(got) is int and got == expected


def test_guess_period_of_a_too_short_series_fails():
    with pytest.raises(ValueError):
        spe.guess_period(np.arange(2.0))


def test_periodogram_and_peaks():
    peaks = spe.periodogram_peaks(SINE)
    assert len(peaks) == 1 and peaks[0][0] == 24 and peaks[0][2:] == [22, 27]
    assert peaks[0][1] == pytest.approx(0.5)
    periods, power = spe.periodogram(np.random.default_rng(0).normal(size=1000))
    assert list(periods[:6]) == [500, 250, 167, 125, 100, 83] and power[0] == 0.0
    periods, _ = spe.periodogram(np.random.default_rng(0).normal(size=3000))
    assert periods[0] == 512
    assert spe.periodogram_peaks(np.ones(200)) is None
    assert spe.periodogram_peaks(SINE, thresh=1.5) is None
    # a threshold of 0 or less reports every period once and ends
    every = spe.periodogram_peaks(SINE, thresh=0.0)
    assert len(every) == len(spe.periodogram(SINE)[0])
    assert spe.periodogram_peaks(np.r_[SINE[:200], np.nan, SINE[201:]]) is None


def test_median_filter_aglet_and_trends():
    np.testing.assert_array_equal(spe.median_outlier_filter(np.array([1, 9, 2, 8, 3, 7, 4]), 5), [1, 9, 3, 7, 4, 7, 4])
    np.testing.assert_array_equal(spe.median_outlier_filter([1, 9, 2, 8, 3, 7, 4], 4), [1, 9, 3, 7, 4, 7, 4])
    assert spe.median_outlier_filter(np.array([1, 4, 2]), 3).dtype.kind == "i"
    x = np.random.default_rng(1).normal(size=3000)
    expected = np.array([np.median(x[i - 511:i + 512]) for i in range(511, 3000 - 511)])
    np.testing.assert_array_equal(spe.median_outlier_filter(x, 1023)[511:-511], expected)
    assert np.isnan(spe.median_outlier_filter(np.r_[1.0, np.nan, 2.0, 3.0, 4.0], 3)[1:3]).all()
    with pytest.raises(TypeError):
        spe.median_outlier_filter(x, 5.0)
    src = np.array([5.0, 1.0, 2.0, 3.0, 4.0, 5.0, 0.0])
    np.testing.assert_allclose(spe.aglet(src, 3), [2.5, 1.0, 2.0, 3.0, 4.0, 5.0, 3.0])
    dst = src.copy()
    assert spe.aglet(src, 3, dst) is dst
    np.testing.assert_array_equal(spe.aglet(src, 1), src)
    np.testing.assert_array_equal(spe.fit_median_trend(src, 1), src)
    np.testing.assert_array_equal(spe.fit_median_trend(x[:50], 2.5), spe.fit_median_trend(x[:50], 2))
    sq = np.arange(20.0) ** 2
    np.testing.assert_allclose(spe.spline_filter(sq, 2), sq, atol=1e-8)


@pytest.mark.parametrize("data, period, mse, seasons", [
    ([1, 2, 3, 1, 2, 3], 3, 0.0, [1.0, 2.0, 3.0]),
    ([1, 3, 2, 2], 2, 1.0, [1.5, 2.5]),
    ([2.0, 4.0, 6.0, 3.0, 5.0, 10.0], 3, 6.0, [2.5, 4.5, 8.0]),
])
def test_generalized_cross_validation_error(data, period, mse, seasons):
    got, means = spe.generalized_cross_validation_error(data, period)
    assert got == pytest.approx(mse) and list(means) == pytest.approx(seasons)


def test_generalized_cross_validation_error_of_short_series_and_bad_periods():
    mse, means = spe.generalized_cross_validation_error([1.0, 2.0, 3.0], 2)
    assert np.isnan(mse) and len(means) == 2
    assert np.isnan(spe.generalized_cross_validation_error([], 3)[0])
    with pytest.raises(TypeError):
        spe.generalized_cross_validation_error([1.0, 2.0], 2.0)
    with pytest.raises(ValueError):
        spe.generalized_cross_validation_error([1.0, 2.0], -1)
