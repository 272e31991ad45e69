"""Observation collections: the engine BoundTimeSeries over a host collection, the
client's BoundTimeSeries and Observation, the series builder, as the observation
helpers drive them."""
import copy
import pickle

import numpy as np
import pytest

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva._others import builder
from zentra_ts_libs.deps.morva.data_structures import BoundTimeSeries, Observation
from zentra_ts_libs.deps.morva.data_structures.cross_language.PythonObservationCollection import \
    PythonObservationCollection
from zentra_ts_libs.deps.morva.data_structures.observations.ObservationCollection import ObservationCollection
from zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries import TimeSeries
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
from zentra_ts_libs.deps.morva.time_series import time_series

SENTINELS = (9223372036854775807, -9223372036854775806)


def from_arrays(ticks, values, iat=SENTINELS):
    """The array form of the observation helpers."""
    ctx = _get_context()
    host = PythonObservationCollection((ticks, values), iat=iat)
    engine = ctx.packages.time_series.core.timeseries.BoundTimeSeries(host)
    return BoundTimeSeries(ctx, engine, host), host, engine


def pairs(coll):
    return [(o.time_tick, o.value) for o in coll]


@pytest.mark.parametrize("ticks, values, expected", [
    (np.array([3, 1, 2]), np.array([30.0, 10.0, 20.0]), [(1, 10.0), (2, 20.0), (3, 30.0)]),
    (np.array([2.0, 0.0, 2.0]), np.array([1.0, 2.0, 3.0]), [(0, 2.0), (2, 1.0), (2, 3.0)]),
    (np.array([5]), np.array([[1.0, 2.0]]), [(5, [1.0, 2.0])]),
    (np.array([1, 0]), np.array(["b", "a"], dtype=object), [(0, "a"), (1, "b")]),
    (np.array([], dtype=np.int64), np.array([]), []),
])
def test_array_form_sorts_stably_and_keeps_the_host_as_given(ticks, values, expected):
    coll, host, engine = from_arrays(ticks, values)
    assert host.time_ticks is ticks and host.values is values and host.iat == SENTINELS
    assert engine.iat() == SENTINELS
    assert isinstance(coll, ObservationCollection) and coll._py_observations is host
    assert pairs(coll) == expected and len(coll) == len(expected)
    assert all(type(o.time_tick) is int for o in coll)


@pytest.mark.parametrize("ticks, values, text", [
    (np.array([1, 2, 3]), np.array([1.0, 2.0]), r"^time stamps and values differ in length \(3 != 2\)$"),
    (np.array([0.0, 0.5]), np.array([1.0, 2.0]), "fractional time stamp"),
])
def test_array_form_refusals(ticks, values, text):
    with pytest.raises(TSErrorWithMessage, match=text):
        from_arrays(ticks, values)


def test_first_last_and_the_empty_collection():
    coll, _, _ = from_arrays(np.array([4, 2]), np.array([40.0, 20.0]))
    assert (coll.first().time_tick, coll.first().value) == (2, 20.0)
    assert (coll.last().time_tick, coll.last().value) == (4, 40.0)
    empty = BoundTimeSeries(_get_context())
    assert len(empty) == 0 and list(empty) == []
    for op in (empty.first, empty.last):
        with pytest.raises(TSErrorWithMessage, match="^the collection is empty$"):
            op()


def test_series_materialize_and_back():
    ts = time_series([1.0, 2.0, 3.0])
    coll = ts.materialize()
    assert isinstance(coll, BoundTimeSeries) and pairs(coll) == [(0, 1.0), (1, 2.0), (2, 3.0)]
    back = coll.to_time_series()
    assert isinstance(back, TimeSeries) and back.to_df()["value"].tolist() == [1.0, 2.0, 3.0]


def test_builder_takes_pairs_and_observations_and_sorts_stably():
    assert morva.builder is builder
    b = builder()
    assert b.result().__class__ is BoundTimeSeries and len(b.result()) == 0
    b.add((5, [1.0, 2.0]))
    b.add(Observation(_get_context(), 3, [3.0, 4.0]))
    b.add([5.0, [5.0, 6.0]])
    out = b.result()
    assert pairs(out) == [(3, [3.0, 4.0]), (5, [1.0, 2.0]), (5, [5.0, 6.0])]
    ts = out.to_time_series()
    assert ts.to_df(convert_dates=False).columns.tolist() == ["timestamp", "value_0", "value_1"]


@pytest.mark.parametrize("bad, text", [
    ([1.0, 2.0, 3.0], r"add needs an Observation or a \(time tick, value\) pair, got \[1\.0, 2\.0, 3\.0\]"),
    (7, "got 7"),
    ((0.5, 1.0), "time tick must be a whole number"),
])
def test_builder_refuses_other_arguments(bad, text):
    with pytest.raises(TSErrorWithMessage, match=text):
        builder().add(bad)


