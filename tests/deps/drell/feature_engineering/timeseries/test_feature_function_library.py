"""Scalar window features: the values, types and edge cases of every function."""
import inspect
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import linregress

from zentra_ts_libs.deps.drell.feature_engineering.timeseries import feature_function_library as ffl
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import functions as fn

NAN = float("nan")
NAMES = ["past_value", "delta_diff", "RateofChange", "SumofChange", "AbsoluateSumofChange", "trend_slop",
         "corr_coefficient", "abs_energy", "mean_change", "mean_abs_change", "absolute_sum_of_changes",
         "mean_second_derivate_central", "count_above_mean", "count_below_mean", "first_location_of_maximum",
         "last_location_of_maximum", "percentage_of_reoccurring_values_to_all_values"]


def check(value, expected):
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(value, float) and math.isnan(value)
    return value == pytest.approx(expected)


@pytest.mark.parametrize(
    "name, x, expected",
    [
        ("RateofChange", [1, NAN, 4, 7], 2.0),
        ("RateofChange", [1, 4], 1.5),
        ("RateofChange", [NAN, 5], NAN),
        ("RateofChange", [NAN, NAN], NAN),
        ("SumofChange", [1, NAN, 4, 2], 1.0),
        ("AbsoluateSumofChange", [1, NAN, 4, 2], 5.0),
        ("absolute_sum_of_changes", [1, NAN, 4, 2], NAN),
        ("absolute_sum_of_changes", [3.0], 0),
        ("trend_slop", [NAN, 2, NAN, 4, 6], 2.0),
        ("corr_coefficient", [NAN, 2, NAN, 4, 6], 1.0),
        ("corr_coefficient", [3, 2, 1], -1.0),
        ("trend_slop", [5, 5, 5], 0.0),
        ("corr_coefficient", [5, 5, 5], 0.0),
        ("trend_slop", [5], NAN),
        ("abs_energy", [1, -2, 3], 14),
        ("abs_energy", [1.0, NAN], NAN),
        ("mean_change", [3], NAN),
        ("mean_change", [1, 4, 2], 0.5),
        ("mean_abs_change", [1, 4, 2], 2.5),
        ("mean_second_derivate_central", [1, 4, 9, 16], 1.0),
        ("mean_second_derivate_central", [1, 4], NAN),
        ("count_above_mean", [1, 2, 3, 4], 2),
        ("count_below_mean", [1, 2, 3, 4], 2),
        ("count_above_mean", [2, 2, 2], 0),
        ("count_below_mean", [1, NAN, 3], 0),
        ("first_location_of_maximum", [1, 5, 5, 2], 0.25),
        ("last_location_of_maximum", [1, 5, 5, 2], 0.75),
        ("first_location_of_maximum", [7], 0.0),
        ("last_location_of_maximum", [7], 1.0),
        ("first_location_of_maximum", [1, NAN, 9, NAN], 0.25),
        ("last_location_of_maximum", [1, NAN, 9, NAN], 1.0),
        ("percentage_of_reoccurring_values_to_all_values", [1, 1, 2, 3, 3, 3], 5 / 6),
        ("percentage_of_reoccurring_values_to_all_values", [1, 2, 3], 0.0),
        ("percentage_of_reoccurring_values_to_all_values", [NAN, NAN, 1], 0.0),
        ("past_value", [2, 5, 9], 2),
        ("delta_diff", [2, 5, 9], 7),
    ],
)
def test_values(name, x, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        value = getattr(ffl, name)(np.array(x, dtype=float))
    assert check(value, expected)
    if name in dir(fn):  # the shared features of the catalogue behave the same
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            assert check(getattr(fn, name)(np.array(x, dtype=float)), expected)


@pytest.mark.parametrize(
    "name, expected, kind",
    [
        ("SumofChange", 1, int),
        ("AbsoluateSumofChange", 5, int),
        ("absolute_sum_of_changes", 5, int),
        ("abs_energy", 21, int),
        ("RateofChange", 1 / 3, float),
        ("mean_change", 0.5, float),
        ("count_above_mean", 1, int),
        ("first_location_of_maximum", 1 / 3, float),
    ],
)
def test_integer_windows_keep_integer_sums(name, expected, kind):
    value = getattr(ffl, name)(np.array([1, 4, 2]))
    assert value == pytest.approx(expected) and isinstance(value, kind)
    assert isinstance(ffl.past_value(np.array([1, 4, 2])), np.integer)


@pytest.mark.parametrize(
    "name, expected",
    [("abs_energy", 0), ("absolute_sum_of_changes", 0), ("count_above_mean", 0), ("count_below_mean", 0),
     ("first_location_of_maximum", NAN), ("last_location_of_maximum", NAN), ("SumofChange", NAN),
     ("percentage_of_reoccurring_values_to_all_values", NAN), ("mean_change", NAN)],
)
def test_empty_windows(name, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert check(getattr(ffl, name)(np.array([])), expected)
    assert ffl.abs_energy(np.array([])) == 0 and type(ffl.abs_energy(np.array([]))) is int


def test_end_values_of_sequences_and_empty_windows():
    assert ffl.past_value([2, 5, 9]) == 2 and ffl.delta_diff([2, 5, 9]) == 7
    dated = pd.Series([4.0, 1, 6], index=pd.date_range("2020-01-01", periods=3))
    assert ffl.past_value(dated) == 4.0 and ffl.delta_diff(dated) == 2.0
    for name in ("past_value", "delta_diff"):
        with pytest.raises(IndexError):
            getattr(ffl, name)(np.array([]))
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        ffl.mean_change(np.array([1.0]))


def test_regression_matches_linregress():
    rng = np.random.default_rng(5)
    for _ in range(20):
        x = rng.normal(size=rng.integers(2, 30))
        x[rng.random(len(x)) < 0.2] = NAN
        v = x[~np.isnan(x)]
        if len(v) < 2:
            continue
        fit = linregress(np.arange(len(v)), v)
        assert ffl.trend_slop(x) == pytest.approx(fit.slope)
        assert ffl.corr_coefficient(x) == pytest.approx(fit.rvalue)
        assert ffl.percentage_of_reoccurring_values_to_all_values(np.round(x)) == pytest.approx(
            pd.Series(np.round(x)).value_counts().pipe(lambda c: c[c > 1].sum()) / len(x))


def test_signatures_and_documentation():
    assert ffl.__doc__ == "Additional functions for feature extraction."
    assert sorted(n for n in dir(ffl) if not n.startswith("_")) == sorted(NAMES)
    assert ffl.past_value.__doc__.startswith("return the head, i.e., oldest value in the window")
    assert ffl.corr_coefficient.__doc__.split("\n")[0] == "Computes coefficient."
    for name in NAMES:
        f = getattr(ffl, name)
        assert str(inspect.signature(f)) == "(x)"
        assert check(f(x=np.array([1.0, 2.0, 4.0])), f(np.array([1.0, 2.0, 4.0])))
        with pytest.raises(TypeError):
            f()
        with pytest.raises(TypeError):
            f(np.ones(2), 1)
        with pytest.raises(TypeError):
            f(np.ones(2), window=1)
