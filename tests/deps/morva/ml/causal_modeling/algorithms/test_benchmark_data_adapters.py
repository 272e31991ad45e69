"""Data (the event data record and its conversions) and Dataset (records by key in assignment order)."""
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.benchmark_data_adapters as bda
from zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries import TimeSeries
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_data_model import tes
from zentra_ts_libs.deps.morva.time_series import time_series

Data, Dataset = bda.Data, bda.Dataset


def own(cls):
    """The operations the class body defines, in order (ABCMeta adds its cache `_abc_impl`)."""
    return [k for k in vars(cls) if (not k.startswith("__") or k == "__init__") and k != "_abc_impl"]


def record(ts=(0.5, 1.25, 2.0625), eid=(3, 7, 3)):
    d = Data()
    d.set_ts(list(ts))
    d.set_eid(list(eid))
    return d


@pytest.fixture
def handed(monkeypatch):
    """The calls to_timeseries makes of the engine client's time_series: (frame, keywords)."""
    calls = []

    def recorder(frame, **kwargs):
        calls.append((frame, kwargs))
        return "series"

    monkeypatch.setattr(bda, "time_series", recorder)
    return calls


def test_module_binds_the_client_constructor_and_tes():
    assert bda.time_series is time_series and bda.tes is tes
    assert Data.__bases__ == (tes,) and Dataset.__bases__ == (object,)
    assert own(Data) == [
        "__init__", "set_variable_names", "get_variable_names", "set_feature_names_dict", "get_feature_names_dict",
        "set_event_type_names", "get_event_type_names", "to_dataframe", "to_array", "to_array_tuple",
        "to_timestamped_event_sequence", "to_timeseries", "to_timeseries_scaling_factor"]
    assert str(inspect.signature(Data.to_timeseries)) == (
        "(self, ts_column='timestamp', value_column='value', scaling_factor=None)")


def test_new_record_holds_dm_and_ts_and_its_getters_raise_key_errors():
    d = Data()
    assert d.get_datadict() == {"dm": None, "ts": None} and list(vars(d)) == ["_datadict"]
    assert d.get_ts() is None
    for getter, key in [("get_eid", "eid"), ("get_variable_names", "variable_names"),
                        ("get_feature_names_dict", "feature_names_dict"),
                        ("get_event_type_names", "event_type_names")]:
        with pytest.raises(KeyError) as info:
            getattr(d, getter)()
        assert info.value.args == (key,)


def test_name_setters_store_the_objects_themselves():
    d, names, features = Data(), ["a", "b"], {"a": ["x"]}
    assert d.set_variable_names(names) is None
    d.set_event_type_names(names)
    d.set_feature_names_dict(features)
    assert d.get_variable_names() is names and d.get_event_type_names() is names
    assert d.get_feature_names_dict() is features
    names.append("c")
    assert d.get_variable_names() == ["a", "b", "c"]


def test_to_dataframe_columns_index_and_rows():
    d = record()
    frame = d.to_dataframe()
    assert list(frame.columns) == ["timestamp", "value"]
    assert frame.index.equals(pd.RangeIndex(3))
    assert list(frame.itertuples(index=False, name=None)) == [(0.5, 3), (1.25, 7), (2.0625, 3)]
    frame.iloc[0, 0] = 99.0  # the frame holds its own values
    assert d.get_ts()[0, 0] == 0.5
    renamed = d.to_dataframe("t", value_column="e")
    assert list(renamed.columns) == ["t", "e"]
    same = d.to_dataframe("x", "x")
    assert list(same.columns) == ["x"] and same["x"].tolist() == [3, 7, 3]


def test_to_timeseries_hands_the_client_scaled_truncated_ticks(handed):
    d = record()
    assert d.to_timeseries() == "series"
    assert d.to_timeseries(scaling_factor=1) == "series"
    (first, kw1), (second, kw2) = handed
    assert kw1 == kw2 == {"ts_column": "timestamp", "value_column": "value"}
    assert first["timestamp"].dtype == np.int64 and first["timestamp"].tolist() == [500, 1250, 2062]
    assert second["timestamp"].tolist() == [0, 1, 2] and first["value"].tolist() == [3, 7, 3]
    np.testing.assert_array_equal(d.get_ts(), [[0.5], [1.25], [2.0625]])
    assert d.get_ts().shape == (3, 1) and d.get_ts().dtype == np.float64


@pytest.mark.parametrize("factor, ticks", [(1, [-1, 2]), (0, [0, 0]), (-2, [3, -5]), (2.5, [-3, 6])])
def test_to_timeseries_factor_on_the_left_and_truncation_toward_zero(handed, factor, ticks):
    record((-1.5, 2.5), (1, 2)).to_timeseries("t", "v", factor)
    frame, kwargs = handed[0]
    assert frame["t"].tolist() == ticks and kwargs == {"ts_column": "t", "value_column": "v"}


