"""Bad values into every public callable of the package: no crash, no hang, no internal error.

Every public function and class of every module of the built package (the program modules and
SKIPPED_MODULES aside) is called with each bad value of package_fuzz.BAD_VALUES: as the first
argument of a function and of the fit / predict / transform / ... methods (after a fit on a valid
table), as each keyword of a function, and as each constructor parameter (then fit and an output
method on the valid table).  Each call runs in a forked child with a time-out and a memory cap.
A call fails when the child dies by a signal, times out, raises SystemError, or raises with a
pybind11 / LibTorch internal message in its text; any other exception is the expected answer.

The interrupting values (package_fuzz.INTERRUPTS: a Ctrl-C or a sys.exit landing in a conversion of
the caller's value) are bad values too, with one more verdict: a call that made the value raise must
end by that very error.  Besides the sample, the suite runs every call with INTERRUPT_WALK's values
(test_an_interrupt_in_a_value_goes_on).

In the test suite a fixed sample of SAMPLE_SIZE calls spread over all modules runs, split into
SHARDS tests by a stable hash of each call.  A shard runs every one of its calls however slow the
machine: each call is bounded by its own time-out, and a shard by nothing else, so that no shard
checks less than it says.  The time-outs guard against a call gone wrong (a hang), and hold ten
times slower than a loaded machine runs the calls.  Environment:
    ZENTRA_FUZZ_ALL=1            every call (`make fuzz`)
    ZENTRA_FUZZ_ONLY=LABEL[,..]  just these calls (the labels a failure prints)
    ZENTRA_FUZZ_TIMEOUT=SECONDS  the time-out of one call (TIMEOUT)
    ZENTRA_FUZZ_REPORT=PATH      append every fault found, one JSON line each
"""
import json
import os
import warnings

import pytest

import package_fuzz as pf

SHARDS = 15
# About 200 calls a shard.  Measured: a shard takes 10 to 17 s with the 15 shards on 8 workers of a
# loaded machine, and at most 26 s with them on 8 cores shared with 8 more workers of other tests.
SAMPLE_SIZE = 3000
# The time-out of a call.  Measured on 8 workers of a loaded 15-CPU machine: the slowest call of the
# sample takes 19 s (a detector fitted on the huge table), of the interrupt walk 4.5 s, and none
# reaches a time-out; ten times slower they stay within 300 s.  A call given a value that asks for a
# long run (LONG_RUN) is stopped by Ctrl-C sooner: any outcome of it is sound once Ctrl-C stops it.
TIMEOUT = int(os.environ.get("ZENTRA_FUZZ_TIMEOUT", "300"))
LONG_RUN_TIMEOUT = min(TIMEOUT, 30)
MEMORY_HEADROOM = 3 << 30  # the address space a child may take beyond what it inherits

# Modules whose callables run a program (read sys.argv, start a job) beyond the program modules
# that are left out of every package walk.
SKIPPED_MODULES = frozenset()

# Callables left out, with the reason.
SKIPPED_CALLABLES = {}

# Faults found and being mended elsewhere: (module, callable, kind, parameter) -> what is known.
# A call listed here reports its fault as a warning instead of failing; the list empties as the
# mends land.
KNOWN = {}

# Parameters any of whose values may ask for a long run: a time budget, where None, a negative
# number or an infinity means no limit.  Such a call still running at its time-out is no fault as
# long as Ctrl-C stops it (an unlimited search on the fuzz table ends within minutes).
UNBOUNDED = frozenset({"total_execution_time"})


def _known(call):
    for key in ((call.module, call.name, call.kind, call.param), (call.module, call.name, call.kind, "*"),
                (call.module, call.name, "*", "*")):
        if key in KNOWN:
            return KNOWN[key]
    return None


def _selected():
    pf.load_recipes()
    calls, failed = pf.all_calls(SKIPPED_MODULES, SKIPPED_CALLABLES)
    walk = [c for c in calls if c.bad in INTERRUPT_WALK]
    only = os.environ.get("ZENTRA_FUZZ_ONLY")
    if only:
        wanted = {pf.parse_label(text) for text in only.split(",") if text.strip()}
        calls, walk = [c for c in calls if c in wanted], []
    elif not os.environ.get("ZENTRA_FUZZ_ALL"):
        calls = pf.sample(calls, SAMPLE_SIZE)
    else:
        walk = []  # every call runs in test_bad_values_raise_cleanly
    return calls, walk, failed


# The interrupting values that the suite tries on every call, and the tests it splits them into
# (about 145 calls a shard, as many as a shard of the sample above).  Measured with `pytest -n 4` on
# a quiet 8-core machine: the interrupting number's 4360 calls take 97 s in all, the other two
# values' 8720 calls 183 s, so those two are left to the sample and `make fuzz`; the whole file
# takes about 130 s.  With one permitted processor a shard takes about 30 s.
INTERRUPT_WALK = ("interrupt_number",)
INTERRUPT_SHARDS = 30

