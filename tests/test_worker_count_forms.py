"""Every entry point that takes a worker count reads the forms a caller writes alike: a count far above
the processors is the processor count, a whole float the count it holds and True one worker, each
handed to joblib, scikit-learn and numpy as the capped int, so that the call ends as soon as it does
with that count and gives what that count gives; False is the 0 it equals, and gives what 0 gives
there (one worker where the count is read as at least one, the refusal where 0 is refused).  The stage
lists' builders and the callers that hand them a count check none: their wrappers hold the value as
given, a whole count above the processors capped."""
import json
import os
import signal
import subprocess
import sys
import tempfile

import numpy as np
import pytest
import worker_count_entries as entries

ALLOWED = sorted(os.sched_getaffinity(0))
# Two of the permitted processors, a pair of its own for each test process (pytest-xdist's worker
# number), so that the children of tests run side by side do not all share the first two.
_WORKER = int(os.environ.get("PYTEST_XDIST_WORKER", "gw0").lstrip("gw") or 0)
TWO = [ALLOWED[(2 * _WORKER + k) % len(ALLOWED)] for k in range(2)] if len(ALLOWED) >= 2 else ALLOWED
needs_two = pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two permitted processors")

# (the count a caller writes, the count it is read as where two processors are permitted)
FORMS = [(10 ** 10, 2), (4.0, 2), (True, 1)]
# A bound of each call: the calls take a few seconds on these small inputs; a count handed on
# uncapped cuts a table into 10**10 slices and never ends.
SECONDS = 60
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(entries.__file__)), "worker_count_entries.py")


