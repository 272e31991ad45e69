"""Series of every value kind: event ids as integers and texts, lists of varying
length, the refusal of numeric operations on them, fractional ticks, pickling."""
import pickle

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
from zentra_ts_libs.deps.morva.functions import interpolators, transformers
from zentra_ts_libs.deps.morva.time_series import time_series


def events(ticks, values):
    return time_series(pd.DataFrame({"timestamp": np.asarray(ticks, dtype=np.int64), "value": values}),
                       ts_column="timestamp", value_column="value")


@pytest.mark.parametrize("values, dtype", [
    (np.array([7, 3, 9, 3], dtype=np.int64), np.int64),
    (["login", "fail", "login", "fail"], object),
    ([7, "fail", None, 2.5], object),
])
def test_event_ids_come_back_in_their_kind_sorted_stably(values, dtype):
    ticks = [30, 10, 30, 20]
    df = events(ticks, values).to_df()
    assert list(df.columns) == ["timestamp", "value"]
    assert df["timestamp"].dtype == np.int64 and df["timestamp"].tolist() == [10, 20, 30, 30]
    assert df["value"].dtype == dtype
    values = values.tolist() if isinstance(values, np.ndarray) else values
    expected = [values[1], values[3], values[0], values[2]]
    got = df["value"].tolist()
    assert [type(v) for v in got] == [type(v) for v in expected] and got == expected


def test_lists_of_varying_length_and_text_lists():
    ts = time_series([[1, 2], [3], "x", ["a", [4.5]]])
    vals = ts.to_df()["value"].tolist()
    assert vals == [[1, 2], [3], "x", ["a", [4.5]]]
    assert ts._j_ts.values().tolist() == vals


@pytest.mark.parametrize("op, name", [
    (lambda ts: ts.fillna(interpolators.linear()), "fillna"),
    (lambda ts: ts.shift(1), "shift"),
    (lambda ts: ts.transform(transformers.z_score()), "z_score()"),
    (lambda ts: ts.transform(transformers.awgn()), "awgn"),
])
def test_numeric_operations_name_themselves_on_general_values(op, name):
    with pytest.raises(TSErrorWithMessage, match=r"^%s.* needs numeric values \(the series holds texts\)$" % name):
        op(events([0, 1], ["a", "b"]))


def test_general_series_pickle_with_their_values():
    ts = events([2, 1, 2], ["b", "a", "c"])
    back = pickle.loads(pickle.dumps(ts))
    assert back.to_df()["value"].tolist() == ["a", "b", "c"]
    assert back.to_df()["timestamp"].tolist() == [1, 2, 2]
    ints = pickle.loads(pickle.dumps(events([0, 1], np.array([5, -2]))))
    assert ints.to_df()["value"].tolist() == [5, -2] and ints.to_df()["value"].dtype == np.int64


def test_whole_float_ticks_convert_and_fractional_ones_are_refused():
    whole = time_series(pd.DataFrame({"t": [2.0, 0.0, 1.0], "v": [2.0, 0.0, 1.0]}), ts_column="t", value_column="v")
    assert whole.to_df()["timestamp"].tolist() == [0, 1, 2]
    with pytest.raises(TSErrorWithMessage, match=r"the time column 't' holds a fractional time stamp \(0\.5\)"):
        time_series(pd.DataFrame({"t": [0.0, 0.5, 1.0], "v": [1.0, 2.0, 3.0]}), ts_column="t", value_column="v")


def test_several_columns_of_any_kind_give_one_list_per_tick():
    df = pd.DataFrame({"t": [1, 0], "kind": ["b", "a"], "n": [2, 1]})
    assert time_series(df, ts_column="t").to_df()["value"].tolist() == [["a", 1], ["b", 2]]
