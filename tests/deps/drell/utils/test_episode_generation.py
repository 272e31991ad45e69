"""One row per episode from a long sensor table."""
import inspect

import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.utils.episode_generation import generate_episode_data


@pytest.fixture
def readings():
    return pd.DataFrame(
        {"id": [7, 3, 7], "t": [1, 2, 3], "a": [1.5, 2.5, 3.5], "b": [0, 0, 1]}, index=[10, 11, 12]
    )


def test_sub_tables_per_episode(readings):
    before = readings.copy()
    out = generate_episode_data(readings, "id", ["a", "b"], "t")
    assert list(out.columns) == ["id", "episode_data"] and out.index.tolist() == [0, 1]
    assert out.id.tolist() == [3, 7]
    cell = out.episode_data[1]
    assert isinstance(cell, pd.DataFrame) and list(cell.columns) == ["t", "a", "b"]
    assert cell.index.tolist() == [10, 12] and cell.a.tolist() == [1.5, 3.5]
    assert readings.equals(before)
    twice = generate_episode_data(readings, "id", ["a", "t"], "t").episode_data[0]
    assert list(twice.columns) == ["t", "a", "t"]


@pytest.mark.parametrize("kind", [1, 1.0])
def test_dictionaries_per_episode(readings, kind):
    out = generate_episode_data(readings, episode_id="id", sensor_columns=["a"], episode_data_type=kind)
    assert out.episode_data.tolist() == [{"a": {11: 2.5}}, {"a": {10: 1.5, 12: 3.5}}]


def test_no_columns_and_missing_ids(readings):
    frame = readings.assign(id=[7, None, 7])
    out = generate_episode_data(frame, "id")
    assert out.id.tolist() == [7] and out.episode_data[0].shape == (2, 0)
    assert generate_episode_data(frame, "id", episode_data_type=1).episode_data[0] == {}


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"episode_id": "id", "episode_data_type": 2}, Exception, "`episode_data_type` value is invalid. Provide value of either 0 or 1."),
        ({}, TypeError, None),
        ({"episode_id": "id", "sensor_columns": ["zz"]}, KeyError, None),
        ({"episode_id": "id", "sensor_columns": ("a",), "time_column": "t"}, TypeError, None),
    ],
)
def test_errors(readings, kwargs, error, text):
    with pytest.raises(error) as info:
        generate_episode_data(readings, **kwargs)
    if text:
        assert str(info.value) == text


def test_empty_input_fails_before_the_type_test(readings):
    with pytest.raises(ValueError):
        generate_episode_data(readings.iloc[:0], "id", ["a"], episode_data_type=2)
    assert str(inspect.signature(generate_episode_data)) == (
        "(input_df, episode_id=None, sensor_columns=None, time_column=None, episode_data_type=0)"
    )
