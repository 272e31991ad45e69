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
from interrupts import HALF_AND_DIE, communicate_or_show_stacks, sigint_default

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
        out, err = communicate_or_show_stacks(child, "the caller")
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


# The window of a race: the pool's manager thread reads a worker's result (its header read, the rest on
# its way) when the call is interrupted.  A worker killed then leaves half a message in the result
# pipe, and the manager would wait for the rest for ever, the caller with it, while the caller still
# held the pipe's write end.  The worker here holds after the header of its large result until the
# interrupted caller is ending the pool (its main thread in the executor's shutdown), and then sends
# the rest, if it is still there.
HELD_RESULT = textwrap.dedent("""
    import os, signal, struct, sys, threading, time
    import numpy as np
    from sklearn.base import BaseEstimator, RegressorMixin
    from zentra_ts_libs.sklearn.windowed_wrapped_regressors import ZentraWindowedWrappedRegressor

    HELD, GO = sys.argv[1], sys.argv[2]

    class LargeResult(RegressorMixin, BaseEstimator):
        def fit(self, X, y):
            import multiprocessing.connection as connection
            send = connection.Connection._send

            def held_send(conn, buf, *args):
                send(conn, buf, *args)
                if len(buf) == 4 and struct.unpack("!i", bytes(buf))[0] > 16384 and not os.path.exists(HELD):
                    open(HELD, "w").close()
                    while not os.path.exists(GO):
                        time.sleep(0.01)

            connection.Connection._send = held_send
            self.blob_ = b"x" * (1 << 20)  # a result sent as a header, then the rest
            return self

        def predict(self, X):
            return np.zeros(len(X))

    def interrupt_and_go_on():
        while not os.path.exists(HELD):
            time.sleep(0.01)
        main = threading.main_thread().ident
        signal.pthread_kill(main, signal.SIGINT)
        while True:  # the caller ends the pool: its main thread waits in the executor's shutdown
            frame = sys._current_frames().get(main)
            names = []
            while frame is not None:
                names.append(frame.f_code.co_name)
                frame = frame.f_back
            if "shutdown" in names:
                break
            time.sleep(0.01)
        open(GO, "w").close()

    threading.Thread(target=interrupt_and_go_on, daemon=True).start()
    X = np.arange(40.0).reshape(20, 2)
    try:
        ZentraWindowedWrappedRegressor(LargeResult(), 2).fit(X, np.ones((20, 2)))
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
""")


