"""Outcomes that a clearer refusal must not change.

A recommendation that never ranks takes any worker count (only one no pool can be sized from is
refused, before any work); a constructor that compares its count with 0 refuses None in the
worker-count rule's words; a fit that stores a series checks nothing, the methods that scan it
refuse values that are no numbers; and a refusal made clearer keeps the exception classes the
older errors had (a list or a frame given to the trend-to-residual fit, a column position beyond
64 bits, a dict given to the change-point scans).
"""
from typing import NamedTuple

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mSSA import Mssa
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mSSA_sliding_window import MssaMw
from zentra_ts_libs.deps.drell.anomaly_detection.sliding_detector_wrapper import SlidingWindowAnomalyModel
from zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster import TrendToResidualForecaster
from zentra_ts_libs.deps.drell.time_series.utils.lookback import intelligent_lookback_window
from zentra_ts_libs.deps.drell.utils import series_analysis_tools as sat
from zentra_ts_libs.drell.estimators.time_series.models.TrendToResidualForecaster import (
    TrendToResidualForecaster as FirstTreeTrendToResidual)


class Raises(NamedTuple):
    kinds: tuple  # every class the error must be an instance of
    text: str


SERIES = np.column_stack([np.sin(np.arange(120) / 3.0), np.cos(np.arange(120) / 7.0)])
THREE_ROWS = [[1.0], [2.0], [3.0]]
INT_COUNT = "an int that fits in 64 bits (a count of workers, negative counting back from every processor)"
POSITIONS = "must be column positions of X (integers), not "
NUMBERS = "must be a series or a table of numbers, not "


def stored(detector, signal):
    """What fit stored, and whether it returned the detector: numpy's array of the signal, unchecked."""
    fitted = detector.fit(signal)
    return fitted is detector, detector.ts_.dtype, detector.ts_.tolist()


def as_fit_stores(signal):
    values = np.asarray(signal)
    return True, values.dtype, values.tolist()


