"""Bad-input calls over every public callable of the built package, each run in a forked child.

A call is data (`Call`: module, callable, kind, parameter, bad value name), so that the list of
calls is made without running any of them, can be sampled and split into shards by a stable hash,
and a failure names exactly what to run again.  The kinds:

    "call"     function(bad, <guesses for the other required arguments>)
    "keyword"  function(<guesses for the required arguments>, parameter=bad)
    "method"   Class(...).fit(<valid table>) (for a method other than fit), then .parameter(bad)
    "init"     Class(..., parameter=bad).fit(<valid table>), then its output methods on the table

A class is built from its row in the protocol test's recipes where it has one (tests/test_protocol.py
says how each estimator class is built and fitted), else from its defaults.

`run` executes one call in a child made by os.fork: stdout/stderr go to /dev/null, a time-out
(signal.alarm) and a cap on the address space (RLIMIT_AS) bound it, and the child writes its
outcome (exception type name and message, or "ok") to a pipe.  `fault` says whether an outcome is
a fault: the child died by a signal (a crash, or the memory cap hit outside Python's reach), timed
out, raised SystemError, or raised with a pybind11 internal message in its text.  Any other
exception is the sound answer to a bad value.

The values named in INTERRUPTS are a Ctrl-C (or a sys.exit) landing in the caller's code while the
package reads a value: each conversion of theirs (__index__, __int__, __float__, __len__, __iter__,
__array__) raises KeyboardInterrupt (SystemExit), and the child notes in its outcome that one did.
Such a call is a fault when the value raised and the call then ended any other way than by that
error (it returned, or raised another); a call that never read the value may end as it likes.
"""
import collections
import contextlib
import faulthandler
import importlib
import importlib.util
import inspect
import json
import math
import os
import pkgutil
import resource
import select
import signal
import sys
import time
import traceback
import zlib

import numpy as np

from interrupts import native_stacks
from module_members import members
from program_modules import RUN_ON_IMPORT

PKG = "zentra_ts_libs"
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The methods fed a bad value as their first argument (after a fit on a valid table).
METHODS = ("fit", "predict", "transform", "fit_transform", "fit_predict", "anomaly_score", "decision_function",
           "score")
# The methods an "init" call runs on the valid table after the fit, the first that the class has.
OUTPUTS = ("predict", "transform", "anomaly_score", "decision_function")

# Texts that only internals write: a cast the binding did not guard, a C++ exception of LibTorch
# passed on raw, a C function that returned a value with an exception set.
INTERNAL_MARKERS = ("Unable to cast Python instance", "PYBIND11_DETAILED_ERROR_MESSAGES", "Exception raised from",
                    "returned a result with an exception set", "called while Python error indicator not set")
# int() of a non-finite value and joblib's parse of a worker count that is no integer: a parameter
# that reached them unchecked, with a text naming neither the class nor the parameter.
RAW_CONVERSION_MARKERS = ("cannot convert float infinity to integer", "cannot convert float NaN to integer",
                          "is not a valid or supported arithmetic expression")

# Seconds a child has to stop after its Ctrl-C: the long loops look for it every 0.1 s of work and
# stop within 2 s, ten times slower within 20 s.  A child that stops ends the wait at once.
GRACE = 30
# Counts so large that a long computation is what was asked for: a call given one of them that is
# still running at its time-out is no fault as long as Ctrl-C stops it.
HUGE_COUNTS = {"int_1e10", "int_2p62", "int_2p64"}

Call = collections.namedtuple("Call", "module name kind param bad")


def label(call):
    """The call as one line, as the failures and ZENTRA_FUZZ_ONLY name it."""
    return f"{call.module}:{call.name}:{call.kind}:{call.param}:{call.bad}"


def parse_label(text):
    module, name, kind, param, bad = text.strip().split(":")
    return Call(module, name, kind, param, bad)


def describe(call):
    """The call as Python-like text."""
    where = f"{call.module}.{call.name}"
    if call.kind == "call":
        return f"{where}({call.bad})"
    if call.kind == "keyword":
        return f"{where}({call.param}={call.bad})"
    if call.kind == "method":
        return f"{where}(...).{call.param}({call.bad})"
    return f"{where}({call.param}={call.bad}).fit(...)"


