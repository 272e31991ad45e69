import datetime as dt
import inspect
import logging
import pickle

import numpy as np
import pytest

from zentra_ts_libs.deps.drell.utils import memo_cache
from zentra_ts_libs.deps.drell.utils.memo_cache import MemoCache

LOGGER_NAME = "zentra_ts_libs.deps.drell.utils.memo_cache"
START = dt.datetime(2024, 1, 1, 12, 0, 0)


class Clock:
    """Stands for datetime.datetime in the module: now() is set by the test."""

    current = START

    @classmethod
    def now(cls):
        return cls.current


@pytest.fixture
def clock(monkeypatch):
    Clock.current = START
    monkeypatch.setattr(memo_cache, "datetime", Clock)
    return Clock


class Counted:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return [len(self.calls)]


def decorated(cache=None):
    counted = Counted()
    return counted, (cache or MemoCache()).cache_vararg_kwarg(counted)


def log_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER_NAME]


def test_constructor_and_defaults():
    sig = inspect.signature(MemoCache)
    assert sig.parameters["maxage"].default == dt.timedelta(hours=1)
    before = dt.datetime.now()
    cache = MemoCache()
    assert before <= cache._createdon <= dt.datetime.now() and cache._maxage == dt.timedelta(hours=1)
    assert MemoCache.__doc__ == "Wraps a function call with an in-memory cache"
    start = cache._createdon
    assert cache.set_maxage(dt.timedelta(seconds=5)) is None
    assert cache._maxage == dt.timedelta(seconds=5) and cache._createdon == start
    assert isinstance(memo_cache.LOGGER, logging.Logger) and memo_cache.LOGGER.name == LOGGER_NAME
    assert pickle.loads(pickle.dumps(cache))._maxage == dt.timedelta(seconds=5)


def test_wrapper_carries_name_doc_and_signature():
    def load(path, *, mode="r"):
        """Loads a thing."""
        return path

    wrapper = MemoCache().cache_vararg_kwarg(load)
    assert (wrapper.__name__, wrapper.__doc__, wrapper.__wrapped__) == ("load", "Loads a thing.", load)
    assert str(inspect.signature(wrapper)) == "(path, *, mode='r')"


@pytest.mark.parametrize(
    "first, second, shared",
    [
        (((1, 2), {"a": 1, "b": 2}), ((1, 2), {"a": 1, "b": 2}), True),
        (((1,), {}), ((1.0,), {}), True),  # positional part compared by value
        (((), {"v": (1, 2)}), ((), {"v": [1, 2]}), True),  # same JSON text
        (((), {"a": 1, "b": 2}), ((), {"b": 2, "a": 1}), False),  # keyword order matters
        (((1,), {}), ((), {"x": 1}), False),  # by position vs by keyword
        (((1,), {}), ((1,), {"__memo_cache_reset": False}), True),
    ],
)
def test_keys(first, second, shared):
    counted, f = decorated()
    a = f(*first[0], **first[1])
    b = f(*second[0], **second[1])
    assert (b is a) is shared and len(counted.calls) == (1 if shared else 2)
    assert all("__memo_cache_reset" not in kw for _, kw in counted.calls)


@pytest.mark.parametrize(
    "kwargs, line",
    [({}, "Cache reset."), ({"filename": "m1.pkl"}, "Cache reset for model: m1.pkl")],
)
def test_reset_recomputes_one_entry(caplog, kwargs, line):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    counted, f = decorated()
    first = f(1, **kwargs)
    other = f(2, **kwargs)
    fresh = f(1, __memo_cache_reset=True, **kwargs)
    assert fresh is not first and fresh == [3] and log_lines(caplog) == [line]
    assert counted.calls[-1] == ((1,), kwargs)
    assert f(1, **kwargs) is fresh and f(2, **kwargs) is other


def test_reset_of_a_missing_entry_is_a_plain_miss(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    counted, f = decorated()
    out = f(1, __memo_cache_reset=True)
    assert log_lines(caplog) == [] and f(1) is out and len(counted.calls) == 1


def test_expiry(clock, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    cache = MemoCache(maxage=dt.timedelta(minutes=10))
    counted, f = decorated(cache)
    first = f(1)
    clock.current = START + dt.timedelta(minutes=10)  # exactly the maximum age: kept
    assert f(1) is first and log_lines(caplog) == []
    clock.current = START + dt.timedelta(minutes=10, microseconds=1)
    assert f(1) is not first and len(counted.calls) == 2
    assert log_lines(caplog) == ["max age exceeded, clearing all cached entries"]
    assert cache._createdon == clock.current


def test_expiry_empties_only_the_called_functions_table(clock):
    cache = MemoCache(maxage=dt.timedelta(seconds=1))
    count_a, a = decorated(cache)
    count_b, b = decorated(cache)
    a(1)
    kept = b(1)
    clock.current = START + dt.timedelta(seconds=2)
    a(1)  # expires and restarts the shared period
    assert len(count_a.calls) == 2 and cache._createdon == clock.current
    assert b(1) is kept and len(count_b.calls) == 1


def test_lower_and_zero_maximum_age(clock):
    cache = MemoCache()
    counted, f = decorated(cache)
    first = f(1)
    clock.current = START + dt.timedelta(minutes=5)
    cache.set_maxage(dt.timedelta(minutes=1))
    assert f(1) is not first and len(counted.calls) == 2
    cache.set_maxage(dt.timedelta(0))
    assert f(1) == f(1) and len(counted.calls) == 2  # the clock has not advanced
    clock.current += dt.timedelta(microseconds=1)
    f(1)
    assert len(counted.calls) == 3


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [(([1],), {}, TypeError), ((np.ones(2),), {}, TypeError), ((), {"s": {1}}, TypeError), ((), {"a": np.ones(2)}, TypeError)],
)
def test_unusable_arguments_fail_before_the_call(args, kwargs, exc):
    counted, f = decorated()
    with pytest.raises(exc):
        f(*args, **kwargs)
    assert counted.calls == []


def nested(depth):
    """A tuple `depth` levels deep."""
    t = ()
    for _ in range(depth - 1):
        t = (t,)
    return t


def looped():
    box = []
    box.append(box)
    return box


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda f: f(nested(1_000_000)), ValueError, "nests tuples more than 1000 levels deep"),
        (lambda f: f(("a", nested(1000))), ValueError, "nests tuples more than 1000 levels deep"),
        (lambda f: f(looped()), TypeError, "unhashable"),
        (lambda f: f(v=looped()), ValueError, "Circular reference"),
        (lambda f: f(v=nested(1_000_000)), RecursionError, None),
    ],
)
def test_nested_and_self_containing_arguments_are_refused(call, exc, text):
    counted, f = decorated()
    with pytest.raises(exc, match=text):
        call(f)
    assert counted.calls == []


def test_arguments_nested_up_to_the_limit_are_cached():
    counted, f = decorated()
    deep = nested(999)  # 1000 levels with the tuple of positional arguments
    assert f(deep) is f(deep) and len(counted.calls) == 1


def test_errors_are_not_stored():
    calls = []

    def flaky(x):
        calls.append(x)
        if len(calls) == 1:
            raise ValueError("first call fails")
        return x

    f = MemoCache().cache_vararg_kwarg(flaky)
    with pytest.raises(ValueError):
        f(1)
    assert f(1) == 1 and f(1) == 1 and calls == [1, 1]


def test_bad_maximum_age_fails_every_call():
    counted, f = decorated(MemoCache(maxage="1h"))
    for _ in range(2):
        with pytest.raises(TypeError):
            f(1)
    assert counted.calls == []
