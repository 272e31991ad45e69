"""time_series in its list and frame forms, and TimeSeries: shift, to_df shapes,
pickling, the package attribute chain."""
import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.time_series import time_series
from zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries import TimeSeries
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
from zentra_ts_libs.deps.morva.functions import interpolators


def test_series_modules_import_fresh_without_starting_the_context():
    code = ("import importlib\n"
            "for p in ('zentra_ts_libs.deps.morva.time_series', 'zentra_ts_libs.deps.morva.functions.interpolators',\n"
            "          'zentra_ts_libs.deps.morva.functions.transformers',\n"
            "          'zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries'):\n"
            "    importlib.import_module(p)\n"
            "import zentra_ts_libs.deps.morva as m\n"
            "from zentra_ts_libs.deps.morva import _engine\n"
            "print(_engine._context_started(), callable(m.time_series),\n"
            "      m.data_structures.time_series.TimeSeries.TimeSeries.__name__)")
    env = dict(os.environ, MORVA_LAZY_JVM="true")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "True", "TimeSeries"]


def test_one_function_under_both_paths_and_the_class_chain():
    assert morva.time_series is time_series
    assert morva.data_structures.time_series.TimeSeries.TimeSeries is TimeSeries
    ts = time_series([1.0, None, 3.0])
    assert isinstance(ts, TimeSeries) and len(ts) == 3
    assert ts._tsc is morva._get_context()
    df = ts.to_df()
    assert list(df.columns) == ["timestamp", "value"]
    assert df["timestamp"].dtype == np.int64 and df["timestamp"].tolist() == [0, 1, 2]
    np.testing.assert_array_equal(df["value"], [1.0, math.nan, 3.0])


def test_frame_forms_sort_by_tick_and_keep_duplicates():
    df = pd.DataFrame({"timestamp": [5, 2, 5, 1], "value": [50.0, 20.0, 51.0, 10.0], "other": [0, 0, 0, 0]})
    out = time_series(df, ts_column="timestamp", value_column="value").to_df()
    assert out["timestamp"].tolist() == [1, 2, 5, 5]
    assert out["value"].tolist() == [10.0, 20.0, 50.0, 51.0]
    wide = pd.DataFrame({"timestamps": [2, 1], "a": [1.0, 2.0], "b": [3.0, 4.0]})
    vec = time_series(wide, ts_column="timestamps").to_df(convert_dates=False)
    assert list(vec.columns) == ["timestamp", "a", "b"]
    assert vec.to_numpy().tolist() == [[1, 2.0, 4.0], [2, 1.0, 3.0]]
    single = time_series(wide[["timestamps", "a"]], ts_column="timestamps").to_df()
    assert list(single.columns) == ["timestamp", "value"]


def test_date_columns_become_epoch_milliseconds():
    dates = pd.to_datetime(["2024-01-01 00:00:00", "2024-01-01 00:00:01.5"])
    ts = time_series(pd.DataFrame({"t": dates, "value": [1.0, 2.0]}), ts_column="t", value_column="value")
    as_dates = ts.to_df()
    assert as_dates["timestamp"].tolist() == list(dates)
    ticks = ts.to_df(convert_dates=False)["timestamp"]
    assert ticks.tolist() == [1704067200000, 1704067201500]
    # Integer ticks are never turned into dates.
    assert time_series([1.0]).to_df(convert_dates=True)["timestamp"].dtype == np.int64


@pytest.mark.parametrize("amount, default, expected", [
    (1, 0, [0, 1, 2]),
    (-1, 9, [2, 3, 9]),
    (2.0, -1, [-1, -1, 1]),
    (0, 0, [1, 2, 3]),
    (7, None, [math.nan] * 3),
])
def test_shift(amount, default, expected):
    ts = time_series(pd.DataFrame({"timestamp": [10, 11, 12], "value": [1.0, 2.0, 3.0]}), ts_column="timestamp",
                     value_column="value")
    out = ts.shift(shift_amount=amount, default_value=default).to_df()
    assert out["timestamp"].tolist() == [10, 11, 12]
    np.testing.assert_array_equal(out["value"], expected)


def test_shift_refuses_fractions():
    with pytest.raises(TSErrorWithMessage, match="^shift_amount must be a whole number of entries$"):
        time_series([1.0, 2.0]).shift(shift_amount=2.5, default_value=0)


def test_vector_values_are_filled_per_component():
    wide = pd.DataFrame({"timestamp": [0, 1, 2], "a": [1.0, np.nan, 3.0], "b": [np.nan, 5.0, 6.0]})
    out = time_series(wide, ts_column="timestamp").fillna(interpolators.next(default_value=-1)).to_df()
    assert out.to_numpy().tolist() == [[0, 1.0, 5.0], [1, 3.0, 5.0], [2, 3.0, 6.0]]


def test_series_pickle_without_the_context():
    wide = pd.DataFrame({"timestamp": [3, 4], "x": [1.0, np.nan], "y": [2.0, 3.0]})
    ts = time_series(wide, ts_column="timestamp")
    back = pickle.loads(pickle.dumps(ts))
    assert type(back) is TimeSeries and back._tsc is morva._get_context()
    pd.testing.assert_frame_equal(back.to_df(), ts.to_df())
    assert "_tsc" not in ts.__getstate__()


def test_bad_inputs():
    with pytest.raises(TypeError):
        time_series([1.0, 2.0], ts_column="timestamp")
    with pytest.raises(TypeError):
        time_series(5)
    with pytest.raises(KeyError):
        time_series(pd.DataFrame({"value": [1.0]}), ts_column="timestamp", value_column="value")
    with pytest.raises(TSErrorWithMessage):
        time_series(pd.DataFrame({"t": [0.0, np.nan], "value": [1.0, 2.0]}), ts_column="t", value_column="value")
    with pytest.raises(TypeError):
        TimeSeries(morva._get_context(), [1.0])