# ------------------------------------------------------------------ the bad values

def _table(rows=20, fill=None):
    if fill is not None:
        return np.full((rows, 3), fill)
    return np.random.default_rng(0).normal(size=(rows, 3))


def _str_frame():
    import pandas as pd
    return pd.DataFrame({"a": list("xyzw") * 5, "b": [f"s{i}" for i in range(20)], "c": ["1.5"] * 20})


def _time_frame():
    import pandas as pd
    return pd.DataFrame({"t": pd.date_range("2021-01-01", periods=20, freq="h"),
                         "d": pd.timedelta_range("1s", periods=20, freq="s"),
                         "p": pd.period_range("2021-01", periods=20, freq="M")})


def _empty_frame():
    import pandas as pd
    return pd.DataFrame()


# The names of the errors the interrupting values raised, in the child (see _Interrupting).
_RAISED = []


class _Interrupting:
    """A value each of whose conversions raises `error`, as a Ctrl-C landing in them would, noting
    that it did."""
    error = KeyboardInterrupt

    def _raise(self, *args, **kwargs):
        _RAISED.append(self.error.__name__)
        raise self.error

    __index__ = __int__ = __float__ = __len__ = __iter__ = __array__ = _raise

    def __repr__(self):
        return f"<{type(self).__name__}>"


class _Exiting(_Interrupting):
    error = SystemExit


# The interrupting values (in BAD_VALUES too): name -> the error that must end a call that read one.
INTERRUPTS = {"interrupt_number": "KeyboardInterrupt", "interrupt_element": "KeyboardInterrupt",
              "exit_number": "SystemExit"}

# Name -> a function that makes the value (made in the child, so a call that changes it in place
# changes nothing for the next one).
BAD_VALUES = {
    "None": lambda: None,
    "str": lambda: "abc",
    "empty_str": lambda: "",
    "negative": lambda: -5,
    "zero": lambda: 0,
    "nan": lambda: math.nan,
    "inf": lambda: math.inf,
    "int_2p62": lambda: 2 ** 62,
    "int_1e10": lambda: 10 ** 10,
    "int_2p64": lambda: 2 ** 64,
    "bool_array": lambda: np.array([True, False]),
    "int_array": lambda: np.arange(3),
    "empty_list": lambda: [],
    "dict": lambda: {"a": 1},
    "object": lambda: object(),
    "ragged": lambda: [[1.0, 2.0], [3.0]],
    "empty_0x0": lambda: np.empty((0, 0)),
    "empty_0x3": lambda: np.empty((0, 3)),
    "one_row": lambda: np.ones((1, 3)),
    "nan_table": lambda: _table(fill=np.nan),
    "inf_table": lambda: _table(fill=np.inf),
    "huge_table": lambda: _table(fill=1e308),
    "int_table": lambda: np.arange(60).reshape(20, 3),
    "vector": lambda: np.arange(20.0),
    "cube": lambda: np.ones((4, 5, 3)),
    "object_table": lambda: np.array([["a", 1, None]] * 5, dtype=object),
    "str_table": lambda: np.array([["a", "b", "c"]] * 5),
    "str_frame": _str_frame,
    "time_frame": _time_frame,
    "empty_frame": _empty_frame,
    "interrupt_number": _Interrupting,
    "interrupt_element": lambda: [0, _Interrupting()],  # a sequence whose second element interrupts
    "exit_number": _Exiting,
}


# ------------------------------------------------------------------ the package's callables

def module_names(skip=()):
    """Every module of the built package but the program modules and `skip`, with the import failures."""
    import zentra_ts_libs
    names, failed = [], {}
    for info in pkgutil.walk_packages(zentra_ts_libs.__path__, PKG + ".",
                                      onerror=lambda name: failed.setdefault(name, "package walk failed")):
        if info.name in RUN_ON_IMPORT or info.name in skip:
            continue
        try:
            importlib.import_module(info.name)
        except Exception as e:  # noqa: BLE001 - reported by the caller
            failed[info.name] = f"{type(e).__name__}: {e}"
            continue
        names.append(info.name)
    return sorted(names), failed