def _outcomes(name, counts):
    """{repr(count): outcome} of the entry for each count, run one after the other in a child on two
    processors, in a process group of its own that is ended with it (with what a faulty entry left)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p and os.path.isdir(p)),
               OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    with tempfile.TemporaryDirectory(prefix="worker-forms-") as workdir, \
            open(os.path.join(workdir, "out"), "w+") as out, open(os.path.join(workdir, "err"), "w+") as err:
        child = subprocess.Popen([sys.executable, SCRIPT, name, repr(counts), str(SECONDS), ",".join(map(str, TWO))],
                                 cwd=workdir, env=env, stdout=out, stderr=err, start_new_session=True)
        try:
            child.wait(timeout=SECONDS * len(counts) + 60)  # a guard only: each call has its own bound
        except subprocess.TimeoutExpired:
            pass
        finally:
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            child.wait()
        out.seek(0)
        err.seek(0)
        lines = [line for line in out.read().splitlines() if line.startswith("RESULT ")]
        assert lines, f"the child ended with {child.returncode} and no result:\n{err.read()[-4000:]}"
    return {r["count"]: r for r in json.loads(lines[-1][len("RESULT "):])}


def _pools(outcome):
    """The worker counts that reached joblib, by type and value (how often is the time budget's)."""
    return sorted({tuple(a) for a in outcome["asked"]})


def _held_as(value, count, given):
    """The wrappers' counts of an unchecked entry's outcome for `count` (its (class, count) pairs) with
    `count` stored as `given`: what the entry gives for `given` (an error stays the error)."""
    if value is None:
        return None
    return [[kind, entries._plain(given) if kind == "MultiOutputRegressor" and jobs == ["int", count] else jobs]
            for kind, jobs in value]


def _in_words_of(raised, given, count):
    """An error's record with the value's words read as the count's (an error text names the value given)."""
    return raised and [raised[0], raised[1].replace(repr(given), repr(count)), raised[2]]


@needs_two
@pytest.mark.parametrize("entry", entries.ENTRIES, ids=[e.name for e in entries.ENTRIES])
def test_each_form_of_a_count_gives_what_the_count_it_equals_gives(entry):
    forms = FORMS + [(False, 0)]
    counts = [given for given, _ in forms] + sorted({capped for _, capped in forms})
    got = _outcomes(entry.name, counts)
    for given, capped in forms:
        form, reference = got.get(repr(given)), got.get(repr(capped))
        for count, outcome in ((given, form), (capped, reference)):
            assert outcome and "timed_out" not in outcome, (
                f"n_jobs={count!r} did not end within {SECONDS} s" + (f", at:\n{outcome['where']}" if outcome else ""))
        assert reference.get("raised") in (form.get("raised"), _in_words_of(form.get("raised"), given, capped)), (
            given, form.get("raised"), reference.get("raised"))
        # a bool below the cap is held as given where the count goes on unchecked
        expected = reference.get("returned")
        if entry.unchecked and isinstance(given, bool):
            expected = _held_as(expected, capped, given)
        assert form.get("returned") == expected, f"n_jobs={given!r} gives another result"
        assert _pools(form) == _pools(reference), (given, form["asked"], reference["asked"])


def test_the_table_covers_every_entry_point_that_takes_a_worker_count():
    found = entries.package_entry_points()
    covered = {e.target for e in entries.ENTRIES}
    assert found - covered == set(), "entry points that take n_jobs without a row in the table"
    assert covered - found == set(), "rows for entry points that take no n_jobs (or are gone)"


def _lookback_series(columns=1):
    return np.column_stack([np.sin(np.arange(200.0) / 4) + 0.1 * np.cos(np.arange(200.0) * k) for k in range(columns)])


def _series_tools():
    return entries._module("deps.drell.utils.series_analysis_tools")


# (the call with n_jobs = f, what its Part gives for a count of 0): False, Python's or numpy's, gives it too
FALSE_IS_ZERO = [
    ("get_optimized_n_jobs", lambda f: _series_tools().get_optimized_n_jobs(f, 2), 1),
    ("get_optimized_n_jobs-estimators",
     lambda f: entries._module("drell.estimators.utils.time_series").get_optimized_n_jobs(f, 2), 1),
    # below 1 is one worker: the ranking of one worker
    ("order_lookback", lambda f: _series_tools().order_lookback(_lookback_series(), 0, [2, 4, 8], f),
     lambda: _series_tools().order_lookback(_lookback_series(), 0, [2, 4, 8], 1)),
    # the user's look-back is returned before the count is read
    ("recommend_lookback", lambda f: _series_tools().recommend_lookback(_lookback_series(), 0, user_lookback=5,
                                                                       n_jobs=f), [5]),
    ("recommend_lookback-opt_order", lambda f: _series_tools().recommend_lookback(
        _lookback_series(), 0, user_lookback=5, opt_order=False, n_jobs=f), [5]),
    ("recommend_lookback_MTS", lambda f: _series_tools().recommend_lookback_MTS(
        _lookback_series(3), [0, 1, 2], user_lookback=10, n_jobs=f), [10, 10, 10]),
    # the stored count is get_optimized_n_jobs's: 0 is one worker
    ("FlattenAutoEnsembler", lambda f: entries._module(entries.FE).FlattenAutoEnsembler(
        feature_columns=[0, 1], target_columns=[0], lookback_win=4, pred_win=2, n_jobs=f).n_jobs, 1),
    # 0 becomes 1 before the stage-list getter
    ("prepare_regressor", lambda f: {j for _, j in entries._wrapper_jobs(entries._module(
        "drell.estimators.utils.time_series").prepare_regressor("multioutput_flat", 1, 1, "AutoEnsemble",
                                                                n_jobs=f)[1].get_params()["stages"])}, {1}),
]


@pytest.mark.filterwarnings("error::DeprecationWarning")  # numpy's, on reading its bool as an index
@pytest.mark.parametrize("false", [False, np.False_], ids=["False", "numpy"])
@pytest.mark.parametrize("call, expected", [c[1:] for c in FALSE_IS_ZERO], ids=[c[0] for c in FALSE_IS_ZERO])
def test_false_gives_what_the_part_gives_for_zero(call, expected, false):
    assert call(false) == (expected() if callable(expected) else expected)
