"""observations: the dispatch between the three forms, the tick and inter-arrival rules,
in-place sorting, against recorders; then one collection of the real engine client."""
import numpy as np
import pytest

import zentra_ts_libs.deps.morva.data_structures.cross_language.PythonObservationCollection as poc_module
from zentra_ts_libs.deps.morva import observations as obs_module
from zentra_ts_libs.deps.morva.observations import observations

from recording_context import RecordingContext

HIGH = 9223372036854775807
LOW = -9223372036854775806


class Recorder:
    """The client constructors the module reaches, recording their arguments and the order of events."""

    def __init__(self, monkeypatch):
        self.events = []
        self.ctx = RecordingContext()
        rec = self

        def get_context():
            rec.events.append("context")
            return rec.ctx

        class Bound:
            def __init__(self, *args):
                self.args = args
                rec.events.append(("BoundTimeSeries", args))

        class Collection:
            def __init__(self, data, iat=None):
                self.data, self.iat = data, iat
                rec.events.append(("PythonObservationCollection", data, iat))

        class Builder:
            def __init__(self):
                self.added = []
                rec.events.append("builder")

            def add(self, o):
                self.added.append(o)

            def result(self):
                return ("result", self.added)

        monkeypatch.setattr(obs_module, "_get_context", get_context)
        monkeypatch.setattr(obs_module, "BoundTimeSeries", Bound)
        monkeypatch.setattr(obs_module, "builder", Builder)
        monkeypatch.setattr(poc_module, "PythonObservationCollection", Collection)

    def array_parts(self, result):
        """(ticks, values, iat) handed to the host collection, checking the engine-side wiring."""
        tsc, j_bound, py_coll = result.args
        assert tsc is self.ctx
        args, kwargs = self.ctx.called("time_series.core.timeseries.BoundTimeSeries")[-1]
        assert args == (py_coll,) and kwargs == {}
        assert j_bound._path == "packages.time_series.core.timeseries.BoundTimeSeries()"
        ticks, values = py_coll.data
        return ticks, values, py_coll.iat


@pytest.fixture
def rec(monkeypatch):
    return Recorder(monkeypatch)


def test_no_arguments_give_the_empty_collection_of_the_context(rec):
    result = observations()
    assert result.args == (rec.ctx,)
    assert rec.events == ["context", ("BoundTimeSeries", (rec.ctx,))]


@pytest.mark.parametrize("kwargs, ticks, iat", [
    ({}, [0, 1, 2, 3], (1, 1)),
    ({"period": 5}, [0, 5, 10, 15], (5, 5)),
])
@pytest.mark.parametrize("as_keyword", [False, True])
def test_generated_ticks(rec, kwargs, ticks, iat, as_keyword):
    values = np.array([1.0, 2.0, 3.0, 4.0])
    result = observations(values=values, **kwargs) if as_keyword else observations(values, **kwargs)
    got_ticks, got_values, got_iat = rec.array_parts(result)
    assert got_values is values
    assert isinstance(got_ticks, np.ndarray) and got_ticks.tolist() == ticks
    assert got_iat == iat and type(got_iat[0]) is int


@pytest.mark.parametrize("ticks", [np.array([0, 2, 3, 7]), np.array([0.0, 2.0, 3.0, 7.0]),
                                   np.array([0, 2, 3, 7], dtype=np.int32), [0, 2, 3, 7]],
                         ids=["int64", "float64", "int32", "list"])
def test_supplied_ticks_give_their_smallest_and_largest_step(rec, ticks):
    _, _, iat = rec.array_parts(obs_module._numpy_array(rec.ctx, ticks, np.arange(4.0)))
    assert iat == (1, 4)
    assert type(iat[0]) is type(ticks[1] - ticks[0]) and type(iat[1]) is type(iat[0])


def test_period_keyword_overrides_supplied_ticks(rec):
    ticks, values = np.array([0, 2, 3, 7]), np.arange(4.0)
    got_ticks, _, iat = rec.array_parts(observations(ticks, values, period=7))
    assert got_ticks is ticks and iat == (7, 7)