def public_callables(module):
    """(name, object) of the public functions and classes that `module` defines itself."""
    out = []
    for name, obj in sorted(members(module).items()):
        if name.startswith("_") or not callable(obj) or getattr(obj, "__module__", None) != module.__name__:
            continue
        if isinstance(obj, type) and issubclass(obj, BaseException):
            continue
        out.append((name, obj))
    return out


def _signature(obj):
    try:
        return inspect.signature(obj)
    except (TypeError, ValueError):
        return None


def _named(signature, skip_self=False):
    params = list(signature.parameters.values()) if signature else []
    if skip_self and params and params[0].name == "self":
        params = params[1:]
    return [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]


def calls_of(module_name, skip_callables=()):
    module = importlib.import_module(module_name)
    out = []
    for name, obj in public_callables(module):
        if f"{module_name}.{name}" in skip_callables:
            continue
        if isinstance(obj, type):
            for method in METHODS:
                if callable(getattr(obj, method, None)):
                    out += [Call(module_name, name, "method", method, bad) for bad in BAD_VALUES]
            for p in _named(_signature(obj.__init__), skip_self=True):
                if p.kind != p.POSITIONAL_ONLY:
                    out += [Call(module_name, name, "init", p.name, bad) for bad in BAD_VALUES]
        else:
            params = _named(_signature(obj))
            if _signature(obj) is None or params or any(
                    p.kind == p.VAR_POSITIONAL for p in _signature(obj).parameters.values()):
                out += [Call(module_name, name, "call", "", bad) for bad in BAD_VALUES]
            for p in params[1:]:
                if p.kind != p.POSITIONAL_ONLY:
                    out += [Call(module_name, name, "keyword", p.name, bad) for bad in BAD_VALUES]
    return out


def all_calls(skip_modules=(), skip_callables=()):
    names, failed = module_names(skip_modules)
    calls = []
    for name in names:
        calls += calls_of(name, skip_callables)
    return calls, failed


def _stable(text, seed=""):
    return zlib.crc32(f"{seed}|{text}".encode())


def sample(calls, size, seed="fuzz"):
    """A fixed sample of `size` calls spread over the modules: the modules take turns, each giving
    its calls in the order of a seeded hash of their labels."""
    by_module = collections.defaultdict(list)
    for call in calls:
        by_module[call.module].append(call)
    queues = [sorted(group, key=lambda c: _stable(label(c), seed)) for _, group in sorted(by_module.items())]
    chosen, turn = [], 0
    while len(chosen) < size and any(queues):
        for queue in queues:
            if turn < len(queue) and len(chosen) < size:
                chosen.append(queue[turn])
        turn += 1
    return chosen


def shard_of(call, shards):
    return _stable(label(call)) % shards


# ------------------------------------------------------------------ building and fitting in the child

class _Protocol:
    """The protocol test's recipes, loaded from its file on first use."""
    module = None

    @classmethod
    def get(cls):
        if cls.module is None:
            recipe = importlib.util.spec_from_file_location("_fuzz_protocol_recipes",
                                                            os.path.join(TESTS, "test_protocol.py"))
            cls.module = importlib.util.module_from_spec(recipe)
            recipe.loader.exec_module(cls.module)
        return cls.module


def load_recipes():
    """Load the recipes in this process (the parent, before any fork, so that the children share them)."""
    _Protocol.get()


def _valid_table():
    return _Protocol.get().X_TABLE.copy()


def _guess(param):
    """A valid-looking value for a required argument that is not the one under test."""
    protocol = _Protocol.get()
    name = param.name.lower()
    if name in ("y", "y_true", "y_pred", "target", "labels", "y_train", "y_test"):
        return protocol.Y_VECTOR.copy()
    return protocol.X_TABLE.copy()


def _required_others(signature, exclude):
    """Guesses for the required arguments but `exclude`: positional-only ones by position, the others
    by name."""
    args, kwargs = [], {}
    for p in _named(signature):
        if p.name == exclude or p.default is not p.empty:
            continue
        if p.kind == p.POSITIONAL_ONLY:
            args.append(_guess(p))
        else:
            kwargs[p.name] = _guess(p)
    return args, kwargs


