"""A pool call of the package that fails or is interrupted ends its workers, and what they started, all
at once: nothing of a worker's process tree is left once the call has raised."""
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from busy import busy
from interrupts import native_stacks, sigint_default

WORKERS = min(3, len(os.sched_getaffinity(0)))

# Each task starts a long `sleep` (a process of the worker's own), marks its pid and waits until every
# worker has done so; then the tasks fail (`fail`), or the caller is interrupted while they wait.
CHILD = textwrap.dedent("""
    import os, signal, subprocess, sys, threading, time
    import numpy as np
    from sklearn.base import BaseEstimator, RegressorMixin
    from zentra_ts_libs.sklearn.windowed_wrapped_regressors import ZentraWindowedWrappedRegressor

    MARKS, WORKERS, HOW = sys.argv[1], int(sys.argv[2]), sys.argv[3]

    class Spawner(RegressorMixin, BaseEstimator):
        def fit(self, X, y):
            sleeper = subprocess.Popen(["sleep", "600"])
            open(os.path.join(MARKS, str(sleeper.pid)), "w").close()
            while len(os.listdir(MARKS)) < WORKERS:
                time.sleep(0.02)
            if HOW == "fail":
                raise ValueError("made to fail")
            time.sleep(600)

        def predict(self, X):
            return np.zeros(len(X))

    def interrupt_once_all_started():
        while len(os.listdir(MARKS)) < WORKERS:
            time.sleep(0.02)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    if HOW == "interrupt":
        threading.Thread(target=interrupt_once_all_started, daemon=True).start()
    X = np.arange(40.0).reshape(20, 2)
    try:
        ZentraWindowedWrappedRegressor(Spawner(), WORKERS).fit(X, np.ones((20, WORKERS)))
    except (ValueError, KeyboardInterrupt) as e:
        print(type(e).__name__, flush=True)
""")


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except OSError:
        return False
    return state not in "ZX"


@pytest.mark.skipif(WORKERS < 2, reason="needs two permitted processors")
@pytest.mark.parametrize("how, raised", [("fail", "ValueError"), ("interrupt", "KeyboardInterrupt")])
def test_a_failed_or_interrupted_pool_call_leaves_nothing_of_its_workers_trees(tmp_path, how, raised):
    marks = tmp_path / "marks"
    marks.mkdir()
    with busy(sorted(os.sched_getaffinity(0))[:2]):
        child = subprocess.Popen([sys.executable, "-c", CHILD, str(marks), str(WORKERS), how], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default)
        try:
            out, err = child.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            where = native_stacks(child.pid)
            child.kill()
            child.communicate()
            pytest.fail(f"the caller did not end within 300 s; it waited here:\n{where}")
    sleepers = [int(p.name) for p in marks.iterdir()]
    try:
        assert out.split() == [raised], err[-3000:]
        assert len(sleepers) == WORKERS
        # SIGKILL is final once sent, but the kernel may still be tearing a process down: a margin that
        # holds on a machine many times slower than this one
        deadline = time.monotonic() + 60
        while any(alive(pid) for pid in sleepers) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not [pid for pid in sleepers if alive(pid)], "a process that a worker started is left"
    finally:
        for pid in sleepers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
