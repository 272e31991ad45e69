"""Every entry point that takes a worker count reads the forms a caller writes alike: a count far above
the processors is the processor count, a whole float the count it holds and True one worker, each
handed to joblib, scikit-learn and numpy as the capped int, so that the call ends as soon as it does
with that count and gives what that count gives; False is refused before any work, naming the
parameter or argument, in the rule's ValueError (read as 0, it was joblib's error at one entry point,
one worker at another and nothing at a third)."""
import json
import os
import signal
import subprocess
import sys
import tempfile

import pytest
import worker_count_entries as entries

ALLOWED = sorted(os.sched_getaffinity(0))
TWO = ALLOWED[:2]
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


@needs_two
@pytest.mark.parametrize("entry", entries.ENTRIES, ids=[e.name for e in entries.ENTRIES])
def test_each_form_of_a_count_gives_what_the_capped_count_gives_and_false_is_refused(entry):
    counts = [given for given, _ in FORMS] + sorted({capped for _, capped in FORMS}) + [False]
    got = _outcomes(entry.name, counts)
    for given, capped in FORMS:
        form, reference = got.get(repr(given)), got.get(repr(capped))
        assert form and "timed_out" not in form, f"n_jobs={given!r} did not end within {SECONDS} s"
        assert reference and "timed_out" not in reference, f"n_jobs={capped!r} did not end within {SECONDS} s"
        assert form.get("raised") == reference.get("raised"), (given, form.get("raised"), reference.get("raised"))
        assert form.get("returned") == reference.get("returned"), f"n_jobs={given!r} gives another result"
        assert _pools(form) == _pools(reference), (given, form["asked"], reference["asked"])
    refused = got.get("False")
    assert refused and refused.get("raised") == ["ValueError", entries.refusal(entry, False), True], refused
    assert refused["asked"] == []  # before any pool


def test_the_table_covers_every_entry_point_that_takes_a_worker_count():
    found = entries.package_entry_points()
    covered = {e.target for e in entries.ENTRIES}
    assert found - covered == set(), "entry points that take n_jobs without a row in the table"
    assert covered - found == set(), "rows for entry points that take no n_jobs (or are gone)"


@pytest.mark.parametrize("name", ["get_multi_output_flat_dag", "get_optimized_n_jobs", "ExtendedColumnTransformer",
                                  "DRELLPipeline.execute"])
def test_numpy_false_is_refused_as_false_is(name):
    import numpy as np
    entry = entries.BY_NAME[name]
    with pytest.raises(ValueError) as got:
        entry.call(np.False_)
    assert str(got.value) == entries.refusal(entry, False)