def test_collections_and_observations_pickle_and_copy_without_the_context():
    coll, _, _ = from_arrays(np.array([2, 1]), np.array(["b", "a"], dtype=object))
    for back in (pickle.loads(pickle.dumps(coll)), copy.deepcopy(coll)):
        assert pairs(back) == [(1, "a"), (2, "b")] and back._tsc is _get_context()
        assert back._j_observations.iat() == SENTINELS
        assert back._py_observations.iat == SENTINELS
    obs = pickle.loads(pickle.dumps(Observation(_get_context(), 7, [1.0])))
    assert (obs.time_tick, obs.value, obs._tsc) == (7, [1.0], _get_context())
    assert "_tsc" not in coll.__getstate__()


def observations(*args, **kw):
    """The observation helpers' dispatch and array form, as they call the client."""
    ctx = _get_context()
    if "values" in kw or (args and isinstance(args[0], np.ndarray)):
        period, sort = kw.get("period", 1), kw.get("sort", False)
        if len(args) == 2:
            ticks, values = args
        else:
            values = args[0] if len(args) == 1 else kw["values"]
            ticks = kw.get("time_ticks", np.arange(0, len(values) * period, period))
        if sort:
            inds = np.argsort(ticks)
            ticks[:] = ticks[inds]
            values[:] = values[inds]
        if (len(args) == 2 or "time_ticks" in kw) and "period" not in kw:
            lo, hi = 9223372036854775807, -9223372036854775806
            for i in range(len(ticks) - 1):
                cur = ticks[i + 1] - ticks[i]
                lo, hi = min(lo, cur), max(hi, cur)
            iat = (lo, hi)
        else:
            iat = (period, period)
        host = PythonObservationCollection((ticks, values), iat=iat)
        return BoundTimeSeries(ctx, ctx.packages.time_series.core.timeseries.BoundTimeSeries(host), host)
    if args:
        b = builder()
        for a in args:
            b.add(a)
        return b.result()
    return BoundTimeSeries(ctx)


V4 = np.array([1.0, 2.0, 3.0, 4.0])


@pytest.mark.parametrize("args, kw, ticks, iat", [
    ((V4,), {}, [0, 1, 2, 3], (1, 1)),
    ((V4,), {"period": 5}, [0, 5, 10, 15], (5, 5)),
    ((), {"values": V4}, [0, 1, 2, 3], (1, 1)),
    ((np.array([0, 2, 3, 7]), V4), {}, [0, 2, 3, 7], (1, 4)),
    ((np.array([0, 2, 3, 7]), V4), {"period": 7}, [0, 2, 3, 7], (7, 7)),
    ((V4,), {"time_ticks": np.array([1, 2, 4, 8])}, [1, 2, 4, 8], (1, 4)),
    ((np.array([3]), np.array([1.0])), {}, [3], SENTINELS),
    ((V4,), {"period": 2.0}, [0, 2, 4, 6], (2.0, 2.0)),
])
def test_the_observation_helpers_edge_cases(args, kw, ticks, iat):
    coll = observations(*args, **kw)
    assert [o.time_tick for o in coll] == ticks
    assert coll._py_observations.iat == iat and coll._j_observations.iat() == tuple(int(x) for x in iat)


def test_the_observation_helpers_sort_and_other_forms():
    ticks, values = np.array([3, 1, 2]), np.array([30.0, 10.0, 20.0])
    coll = observations(ticks, values, sort=True)
    assert ticks.tolist() == [1, 2, 3] and values.tolist() == [10.0, 20.0, 30.0]
    assert pairs(coll) == [(1, 10.0), (2, 20.0), (3, 30.0)] and coll._py_observations.iat == (1, 1)
    assert len(observations()) == 0
    two = observations(Observation(_get_context(), 1, 5.0), Observation(_get_context(), 0, 4.0), period=3)
    assert pairs(two) == [(0, 4.0), (1, 5.0)]
    with pytest.raises(TSErrorWithMessage, match="fractional time stamp"):
        observations(V4, period=0.5)
    with pytest.raises(TSErrorWithMessage, match=r"add needs an Observation"):
        observations([1.0, 2.0, 3.0])


def test_observation_repr_and_equality_read_the_stored_tick_and_value():
    a = Observation(_get_context(), np.int64(4), [1.0, 2.0])
    assert repr(a) == "Observation(4, [1.0, 2.0])" and type(a.time_tick) is int
    assert a == Observation(_get_context(), 4, [1.0, 2.0])
    assert a != Observation(_get_context(), 5, [1.0, 2.0]) and a != Observation(_get_context(), 4, [1.0])
    a.value = "changed"
    assert repr(a) == "Observation(4, 'changed')"
    assert a.__eq__((4, "changed")) is NotImplemented
    with pytest.raises(TypeError):
        hash(a)