CALLS, INTERRUPT_CALLS, IMPORT_FAILURES = _selected()


def test_the_walk_reaches_the_package():
    assert IMPORT_FAILURES == {}
    assert len({c.module for c in CALLS}) > 100 or os.environ.get("ZENTRA_FUZZ_ONLY")
    assert {c.kind for c in CALLS} == {"call", "keyword", "method", "init"} or os.environ.get("ZENTRA_FUZZ_ONLY")


@pytest.mark.parametrize("shard", range(SHARDS))
def test_bad_values_raise_cleanly(shard, tmp_path):
    _run_shard([c for c in CALLS if pf.shard_of(c, SHARDS) == shard], shard, tmp_path)


@pytest.mark.parametrize("shard", range(INTERRUPT_SHARDS))
def test_an_interrupt_in_a_value_goes_on(shard, tmp_path):
    if not INTERRUPT_CALLS:
        pytest.skip("every call runs in test_bad_values_raise_cleanly" if os.environ.get("ZENTRA_FUZZ_ALL")
                    else "ZENTRA_FUZZ_ONLY names the calls")
    _run_shard([c for c in INTERRUPT_CALLS if pf.shard_of(c, INTERRUPT_SHARDS) == shard], shard, tmp_path)


def _asks_for_a_long_run(call):
    return call.bad in pf.HUGE_COUNTS or _unbounded(call)


def _unbounded(call):
    return call.kind in ("init", "keyword") and call.param in UNBOUNDED


def _run_shard(mine, shard, tmp_path):
    cap = pf.address_space() + MEMORY_HEADROOM
    faults, known = [], []
    report = os.environ.get("ZENTRA_FUZZ_REPORT")
    for call in mine:
        timeout = LONG_RUN_TIMEOUT if _asks_for_a_long_run(call) else TIMEOUT
        outcome = pf.run(call, timeout=timeout, memory_cap=cap, workdir=str(tmp_path))
        why = pf.fault(outcome, call.bad, unbounded=_unbounded(call))
        if why is None:
            continue
        line = f"{pf.describe(call)}: {why}\n    ZENTRA_FUZZ_ONLY='{pf.label(call)}'"
        if report:
            with open(report, "a") as f:
                f.write(json.dumps({"label": pf.label(call), "fault": why, "outcome": outcome}) + "\n")
        (known if _known(call) else faults).append(line)
    for line in known:
        warnings.warn(f"known fault: {line}")
    assert not faults, f"shard {shard}: {len(faults)} of {len(mine)} calls failed:\n" + "\n".join(faults)


@pytest.mark.parametrize("name, bad, verdict", [
    ("returns", "str", None),
    ("raises_value_error", "str", None),
    ("allocates", "int_1e10", None),  # the memory cap: MemoryError
    ("runs_on", "int_1e10", None),  # a huge count asks for a long run, and Ctrl-C stops it
    ("crashes", "str", "crash (SIGSEGV)"),
    ("raises_system_error", "str", "SystemError"),
    ("raises_from_system_error", "str", "SystemError"),
    ("raises_cast_error", "str", "internal message"),
    ("raises_without_error", "str", "internal message"),
    ("raises_raw_conversion", "inf", "raw conversion error"),
    ("runs_on", "str", "hang (still running"),
    ("runs_on_deaf", "int_1e10", "hang (no answer"),
    # an interrupting value: the call must end by the value's own error once the value raised it
    ("converts", "interrupt_number", None),
    ("converts", "exit_number", None),
    ("ignores", "interrupt_number", None),
    ("returns", "interrupt_element", None),
    ("swallows", "interrupt_number", "the value's KeyboardInterrupt did not go on (returned)"),
    ("swallows", "exit_number", "the value's SystemExit did not go on (returned)"),
    ("renames", "interrupt_number", "the value's KeyboardInterrupt did not go on (TypeError: x must be"),
])
def test_the_verdicts(name, bad, verdict, tmp_path):
    # a target that runs until it is stopped meets its time-out of 1 s whatever the machine's speed, the
    # deaf one its grace too; the others end by themselves, far within theirs
    runs = name.startswith("runs_on")
    call = pf.Call("fuzz_targets", name, "call", "", bad)
    outcome = pf.run(call, timeout=1 if runs else 60, grace=1 if name == "runs_on_deaf" else pf.GRACE,
                     memory_cap=pf.address_space() + MEMORY_HEADROOM, workdir=str(tmp_path))
    why = pf.fault(outcome, bad)
    assert (why is None) if verdict is None else (why or "").startswith(verdict), (why, outcome)
