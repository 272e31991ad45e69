"""resample, reducers and expressions; every batch operation pickles and deep-copies by
kind and settings (estimators hold them as parameters and clone them)."""
import copy
import math
import pickle

import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
from zentra_ts_libs.deps.morva.functions import expressions, interpolators, reducers, transformers


def series(ticks, values):
    return morva.time_series(pd.DataFrame({"t": ticks, "v": values}), ts_column="t", value_column="v")


def pairs(ts):
    df = ts.to_df(convert_dates=False)
    return df["timestamp"].tolist(), df.drop(columns="timestamp").to_numpy().tolist()


@pytest.mark.parametrize("make", [
    interpolators.linear, interpolators.nearest, lambda: interpolators.cubic(fill_value=2.5),
    lambda: interpolators.prev(default_value=1.5), lambda: interpolators.next(default_value=-1.0),
    lambda: interpolators.fill(3.0), transformers.difference, transformers.z_score,
    lambda: transformers.awgn(mean=0.5, sd=2.0), lambda: transformers.mwgn(mean=1.0, sd=0.2),
    reducers.average, reducers.standard_deviation, lambda: expressions.id(key=3),
])
def test_pickle_and_deepcopy_keep_kind_and_settings(make):
    original = make()
    for back in (pickle.loads(pickle.dumps(original)), copy.deepcopy(original)):
        assert type(back) is type(original) and repr(back) == repr(original) and back is not original


def test_an_estimator_holding_an_interpolator_clones():
    from sklearn.base import BaseEstimator, clone

    class Holder(BaseEstimator):
        def __init__(self, interpolator=None):
            self.interpolator = interpolator

    c = clone(Holder(interpolator=interpolators.linear()))
    assert repr(c.interpolator) == repr(interpolators.linear())


def test_resample_linear_midpoints_and_vector_components():
    assert pairs(series([0, 2, 4], [0.0, 2.0, 8.0]).resample(1, interpolators.linear())) == (
        [0, 1, 2, 3, 4], [[0.0], [1.0], [2.0], [5.0], [8.0]])
    wide = pd.DataFrame({"t": [0, 3], "a": [0.0, 3.0], "b": [6.0, 0.0]})
    out = morva.time_series(wide, ts_column="t").resample(2, interpolators.linear())
    assert pairs(out) == ([0, 2], [[0.0, 6.0], [2.0, 2.0]])
    # a repeated grid tick keeps its last observation; an observation between grid ticks bounds the gap
    assert pairs(series([0, 0, 3, 4], [1.0, 2.0, 5.0, 6.0]).resample(2, interpolators.prev())) == (
        [0, 2, 4], [[2.0], [2.0], [6.0]])
    assert pairs(morva.time_series([]).resample(5, interpolators.linear())) == ([], [])


@pytest.mark.parametrize("period, error, text", [
    (0, TSErrorWithMessage, "at least 1 tick, got 0"),
    (1.5, TSErrorWithMessage, "period must be a whole number"),
    ("1", TypeError, "'period' must be int"),
    (1, TSErrorWithMessage, "resample: the grid would hold more than 10000000 points"),
])
def test_resample_refusals(period, error, text):
    ts = series([0, 40_000_000], [1.0, 2.0]) if text.startswith("resample:") else series([0, 2], [1.0, 2.0])
    with pytest.raises(error, match=text):
        ts.resample(period, interpolators.linear())
    with pytest.raises(TSErrorWithMessage, match="resample needs an interpolator"):
        ts.resample(1, None)


def test_reducers_match_numpy_with_nan_ignored():
    values = [1.0, math.nan, 4.0, 2.5, -3.0]
    mts = morva.multi_time_series({"a": morva.time_series(values), "flat": morva.time_series([2.0, 2.0])})
    avg, sd = mts.reduce(reducers.average()), mts.reduce(reducers.standard_deviation())
    assert avg["a"] == pytest.approx(np.nanmean(values), rel=1e-12)
    assert sd["a"] == pytest.approx(np.nanstd(values, ddof=1), rel=1e-12)
    assert (avg["flat"], sd["flat"]) == (2.0, 0.0)


def test_expression_id_picks_elements_of_each_kind():
    b = morva.builder()
    for t, row in enumerate([[1.0, 10.0], [2.0, 20.0]]):
        b.add((t, row))
    vec = b.result().to_time_series()
    assert pairs(vec.map(expressions.id(key=1))) == ([0, 1], [[10.0], [20.0]])
    texts = morva.time_series([["a", "b"], ["c", "d", "e"]])
    assert texts.map(expressions.id(key=1)).to_df()["value"].tolist() == ["b", "d"]
    with pytest.raises(TSErrorWithMessage, match=r"id\(key=2\): the value at tick 0 has 2 elements"):
        texts.map(expressions.id(key=2))
    with pytest.raises(TSErrorWithMessage, match=r"id\(key=0\) needs list values"):
        morva.time_series([1.0]).map(expressions.id(key=0))
    with pytest.raises(TSErrorWithMessage, match="key must be at least 0"):
        expressions.id(key=-1)
