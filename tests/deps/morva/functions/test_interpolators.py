"""Batch interpolators of TimeSeries.fillna: hand-computed fills, the ends, uneven
ticks, the missing-value marker, and the cubic spline against SciPy."""
import math

import numpy as np
import pandas as pd
import pytest
from scipy.interpolate import CubicSpline

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.functions import interpolators
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage

N = math.nan
GAPS = [N, 1.0, N, N, 4.0, N]


def filled(interpolator, values, ticks=None, missing=N):
    if ticks is None:
        ts = morva.time_series(values)
    else:
        ts = morva.time_series(pd.DataFrame({"timestamp": ticks, "value": values}), ts_column="timestamp",
                               value_column="value")
    return ts.fillna(interpolator, missing).to_df()["value"].to_numpy()


@pytest.mark.parametrize("make, values, ticks, missing, expected", [
    (lambda: interpolators.linear(), GAPS, None, N, [1, 1, 2, 3, 4, 4]),
    (lambda: interpolators.nearest(), GAPS, None, N, [1, 1, 1, 4, 4, 4]),
    (lambda: interpolators.prev(default_value=9), GAPS, None, N, [9, 1, 1, 1, 4, 4]),
    (lambda: interpolators.prev(), GAPS, None, N, [0, 1, 1, 1, 4, 4]),
    (lambda: interpolators.next(default_value=9), GAPS, None, N, [1, 1, 4, 4, 4, 9]),
    (lambda: interpolators.fill(7), GAPS, None, N, [7, 1, 7, 7, 4, 7]),
    (lambda: interpolators.cubic(fill_value=-1.0), GAPS, None, N, [-1, 1, 2, 3, 4, -1]),  # two points: a line
    (lambda: interpolators.cubic(), [N, 3.0, N], None, N, [0, 3, 0]),  # one point: the fill value
    (lambda: interpolators.linear(), [0.0, N, N, 20.0], [0, 10, 11, 20], N, [0, 10, 11, 20]),
    (lambda: interpolators.nearest(), [0.0, N, N, 20.0], [0, 10, 11, 20], N, [0, 0, 20, 20]),  # tie: earlier
    (lambda: interpolators.prev(), [3.0, -999.0, N, 5.0, -999.0, 6.0], None, -999, [3, 3, 3, 5, 5, 6]),
    (lambda: interpolators.linear(), [N, N], None, N, [N, N]),  # nothing to draw on
])
def test_hand_computed_fills(make, values, ticks, missing, expected):
    np.testing.assert_array_equal(filled(make(), values, ticks, missing), np.array(expected, dtype=float))


def test_cubic_is_scipys_natural_spline():
    rng = np.random.default_rng(0)
    ticks = np.cumsum(rng.integers(1, 5, size=40))
    values = np.sin(ticks / 7.0) + rng.normal(0, 0.1, 40)
    gaps = values.copy()
    hidden = np.r_[3, 7, 8, 15, 16, 17, 30]
    gaps[hidden] = np.nan
    gaps[[0, 39]] = np.nan  # outside the valid entries: the fill value
    valid = ~np.isnan(gaps)
    spline = CubicSpline(ticks[valid], gaps[valid], bc_type="natural")
    out = filled(interpolators.cubic(fill_value=-5.0), gaps, ticks)
    np.testing.assert_allclose(out[hidden], spline(ticks[hidden]), rtol=0, atol=1e-12)
    assert out[0] == -5.0 and out[39] == -5.0
    np.testing.assert_array_equal(out[valid], gaps[valid])


def test_builders_and_bad_interpolators():
    assert repr(interpolators.cubic(fill_value=2)) == "cubic(fill_value=2)"
    ts = morva.time_series([1.0, N])
    with pytest.raises(TSErrorWithMessage, match="^fillna needs an interpolator$"):
        ts.fillna(None)
    with pytest.raises(TypeError, match="interpolator"):
        ts.fillna("linear")
    with pytest.raises(TypeError):
        interpolators.fill()
    with pytest.raises(TypeError):
        interpolators.linear(1)
