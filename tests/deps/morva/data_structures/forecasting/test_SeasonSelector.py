"""SeasonSelector: season lengths of regular series."""
import pickle

import numpy as np
import pytest

from zentra_ts_libs.deps.morva.data_structures.forecasting.SeasonSelector import SeasonSelector


def selector(ctx, *args):
    return SeasonSelector(ctx, ctx.packages.time_series.forecasting.util.RegularFFTSeasonSelector(*args))


def sine(n, period):
    return np.sin(2 * np.pi * np.arange(n) / period)


@pytest.mark.parametrize(
    "values, args, k, expected",
    [
        (sine(120, 12), (0.0,), 1, [12]),
        (sine(2000, 7) + sine(2000, 24), (0.0, 0), 2, [7, 24]),
        # 24 divides 168: the shorter season is a sub-season of the longer one
        (50 + 0.01 * np.arange(2000) + 10 * sine(2000, 24) + 5 * sine(2000, 168), (0.0, 0), 2, [168]),
        (np.random.default_rng(42).normal(size=1000), (0.0,), 2, []),
        (np.full(100, 3.5), (0.0,), 2, []),
        (1.0 + 0.5 * np.arange(100), (0.0,), 2, []),
        (sine(7, 3), (0.0,), 1, []),
        (sine(120, 12), (0.0, 10), 1, []),
        (sine(240, 12) + 0.5 * sine(240, 6), (0.0, 0), 2, [12]),  # the harmonic divides the season
    ],
)
def test_season_lengths(ctx, values, args, k, expected):
    found = selector(ctx, *args).get_multi_season_length(k, list(values))
    assert isinstance(found, list)
    found.sort()
    assert found == expected


def test_missing_values_are_filled_first(ctx):
    values = sine(240, 12)
    values[[3, 50, 51, 200]] = np.nan
    assert selector(ctx, 0.0).get_multi_season_length(1, values) == [12]
    assert selector(ctx, 0.0).get_multi_season_length(1, [np.nan] * 40) == []


def test_sub_season_tolerance(ctx):
    values = 3 * sine(3000, 75) + 2.5 * sine(3000, 24)
    assert sorted(selector(ctx, 0.0).get_multi_season_length(2, values)) == [24, 75]
    assert selector(ctx, 5.0).get_multi_season_length(2, values) == [75]  # 75 / 24 is within 5 % of 3


def test_pickles_with_its_engine_selector(ctx):
    s = selector(ctx, 0.5, 30)
    copy = pickle.loads(pickle.dumps(s))
    assert copy._j_season_selector.to_bytes() == s._j_season_selector.to_bytes()
    assert copy.get_multi_season_length(1, sine(120, 12)) == [12]
    with pytest.raises(TypeError):
        SeasonSelector(ctx, "selector")