def _first(signature):
    named = _named(signature)
    return named[0].name if named else None


def _recipe(cls):
    protocol = _Protocol.get()
    qualified = f"{cls.__module__}.{cls.__name__}"
    if cls.__module__ in protocol.RECIPES or qualified in protocol.RECIPES:
        return protocol.recipe_of(cls)
    return protocol.recipe()


def _fit_args(cls):
    protocol = _Protocol.get()
    rec = _recipe(cls)
    X = rec["data"]() if rec["data"] else protocol.X_TABLE.copy()
    if rec["y"]:
        return X, (protocol.Y_LABELS if rec["labels"] else protocol.Y_VECTOR).copy(), rec["fit_params"]
    return X, None, rec["fit_params"]


def _fit(est, cls):
    X, y, fit_params = _fit_args(cls)
    if y is None:
        est.fit(X, **fit_params)
    else:
        est.fit(X, y, **fit_params)
    return X


def _execute(call):
    module = importlib.import_module(call.module)
    obj = getattr(module, call.name)
    bad = BAD_VALUES[call.bad]()
    if call.kind in ("call", "keyword"):
        sig = _signature(obj)
        if call.kind == "call":
            args, kwargs = _required_others(sig, _first(sig))
            obj(bad, *args, **kwargs)
        else:
            args, kwargs = _required_others(sig, call.param)
            obj(*args, **kwargs, **{call.param: bad})
        return
    params = _recipe(obj)["params"]()
    if call.kind == "init":
        params[call.param] = bad
        est = obj(**params)
        X = _fit(est, obj)
        for method in OUTPUTS:
            if callable(getattr(est, method, None)):
                getattr(est, method)(X)
                break
        return
    est = obj(**params)
    if call.param != "fit":
        try:
            _fit(est, obj)
        except Exception:  # noqa: BLE001 - the method is then called on an unfitted instance, also a case
            pass
    method = getattr(est, call.param)
    sig = _signature(method)
    args, kwargs = _required_others(sig, _first(sig))
    if call.param == "fit":
        _, y, fit_params = _fit_args(obj)
        if y is not None:
            kwargs.pop("y", None)
            args = [y]
        kwargs.update(fit_params)
    method(bad, *args, **kwargs)


def _exception_text(e):
    """Type name and message of `e` and of the exceptions it was raised from or during."""
    parts, seen = [], set()
    while e is not None and id(e) not in seen:
        seen.add(id(e))
        parts.append((type(e).__name__, str(e)[:2000]))
        e = e.__cause__ or e.__context__
    return parts


def _child(call, timeout, grace, memory_cap, workdir, pipe):
    try:
        os.setpgid(0, 0)  # its own process group, so that whatever it starts ends with it
        faulthandler.disable()  # the death of the child is the parent's finding, not a trace on the terminal
        # where it waits, should it not answer (see run)
        faulthandler.register(signal.SIGUSR1, file=open(_stacks_file(workdir, os.getpid()), "w"), all_threads=True)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        sys.stdout = sys.stderr = open(os.devnull, "w")  # past a capture of the test runner too
        os.chdir(workdir)
        if memory_cap:
            resource.setrlimit(resource.RLIMIT_AS, (memory_cap, memory_cap))
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.alarm(timeout + grace + 5)  # the last resort: ends the child wherever it is
        try:
            _execute(call)
            outcome = {"status": "ok"}
        except BaseException as e:  # noqa: BLE001 - the outcome is reported, whatever it is
            outcome = {"status": "raised", "chain": _exception_text(e),
                       "where": traceback.format_exc(limit=-3)[-1500:]}
        signal.alarm(0)
        if _RAISED:
            outcome["value_raised"] = _RAISED[0]
        data = json.dumps(outcome).encode()
        while data:
            data = data[os.write(pipe, data):]
    finally:
        os._exit(0)