def test_to_timeseries_multiplies_value_by_value_with_the_factor_on_the_left(handed):
    seen = []

    class Factor:
        def __mul__(self, x):
            seen.append(x)
            return 10 * x

    record().to_timeseries(scaling_factor=Factor())
    assert seen == [0.5, 1.25, 2.0625] and handed[0][0]["timestamp"].tolist() == [5, 12, 20]


@pytest.mark.parametrize("ts", [(np.nan, 1.0), (1.0, np.inf)])
def test_to_timeseries_refuses_non_finite_ticks_with_pandas_error(handed, ts):
    d = record(ts, (1, 2))
    with pytest.raises(ValueError, match="non-finite"):
        d.to_timeseries()
    assert handed == []
    np.testing.assert_array_equal(d.get_ts().ravel(), ts)


def test_to_timeseries_rejects_a_factor_that_does_not_multiply(handed):
    with pytest.raises(TypeError):
        record().to_timeseries(scaling_factor=object())
    assert handed == []


def test_to_timeseries_scaling_factor_is_always_1000():
    d = Data()
    assert d.to_timeseries_scaling_factor() == 1000 and type(d.to_timeseries_scaling_factor("a", "b")) is int


def test_to_timeseries_through_the_engine_client_with_numeric_ids():
    series = record((2.0, 0.5, 1.25, 0.5), (7, 3, 5, 4)).to_timeseries()
    assert isinstance(series, TimeSeries)
    out = series.to_df(convert_dates=False)
    assert out["timestamp"].tolist() == [500, 500, 1250, 2000]  # sorted stably, the repeated tick kept
    assert out["value"].tolist() == [3.0, 4.0, 5.0, 7.0]


@pytest.mark.parametrize("ids", [["b", "a", "c"], [2**53 + 1, 3, 2**53 + 1]])
def test_to_timeseries_through_the_engine_client_with_text_and_integer_ids(ids):
    series = record((2.0, 0.5, 0.5), ids).to_timeseries()
    out = series.to_df(convert_dates=False)
    assert out["timestamp"].tolist() == [500, 500, 2000]  # sorted stably, the repeated tick kept
    values = out["value"].tolist()
    assert values == [ids[1], ids[2], ids[0]] and [type(v) for v in values] == [type(ids[1]), type(ids[2]),
                                                                              type(ids[0])]


def test_to_array_and_the_pair():
    d = record()
    arr = d.to_array()
    assert arr.shape == (3, 2) and arr.dtype == object
    assert arr[:, 0].tolist() == [0.5, 1.25, 2.0625] and arr[:, 1].tolist() == [3, 7, 3]
    first, second = d.to_array_tuple()
    assert first.dtype == second.dtype == object and first.shape == second.shape == (3,)
    assert first.tolist() == [0.5, 1.25, 2.0625] and second.tolist() == [3, 7, 3]


@pytest.mark.parametrize("names", [(), ("t", "e")])
def test_to_timestamped_event_sequence_gives_a_fresh_plain_tes(names):
    d = record()
    d.set_variable_names(["x"])
    seq = d.to_timestamped_event_sequence(*names)
    assert type(seq) is tes and set(seq.get_datadict()) == {"dm", "ts", "eid"}
    assert seq.get_ts().shape == (3, 1) and seq.get_eid().shape == (3, 1)
    np.testing.assert_array_equal(seq.get_ts(), [[0.5], [1.25], [2.0625]])
    np.testing.assert_array_equal(seq.get_eid(), [[3], [7], [3]])
    assert not np.shares_memory(seq.get_ts(), d.get_ts())


def test_zero_events():
    d = record((), ())
    frame = d.to_dataframe()
    assert list(frame.columns) == ["timestamp", "value"] and len(frame) == 0
    assert d.to_array().shape == (0, 2)
    assert [a.shape for a in d.to_array_tuple()] == [(0,), (0,)]


def test_one_event_keeps_its_row_in_every_form(handed):
    d = record((1.5,), (4,))
    frame = d.to_dataframe()
    assert frame.index.equals(pd.RangeIndex(1)) and list(frame.itertuples(index=False, name=None)) == [(1.5, 4)]
    assert d.to_array().tolist() == [[1.5, 4]]
    assert [a.tolist() for a in d.to_array_tuple()] == [[1.5], [4]]
    seq = d.to_timestamped_event_sequence()
    assert seq.get_ts().tolist() == [[1.5]] and seq.get_eid().tolist() == [[4]]
    d.to_timeseries()
    assert handed[0][0]["timestamp"].tolist() == [1500]


def test_one_event_reaches_the_engine_as_a_one_event_series():
    out = record((1.5,), (4,)).to_timeseries().to_df(convert_dates=False)
    assert out["timestamp"].tolist() == [1500] and out["value"].tolist() == [4.0]


