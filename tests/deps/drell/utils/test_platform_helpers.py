import inspect
import os
import pickle
import tempfile

import pytest

from zentra_ts_libs.deps.drell.utils import platform_helpers as ph
from zentra_ts_libs.deps.drell.utils.platform_helpers import get_user_tempdir, get_username, is_windows, memoize


def counting(*outcomes):
    """A function that records its calls and returns (or raises) outcomes in turn."""
    calls = []

    def compute(*args):
        """Counts its calls."""
        calls.append(args)
        outcome = outcomes[len(calls) - 1]
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    return calls, compute


def test_memoize_stores_results_by_positional_arguments():
    calls, compute = counting(["first"], ["second"])
    cached = memoize(compute)
    first = cached(1, "a")
    assert cached(1, "a") is first and cached(1.0, "a") is first and len(calls) == 1
    assert cached(2, "a") == ["second"] and len(calls) == 2
    assert (cached.__name__, cached.__doc__, cached.__wrapped__) == ("compute", "Counts its calls.", compute)


def test_memoize_stores_none():
    calls, compute = counting(None)
    cached = memoize(compute)
    assert cached() is None and cached() is None and len(calls) == 1


def test_memoize_refusals_and_errors():
    calls, compute = counting(RuntimeError("first call fails"), "second")
    cached = memoize(compute)
    with pytest.raises(TypeError, match="unhashable"):
        cached([1])
    with pytest.raises(TypeError, match="wrapper"):
        cached(1, key=2)
    assert calls == []
    with pytest.raises(RuntimeError):
        cached(1)
    assert cached(1) == "second" and cached(1) == "second" and len(calls) == 2


def test_memoize_refuses_keys_the_interpreter_cannot_hash_safely():
    calls, compute = counting("deep", "shallow")
    cached = memoize(compute)
    deep = ()
    for _ in range(1_000_000):  # hashed as it is, deep enough to overflow the C stack
        deep = (deep,)
    with pytest.raises(ValueError, match="nests tuples more than 1000 levels deep"):
        cached(deep)
    box = []
    box.append(box)
    with pytest.raises(TypeError, match="unhashable"):
        cached((1, box))
    assert calls == []
    assert cached((((1,),),)) == "deep" and cached((((1,),),)) == "deep"


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, "UNKNOWN_USER"),
        ({"USER": "", "USERNAME": "bob"}, ""),
        ({"USERNAME": "bob", "NB_USER": "nb"}, "bob"),
        ({"NB_USER": "nb"}, "nb"),
        ({"USER": "ann", "NB_USER": "nb"}, "ann"),
    ],
)
def test_username_order(monkeypatch, env, expected):
    for name in ("USER", "USERNAME", "NB_USER"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert get_username.__wrapped__() == expected


@pytest.mark.parametrize("platform, expected", [("win32", True), ("linux", False), ("cygwin", False), ("darwin", False)])
def test_is_windows(monkeypatch, platform, expected):
    monkeypatch.setattr(ph.sys, "platform", platform)
    assert is_windows.__wrapped__() is expected


def test_platform_answers_are_kept_for_the_process(monkeypatch):
    user, folder, windows = get_username(), get_user_tempdir(), is_windows()
    assert folder == os.path.join(tempfile.gettempdir(), user) and windows is False
    monkeypatch.setenv("USER", user + "_changed")
    assert get_username() is user and get_user_tempdir() is folder
    for f in (is_windows, get_username, get_user_tempdir):
        with pytest.raises(TypeError):
            f(1)
        assert pickle.loads(pickle.dumps(f)) is f and str(inspect.signature(f)) == "()"


@pytest.mark.parametrize("name", ["alice", "../x", "/etc", "a/b", "..", "."])
def test_user_tempdir_stays_inside_the_temporary_directory(monkeypatch, name):
    monkeypatch.setattr(ph, "get_username", lambda: name)
    if name == "alice":
        assert get_user_tempdir.__wrapped__() == os.path.join(tempfile.gettempdir(), "alice")
        return
    with pytest.raises(ValueError, match="Refusing to join"):
        get_user_tempdir.__wrapped__()


def test_user_tempdir_errors_are_not_cached(monkeypatch):
    fresh = memoize(get_user_tempdir.__wrapped__)
    monkeypatch.setattr(ph, "get_username", lambda: "../escape")
    with pytest.raises(ValueError):
        fresh()
    monkeypatch.setattr(ph, "get_username", lambda: "carol")
    assert fresh() == os.path.join(tempfile.gettempdir(), "carol")
