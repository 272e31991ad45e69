"""numpy_to_dataframe and timeseries_to_numpy: the round trip of the event adapters."""
import numpy as np
import pytest

from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
from zentra_ts_libs.deps.morva.ml.causal_modeling import util
from zentra_ts_libs.deps.morva.time_series import time_series


def test_one_column_events_round_trip_to_scalar_values():
    events = np.array([[1.0], [0.0], [3.0]])
    df = util.numpy_to_dataframe(data=events, timestamps=np.array([0, 5, 10]), time_column_name="timestamps")
    assert df.columns.tolist() == ["timestamps", "value_0"]
    ts = time_series(df, ts_column="timestamps")
    values, ticks = util.timeseries_to_numpy(ts)
    assert values.shape == (3,) and values.tolist() == [1.0, 0.0, 3.0] and ticks.tolist() == [0, 5, 10]


def test_shapes_and_columns():
    df = util.numpy_to_dataframe(data=np.arange(6.0).reshape(3, 2), timestamps=[2, 1, 0], time_column_name="t")
    assert df.columns.tolist() == ["t", "value_0", "value_1"] and df["t"].tolist() == [2, 1, 0]
    values, ticks = util.timeseries_to_numpy(time_series(df, ts_column="t"))
    assert values.tolist() == [[4.0, 5.0], [2.0, 3.0], [0.0, 1.0]] and ticks.tolist() == [0, 1, 2]
    flat = util.numpy_to_dataframe(data=np.array([1.0, 2.0]), timestamps=[0, 1], time_column_name="timestamps")
    assert flat.columns.tolist() == ["timestamps", "value"]
    with pytest.raises(TSErrorWithMessage, match=r"differ in length \(1 != 2\)"):
        util.numpy_to_dataframe(data=np.array([1.0, 2.0]), timestamps=[0], time_column_name="timestamps")
    with pytest.raises(ValueError, match="one- or two-dimensional"):
        util.numpy_to_dataframe(data=np.zeros((1, 1, 1)), timestamps=[0], time_column_name="timestamps")