@pytest.mark.skipif(WORKERS < 2, reason="needs two permitted processors")
def test_an_interrupt_while_a_result_is_half_read_ends_the_pool_call(tmp_path):
    with busy(sorted(os.sched_getaffinity(0))[:2]):
        child = subprocess.Popen([sys.executable, "-c", HELD_RESULT, str(tmp_path / "held"), str(tmp_path / "go")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default)
        out, err = communicate_or_show_stacks(child, "the interrupted caller")
    assert (tmp_path / "held").exists(), err[-3000:]
    assert out.split() == ["KeyboardInterrupt"], err[-3000:]


# A worker that dies halfway through its result: the first result a worker sends is announced as 1 MiB
# and only its first half is written; once the caller's pool thread has read all of that (it then waits
# inside the read of the message for the rest), the worker marks MARK and kills itself, and the caller
# is interrupted.  The other worker waits for the pipe's write lock, which the dead one holds.  The
# interrupted call ends, and the next pool call of the process gets a pool of its own and its results.
HALF_WRITTEN = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    from sklearn.base import BaseEstimator, RegressorMixin
    from zentra_ts_libs.sklearn.windowed_wrapped_regressors import ZentraWindowedWrappedRegressor

    MARK = os.environ["HOOK_MARK"] = sys.argv[1]  # the workers inherit it
    exec(sys.argv[2])  # half_and_die

    class HalfResult(RegressorMixin, BaseEstimator):
        def fit(self, X, y):
            if not os.path.exists(MARK):  # the first pool's workers only
                import multiprocessing.connection as connection
                connection.Connection._send_bytes = half_and_die
            return self

        def predict(self, X):
            return np.zeros(len(X))

    def interrupt_once_half_written():
        while not os.path.exists(MARK):
            time.sleep(0.01)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    threading.Thread(target=interrupt_once_half_written, daemon=True).start()
    X = np.arange(40.0).reshape(20, 2)
    try:
        ZentraWindowedWrappedRegressor(HalfResult(), 2).fit(X, np.ones((20, 2)))
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    fitted = ZentraWindowedWrappedRegressor(HalfResult(), 2).fit(X, np.ones((20, 2)))
    print("fitted", len(fitted.predict(X)), flush=True)
""")


@pytest.mark.skipif(WORKERS < 2, reason="needs two permitted processors")
def test_a_worker_dead_halfway_through_its_result_lets_the_interrupted_call_end_and_the_next_one_run(tmp_path):
    child = subprocess.Popen([sys.executable, "-c", HALF_WRITTEN, str(tmp_path / "half written"), HALF_AND_DIE],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default)
    out, err = communicate_or_show_stacks(child, "the interrupted caller")
    assert (tmp_path / "half written").exists(), err[-3000:]
    assert out.splitlines() == ["KeyboardInterrupt", "fitted 20"], err[-3000:]


# A pool's start that waits for good: the first worker's start imports the module that starts loky's
# workers, and a finder waits in that import (the GIL released).  The main thread holds a Ctrl-C back
# while it starts workers, for a while only: one SIGINT ends the pooled fit with KeyboardInterrupt,
# no worker of it is left, and the process's next pool call runs.
WAITING_START = textwrap.dedent("""
    import os, sys, threading
    from pathlib import Path

    MARK = sys.argv[1]

    class Waits:
        fired = False

        def find_spec(self, name, path=None, target=None):
            if name != "joblib.externals.loky.backend.popen_loky_posix" or Waits.fired:
                return None
            Waits.fired = True
            open(MARK, "w").close()
            threading.Event().wait()

    sys.meta_path.insert(0, Waits())
    import numpy as np
    from sklearn.linear_model import Ridge
    from zentra_ts_libs.sklearn.windowed_wrapped_regressors import ZentraWindowedWrappedRegressor

    def workers():
        found = []
        for task in Path("/proc/self/task").iterdir():
            for child in (task / "children").read_text().split():
                try:
                    if "popen_loky_posix" in Path(f"/proc/{child}/cmdline").read_text():
                        found.append(int(child))
                except OSError:
                    pass
        return found

    X = np.arange(40.0).reshape(20, 2)
    try:
        ZentraWindowedWrappedRegressor(Ridge(), 2).fit(X, np.ones((20, 2)))
    except KeyboardInterrupt:
        print("KeyboardInterrupt", "workers left:", workers(), flush=True)
    fitted = ZentraWindowedWrappedRegressor(Ridge(), 2).fit(X, np.ones((20, 2)))
    print("fitted", len(fitted.predict(X)), flush=True)
""")


@pytest.mark.skipif(WORKERS < 2, reason="needs two permitted processors")
def test_one_ctrl_c_ends_a_pooled_fit_whose_workers_start_waits_for_good(tmp_path):
    mark = tmp_path / "waits"
    child = subprocess.Popen([sys.executable, "-c", WAITING_START, str(mark)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=sigint_default)
    try:
        deadline = time.monotonic() + 300  # a guard against a hang only
        while not mark.exists() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert mark.exists(), f"no worker's start imported the module: {child.poll()}"
        child.send_signal(signal.SIGINT)
        out, err = communicate_or_show_stacks(child, "the caller whose workers' start waits")
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert out.splitlines() == ["KeyboardInterrupt workers left: []", "fitted 20"], err[-3000:]