def address_space():
    """The address space this process holds now, in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def _read_until(fd, seconds, chunks):
    """Read `fd` into `chunks` until its end (True) or until `seconds` pass (False)."""
    deadline = time.monotonic() + seconds
    while True:
        ready, _, _ = select.select([fd], [], [], max(deadline - time.monotonic(), 0))
        if not ready:
            return False
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return True
        chunks.append(chunk)


def run(call, timeout=20, memory_cap=None, workdir="/tmp", grace=GRACE):
    """The outcome of `call` in a forked child: {"status": "ok" | "raised" | "slow" | "hang" | "signal", ...}.

    A child still running after `timeout` seconds gets SIGINT, as a user's Ctrl-C: one that then
    stops with KeyboardInterrupt within `grace` seconds is "slow" (a long computation that can be
    stopped), one that does not is a "hang" and is killed.
    """
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        _child(call, timeout, grace, memory_cap, workdir, write)
    os.close(write)
    chunks, interrupted, where = [], False, ""
    if not _read_until(read, timeout, chunks):
        interrupted = True
        try:
            os.kill(pid, signal.SIGINT)
        except ProcessLookupError:
            pass
        if not _read_until(read, grace, chunks):
            where = _stacks(pid, workdir)  # where the child waits, for the report
            _kill_group(pid)
            chunks = []
    os.close(read)
    _, status = os.waitpid(pid, 0)
    _kill_group(pid)
    with contextlib.suppress(OSError):
        os.remove(_stacks_file(workdir, pid))
    if os.WIFSIGNALED(status) and not (interrupted and not chunks):
        return {"status": "signal", "signal": signal.Signals(os.WTERMSIG(status)).name}
    if interrupted:
        outcome = json.loads(b"".join(chunks)) if chunks else {}
        if outcome.get("status") == "raised" and outcome["chain"][0][0] == "KeyboardInterrupt":
            return {"status": "slow", "seconds": timeout, "where": outcome["where"]}
        if not outcome:
            return {"status": "hang", "seconds": timeout, "grace": grace, "where": where}
        return outcome  # it ended by itself just as it was interrupted
    if not chunks:
        return {"status": "signal", "signal": f"exit {os.WEXITSTATUS(status)} without an outcome"}
    return json.loads(b"".join(chunks))


def _stacks_file(workdir, pid):
    return os.path.join(workdir, f".stacks-{pid}")


def _stacks(pid, workdir):
    """The native stacks (gdb) and the Python stacks (faulthandler) of the threads of child `pid`."""
    native = native_stacks(pid, limit=4000)
    try:
        os.kill(pid, signal.SIGUSR1)
        time.sleep(1.0)
        with open(_stacks_file(workdir, pid)) as f:
            return native + f.read()[-3000:]
    except OSError:
        return native
    finally:
        with contextlib.suppress(OSError):
            os.remove(_stacks_file(workdir, pid))


def _kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def fault(outcome, bad, unbounded=False):
    """Why `outcome` of a call given the bad value named `bad` is a fault, or None when it is not.
    An interrupting value (INTERRUPTS) that raised must also have ended the call by its error.
    `unbounded`: every value of the parameter may ask for a long run (a time budget where a negative
    or no value means no limit)."""
    if outcome["status"] == "signal":
        return f"crash ({outcome['signal']})"
    if outcome["status"] == "hang":
        where = outcome.get("where") or ""
        return (f"hang (no answer in {outcome['seconds']} s, and none to Ctrl-C in {outcome['grace']} s)"
                + (f"; the child's threads:\n{where[-6000:]}" if where else ""))
    if outcome["status"] == "slow" and bad not in HUGE_COUNTS and not unbounded:
        return f"hang (still running after {outcome['seconds']} s; Ctrl-C stopped it)"
    if bad in INTERRUPTS and outcome.get("value_raised") and outcome["status"] in ("ok", "raised"):
        ended = "returned" if outcome["status"] == "ok" else "{}: {}".format(*outcome["chain"][0])[:600]
        if ended.split(":")[0] != INTERRUPTS[bad]:
            return f"the value's {INTERRUPTS[bad]} did not go on ({ended})"
    if outcome["status"] == "raised":
        for name, message in outcome["chain"]:
            if name == "SystemError":
                return f"SystemError: {message}"
            for marker in INTERNAL_MARKERS:
                if marker in message:
                    return f"internal message: {name}: {message[:600]}"
            for marker in RAW_CONVERSION_MARKERS:
                if marker in message:
                    return f"raw conversion error: {name}: {message[:600]}"
    return None