def test_time_ticks_keyword_with_one_array(rec):
    ticks, values = np.array([5, 6, 9]), np.arange(3.0)
    got_ticks, got_values, iat = rec.array_parts(observations(values, time_ticks=ticks))
    assert got_ticks is ticks and got_values is values and iat == (1, 3)


@pytest.mark.parametrize("ticks", [np.array([4]), np.array([], dtype=np.int64), np.array([4.0]), [4]],
                         ids=["one-int64", "none", "one-float", "one-in-a-list"])
def test_fewer_than_two_ticks_keep_the_sentinels(rec, ticks):
    _, _, iat = rec.array_parts(obs_module._numpy_array(rec.ctx, ticks, np.zeros(len(ticks))))
    assert iat == (HIGH, LOW)


def test_sort_reorders_the_callers_arrays_in_place(rec):
    ticks, values = np.array([3, 1, 2]), np.array([30.0, 10.0, 20.0])
    got_ticks, got_values, iat = rec.array_parts(observations(ticks, values, sort=True))
    assert got_ticks is ticks and got_values is values
    assert ticks.tolist() == [1, 2, 3] and values.tolist() == [10.0, 20.0, 30.0]
    assert iat == (1, 1)


def test_sort_false_leaves_the_arrays(rec):
    ticks, values = np.array([3, 1, 2]), np.array([30.0, 10.0, 20.0])
    _, _, iat = rec.array_parts(observations(ticks, values, sort=0))
    assert ticks.tolist() == [3, 1, 2] and iat == (-2, 1)


def test_positional_arrays_win_over_keywords(rec):
    a, b, c, d = (np.array([0, 1]), np.array([1.0, 2.0]), np.array([7, 8]), np.array([5.0, 6.0]))
    got_ticks, got_values, _ = rec.array_parts(observations(a, b, time_ticks=c, values=d))
    assert got_ticks is a and got_values is b
    got_ticks, got_values, _ = rec.array_parts(observations(b, values=d))
    assert got_values is b


def test_three_arrays_without_values_fail_on_the_missing_key(rec):
    with pytest.raises(KeyError, match="values"):
        observations(np.arange(2), np.arange(2), np.arange(2))
    # with the keyword, the positional arrays are ignored
    d = np.array([1.0, 2.0])
    _, got_values, _ = rec.array_parts(observations(np.arange(2), np.arange(2), np.arange(2), values=d))
    assert got_values is d


def test_an_ndarray_subclass_takes_the_array_form(rec):
    class Sub(np.ndarray):
        pass

    values = np.arange(3.0).view(Sub)
    _, got_values, _ = rec.array_parts(observations(values))
    assert got_values is values


@pytest.mark.parametrize("args, kwargs", [
    (([1.0, 2.0, 3.0],), {}),
    (((0, 1.5), (1, 2.5)), {"period": 4}),
])
def test_observation_form(rec, args, kwargs):
    assert observations(*args, **kwargs) == ("result", list(args))
    assert rec.events == ["context", "builder"]


def test_of_without_arguments_returns_the_empty_result(rec):
    assert obs_module._of() == ("result", [])


def test_the_documentation_text():
    assert observations.__doc__ == (
        "\nmain entry-point for creation of "
        ":class:`~zentra_ts_libs.deps.morva.data_structures.observations.ObservationCollection.ObservationCollection`\n")


def test_real_collections():
    ts = observations(np.array([0, 2, 5]), np.array([1.0, 2.0, 3.0]))
    assert [(o.time_tick, o.value) for o in ts] == [(0, 1.0), (2, 2.0), (5, 3.0)]
    assert [(o.time_tick, o.value) for o in observations(np.array([4.0, 5.0]), period=3)] == [(0, 4.0), (3, 5.0)]
    assert len(observations()) == 0
    built = observations((1, 7.0), (3, 8.0))
    assert [(o.time_tick, o.value) for o in built] == [(1, 7.0), (3, 8.0)]


def test_real_collections_keep_the_sentinel_bounds():
    one = observations(np.array([4]), np.array([1.0]))
    assert one._py_observations.iat == (HIGH, LOW)
    assert [(o.time_tick, o.value) for o in one] == [(4, 1.0)]