CASES = [
    # a look-back of the user's is the answer at once: the count is read only where the ranking runs
    ("recommend_lookback user_lookback, n_jobs None",
     lambda: sat.recommend_lookback(SERIES, 0, user_lookback=5, n_jobs=None), [5]),
    ("recommend_lookback user_lookback, n_jobs 2.5",
     lambda: sat.recommend_lookback(SERIES, 0, user_lookback=5, n_jobs=2.5), [5]),
    ("recommend_lookback_MTS user_lookback, n_jobs None",
     lambda: sat.recommend_lookback_MTS(SERIES, [0, 1], user_lookback=5, n_jobs=None), [5, 5]),
    ("recommend_lookback_MTS user_lookback, n_jobs 2.5",
     lambda: sat.recommend_lookback_MTS(SERIES, [0, 1], user_lookback=5, n_jobs=2.5), [5, 5]),
    # no candidate within max_lookback: the default, and no ranking that would read the count
    ("recommend_lookback without candidates, n_jobs None",
     lambda: sat.recommend_lookback(SERIES, 0, max_lookback=1, n_jobs=None), [8]),
    ("recommend_lookback unranked, n_jobs None",
     lambda: sat.recommend_lookback(SERIES, 0, opt_order=False, n_jobs=None),
     sat.recommend_lookback(SERIES, 0, opt_order=False)),
    # where the ranking runs the count is an int
    ("recommend_lookback ranked, n_jobs None", lambda: sat.recommend_lookback(SERIES, 0, n_jobs=None),
     Raises((TypeError,), "recommend_lookback(): argument 'n_jobs' must be int, not NoneType")),
    ("recommend_lookback_MTS ranked, n_jobs 2.5", lambda: sat.recommend_lookback_MTS(SERIES, [0, 1], n_jobs=2.5),
     Raises((TypeError,), "recommend_lookback_MTS(): argument 'n_jobs' must be int, not float")),
    # a count no pool can be sized from is refused before any work (the table is not read), whatever the call
    ("recommend_lookback user_lookback, n_jobs inf",
     lambda: sat.recommend_lookback("no table", 0, user_lookback=5, n_jobs=float("inf")),
     Raises((ValueError, OverflowError), f"recommend_lookback(): argument 'n_jobs' must be {INT_COUNT} or None, "
                                         "not inf")),
    ("recommend_lookback_MTS user_lookback, n_jobs NaN",
     lambda: sat.recommend_lookback_MTS("no table", [0, 1], user_lookback=5, n_jobs=float("nan")),
     Raises((ValueError,), f"recommend_lookback_MTS(): argument 'n_jobs' must be {INT_COUNT} or None, not nan")),
    ("recommend_lookback_MTS ranked, n_jobs beyond 64 bits",
     lambda: sat.recommend_lookback_MTS("no table", [0, 1], n_jobs=2 ** 64),
     Raises((ValueError, OverflowError), f"recommend_lookback_MTS(): argument 'n_jobs' must be {INT_COUNT}, "
                                         f"not {2 ** 64}")),
    # the constructor compares the count with 0: None is refused, in the rule's words without "or None"
    ("SlidingWindowAnomalyModel n_jobs None", lambda: SlidingWindowAnomalyModel(n_jobs=None),
     Raises((TypeError,), "The 'n_jobs' parameter of SlidingWindowAnomalyModel must be int. Got None instead.")),
    ("SlidingWindowAnomalyModel n_jobs inf", lambda: SlidingWindowAnomalyModel(n_jobs=float("inf")),
     Raises((ValueError, OverflowError), f"The 'n_jobs' parameter of SlidingWindowAnomalyModel must be {INT_COUNT}. "
                                         "Got inf instead.")),
    # X that is no two-dimensional array fails as the fit's steps fail on it, whatever its length: a type error
    # where the target column is selected, an attribute error where the "auto" look-back flattens it
    ("TrendToResidualForecaster list of three rows", lambda: TrendToResidualForecaster(lookback_win=1).fit(THREE_ROWS),
     Raises((TypeError,), "list indices must be integers or slices, not tuple")),
    ("TrendToResidualForecaster frame of three rows",
     lambda: TrendToResidualForecaster(lookback_win=1).fit(pd.DataFrame(THREE_ROWS)),
     Raises((TypeError,), "TrendToResidualForecaster.fit(): X must be a two-dimensional array (columns by position), "
                          "not DataFrame")),
    ("TrendToResidualForecaster frame of many rows",
     lambda: TrendToResidualForecaster(lookback_win=1).fit(pd.DataFrame(SERIES)),
     Raises((TypeError,), "TrendToResidualForecaster.fit(): X must be a two-dimensional array (columns by position), "
                          "not DataFrame")),
    ("TrendToResidualForecaster auto look-back, list of three rows",
     lambda: TrendToResidualForecaster().fit(THREE_ROWS),
     Raises((AttributeError,), "'list' object has no attribute 'flatten'")),
    ("first-tree TrendToResidualForecaster list of three rows",
     lambda: FirstTreeTrendToResidual(lookback_win=1).fit(THREE_ROWS),
     Raises((TypeError,), "list indices must be integers or slices, not tuple")),
    ("first-tree TrendToResidualForecaster frame of three rows",
     lambda: FirstTreeTrendToResidual(lookback_win=1).fit(pd.DataFrame(THREE_ROWS)),
     Raises((TypeError,), "TrendToResidualForecaster.fit(): X must be a two-dimensional array (columns by position), "
                          "not DataFrame")),
    # a column position whose whole part is beyond 64 bits: the conversion's OverflowError (a Python float) and
    # numpy's IndexError (a numpy float, which converts to a position outside the table) both still catch it
    ("intelligent_lookback_window target_columns 1e300", lambda: intelligent_lookback_window(SERIES, target_columns=1e300),
     Raises((ValueError, OverflowError, IndexError), f"intelligent_lookback_window(): argument 'target_columns' "
                                                     f"{POSITIONS}1e+300")),
    ("intelligent_lookback_window numpy float 1e300",
     lambda: intelligent_lookback_window(SERIES, target_columns=np.float64(1e300)),
     Raises((ValueError, OverflowError, IndexError), f"intelligent_lookback_window(): argument 'target_columns' "
                                                     f"{POSITIONS}1e+300")),
    ("intelligent_lookback_window feature_columns entry -1e19",
     lambda: intelligent_lookback_window(SERIES, feature_columns=[0, np.float64(-1e19)]),
     Raises((ValueError, OverflowError, IndexError), f"intelligent_lookback_window(): argument 'feature_columns' "
                                                     f"{POSITIONS}[0, -1e+19]")),
    # the scans refuse a dict as a value error (a 0-d array is no table) and a type error (no numbers)
    ("MssaMw.anomaly_score dict", lambda: MssaMw().anomaly_score({"a": 1}),
     Raises((ValueError, TypeError), f"MssaMw.anomaly_score(): argument 'X' {NUMBERS}{{'a': 1}}")),
    ("MssaMw.fit_predict dict", lambda: MssaMw().fit_predict({"a": 1}),
     Raises((ValueError, TypeError), f"MssaMw.fit_predict(): argument 'signal' {NUMBERS}{{'a': 1}}")),
    # fit converts and checks nothing
    ("MssaMw.fit texts and None", lambda: stored(MssaMw(), [1, "a", None]), as_fit_stores([1, "a", None])),
    ("MssaMw.fit dict", lambda: stored(MssaMw(), {"a": 1}), as_fit_stores({"a": 1})),
    ("MssaMw.fit text array", lambda: stored(MssaMw(), np.array(["a", "b"])), as_fit_stores(np.array(["a", "b"]))),
    ("Mssa.fit dict in a table", lambda: stored(Mssa(), [[{}, 1.0]]), as_fit_stores([[{}, 1.0]])),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_outcomes_kept_by_clearer_refusals(call, expected):
    if not isinstance(expected, Raises):
        assert call() == expected
        return
    with pytest.raises(Exception) as got:
        call()
    assert all(isinstance(got.value, kind) for kind in expected.kinds), type(got.value).__mro__
    assert str(got.value) == expected.text