@pytest.mark.parametrize("prepare, error, text", [
    (lambda d: None, AttributeError, "squeeze"),              # no timestamps
    (lambda d: d.set_ts([1.0, 2.0]), KeyError, "eid"),        # no event ids
    (lambda d: (d.set_ts([1.0, 2.0]), d.set_eid([1, 2, 3])), ValueError, "Length"),
])
@pytest.mark.parametrize("conversion", ["to_dataframe", "to_array", "to_array_tuple", "to_timestamped_event_sequence",
                                        "to_timeseries"])
def test_conversions_fail_without_changing_the_record(handed, prepare, error, text, conversion):
    d = Data()
    prepare(d)
    before = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in d.get_datadict().items()}
    with pytest.raises(error, match=text):
        getattr(d, conversion)()
    assert handed == [] and list(d.get_datadict()) == list(before)
    for key, value in before.items():
        np.testing.assert_array_equal(d.get_datadict()[key], value)


class Relabelled(Data):
    """A record whose frame has other columns and one more row: every conversion built on it changes."""

    def to_dataframe(self, ts_column="timestamp", value_column="value"):
        frame = super().to_dataframe(ts_column, value_column)
        return pd.concat([frame, pd.DataFrame({ts_column: [9.0], value_column: [1]})], ignore_index=True)

    def to_timeseries_scaling_factor(self, ts_column="timestamp", value_column="value"):
        return 10


class NarrowFrame(Data):
    """An override with a narrower signature still serves to_array."""

    def to_dataframe(self):
        return pd.DataFrame({"a": [1.0], "b": ["x"]})


def test_conversions_of_a_subclass_use_its_own_operations(handed):
    d = Relabelled()
    d.set_ts([0.5])
    d.set_eid([2])
    assert d.to_array().tolist() == [[0.5, 2], [9.0, 1]]
    assert [a.tolist() for a in d.to_array_tuple()] == [[0.5, 9.0], [2, 1]]
    seq = d.to_timestamped_event_sequence()
    assert type(seq) is tes and seq.get_ts().tolist() == [[0.5], [9.0]]
    d.to_timeseries()
    assert handed[0][0]["timestamp"].tolist() == [5, 90]
    assert NarrowFrame().to_array().tolist() == [[1.0, "x"]]
    assert [a.tolist() for a in NarrowFrame().to_array_tuple()] == [[1.0], ["x"]]


def test_dataset_keys_size_and_items():
    ds = Dataset()
    assert vars(ds) == {"_dataset_dict": {}, "keys": []} and ds.get_size() == 0
    records = [record(), Data(), record((1.0,), (2,))]
    for key, r in enumerate(records):
        ds[key] = r
    assert ds.get_keys() == [0, 1, 2] and ds.get_keys() is ds.keys and ds.get_size() == 3
    assert all(ds[k] is r for k, r in enumerate(records))
    with pytest.raises(KeyError) as info:
        ds[5]
    assert info.value.args == (5,)


def test_dataset_assigning_a_key_again_replaces_the_entry_and_lists_the_key_twice():
    ds, first, second = Dataset(), Data(), Data()
    ds["a"] = first
    ds[("b", 1)] = second
    ds["a"] = second
    assert ds["a"] is second and ds.get_keys() == ["a", ("b", 1), "a"] and ds.get_size() == 3
    assert len(ds._dataset_dict) == 2


def test_dataset_defines_no_other_container_operation():
    own = [k for k in vars(Dataset) if not k.startswith("__") or k in {"__init__", "__setitem__", "__getitem__"}]
    assert own == ["__init__", "__setitem__", "__getitem__", "get_keys", "get_size"]
    with pytest.raises(TypeError):
        len(Dataset())
    with pytest.raises(TypeError):
        Dataset()[[1]] = Data()  # an unhashable key is Python's TypeError


def test_dataset_refuses_keys_nested_beyond_the_hash_limit():
    key = ()
    for _ in range(200_000):
        key = (key,)
    ds = Dataset()
    with pytest.raises(ValueError):
        ds[key] = Data()
    with pytest.raises(ValueError):
        ds[key]
    assert ds.get_keys() == []


def test_pickle_round_trips():
    d = record()
    d.set_variable_names(["x", "y"])
    d.set_feature_names_dict({"x": ["f"]})
    restored = pickle.loads(pickle.dumps(d))
    assert type(restored) is Data and list(restored.get_datadict()) == list(d.get_datadict())
    np.testing.assert_array_equal(restored.get_eid(), d.get_eid())
    assert restored.get_variable_names() == ["x", "y"] and restored.get_feature_names_dict() == {"x": ["f"]}
    ds = Dataset()
    ds[0] = d
    back = pickle.loads(pickle.dumps(ds))
    assert back.get_keys() == [0] and type(back[0]) is Data and back[0].get_ts().tolist() == d.get_ts().tolist()
