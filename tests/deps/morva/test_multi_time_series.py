"""multi_time_series: keys in insertion order as the very objects, members of every
kind, the refusal of other members, pickling without the context."""
import pickle

import pandas as pd
import pytest

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.multi_time_series import multi_time_series, MultiTimeSeries
from zentra_ts_libs.deps.morva.time_series import time_series


def _values(mts, i):
    member = mts._j_mts.member(i)
    return member.ticks().tolist(), member.values().tolist()


def test_package_attribute_is_the_module_function():
    assert morva.multi_time_series is multi_time_series


@pytest.mark.parametrize("keys", [list(range(12)), [str(i) for i in range(12)], [("a", 1), None, 2.5]])
def test_keys_keep_insertion_order_and_identity(keys):
    data = {k: time_series([float(i), float(i) + 0.5]) for i, k in enumerate(keys)}
    mts = multi_time_series(data)
    assert isinstance(mts, MultiTimeSeries)
    assert mts.keys == keys
    assert all(a is b for a, b in zip(mts.keys, data.keys()))
    assert len(mts) == len(keys) and mts._tsc is morva._get_context()
    assert mts.cache() is None and mts.cache() is None
    for i in range(len(keys)):
        assert _values(mts, i) == ([0, 1], [float(i), i + 0.5])


def test_members_other_than_series_or_collections_name_the_key():
    with pytest.raises(TypeError, match=r"key 'bad'.*list"):
        multi_time_series({"ok": time_series([1.0]), "bad": [1.0, 2.0]})
    with pytest.raises(TypeError, match="must be dict"):
        multi_time_series([time_series([1.0])])


def test_pickles_without_the_context_and_keeps_members():
    df = pd.DataFrame({"t": [3, 1, 2], "a": [3.0, 1.0, 2.0], "b": [30.0, 10.0, 20.0]})
    mts = multi_time_series({"x": time_series(df, ts_column="t"), 7: time_series([5.0])})
    state = mts.__getstate__()
    assert "_tsc" not in state
    back = pickle.loads(pickle.dumps(mts))
    assert back.keys == ["x", 7] and back._tsc is morva._get_context()
    assert _values(back, 0) == ([1, 2, 3], [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]])
    assert _values(back, 1) == ([0], [5.0])


# ---- operations member by member, as the vector forecaster drives them

from zentra_ts_libs.deps.morva.data_structures import BoundTimeSeries  # noqa: E402
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage  # noqa: E402
from zentra_ts_libs.deps.morva.functions import expressions, reducers, transformers  # noqa: E402
from zentra_ts_libs.deps.morva.time_series import time_series as ts_of  # noqa: E402
import numpy as np  # noqa: E402


def vector_series(rows):
    b = morva.builder()
    for t, row in enumerate(rows):
        b.add((t, list(row)))
    return b.result().to_time_series()


def split(ts, n, key=lambda i: i):
    return multi_time_series({key(i): ts.map(expressions.id(key=i)) for i in range(n)})


@pytest.mark.parametrize("n", [1, 12])
def test_difference_zscore_and_aggregate_as_the_vector_forecaster(n):
    rng = np.random.default_rng(n)
    rows = rng.normal(size=(8, n)).cumsum(axis=0)
    rows[:, 0] = 5.0  # a flat component: deviation 0
    for key in (lambda i: i, str):
        diff = split(vector_series(rows), n, key).transform(transformers.difference())
        avg, sd = diff.reduce(reducers.average()), diff.reduce(reducers.standard_deviation())
        assert list(avg) == [key(i) for i in range(n)] and all(type(v) is float for v in avg.values())
        d = np.diff(rows, axis=0)
        np.testing.assert_allclose([avg[key(i)] for i in range(n)], d.mean(axis=0), rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose([sd[key(i)] for i in range(n)], d.std(axis=0, ddof=1), rtol=1e-12, atol=1e-14)
        z = diff.transform(transformers.z_score()).aggregate_series(lambda values: values)
        got = np.array([o.value for o in z.materialize()])
        want = np.where(d.std(axis=0, ddof=1) > 0, (d - d.mean(axis=0)) / np.where(d.std(axis=0, ddof=1) > 0,
                                                                                   d.std(axis=0, ddof=1), 1), 0.0)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
        assert [o.time_tick for o in z.materialize()] == list(range(1, 8))


def test_aggregate_series_pairs_common_ticks_in_key_order():
    a = ts_of(pd.DataFrame({"t": [0, 1, 2, 4], "v": [1.0, 2.0, 3.0, 4.0]}), ts_column="t", value_column="v")
    b = ts_of(pd.DataFrame({"t": [4, 2, 3], "v": [40.0, 20.0, 30.0]}), ts_column="t", value_column="v")
    seen = []
    out = multi_time_series({"b": b, "a": a}).aggregate_series(lambda v: seen.append(v) or sum(v))
    assert seen == [[20.0, 3.0], [40.0, 4.0]]
    assert [(o.time_tick, o.value) for o in out.materialize()] == [(2, 23.0), (4, 44.0)]
    dup = ts_of(pd.DataFrame({"t": [1, 1], "v": [1.0, 2.0]}), ts_column="t", value_column="v")
    with pytest.raises(TSErrorWithMessage, match="key 'dup' repeats a time tick"):
        multi_time_series({"a": a, "dup": dup}).aggregate_series(sum)


def test_map_series_with_key_hands_collections_and_keeps_keys():
    mts = multi_time_series({2: ts_of([1.0, 2.0]), 10: ts_of([3.0])})
    calls = []

    def scale(key, member):
        calls.append((key, type(member)))
        return member.to_time_series().map(lambda d: d * key).materialize()

    out = mts.map_series_with_key(scale)
    assert calls == [(2, BoundTimeSeries), (10, BoundTimeSeries)] and out.keys == [2, 10]
    assert _values(out, 0) == ([0, 1], [2.0, 4.0]) and _values(out, 1) == ([0], [30.0])
    with pytest.raises(TypeError, match="key 10"):
        mts.map_series_with_key(lambda k, m: m if k == 2 else None)


def test_map_callbacks_errors_reach_the_caller_unchanged():
    class Boom(Exception):
        pass

    def fn(v):
        if v > 1.0:
            raise Boom("at 2")
        return v

    with pytest.raises(Boom, match="^at 2$"):
        ts_of([1.0, 2.0, 3.0]).map(fn)
    assert ts_of([1.0, 2.0]).map(lambda v: str(v)).to_df()["value"].tolist() == ["1.0", "2.0"]
    assert ts_of([1.0, 2.0]).map(lambda v: int(v)).to_df()["value"].dtype == np.int64
