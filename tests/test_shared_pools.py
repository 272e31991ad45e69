"""Threads that use the package's process pools beside each other and beside joblib's own: a Ctrl-C
stays the main thread's, the package's calls and joblib's default share the one reusable executor, and
a call whose pool refuses its batches raises the pool's error rather than answering short.

Each row runs in a child interpreter of its own (a fresh executor) and forces its window: the other
thread is held inside the start of workers or inside a task until the main thread has acted."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from interrupts import sigint_default

# The package caps a pool at the permitted processors: with one, no pool is made at all.
pytestmark = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two permitted processors")

GUARD = 300  # seconds: a guard only, each child ends within seconds


def run_child(code, tmp_path, *args):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(tmp_path), *map(str, args)],
                           capture_output=True, text=True, timeout=GUARD, preexec_fn=sigint_default)
    assert child.returncode == 0, child.stderr[-4000:]
    return json.loads(child.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------ a Ctrl-C meant for the main thread

# The main thread blocks SIGINT while the other thread is held inside the package's start of workers
# (joblib's configure or apply_async, both inside it), and sends the process a SIGINT, which then
# waits on the process's queue: no thread takes it.  The other thread's call then ends.  A thread
# that unblocked SIGINT at the end of its start took the signal off the queue there, and Python's
# handler, which only notes it on a thread that is not the main one, woke no wait of the main thread
# (a Ctrl-C lost for a main thread in a sleep or a join).  The signal must still wait for the main
# thread, whose unblock then raises the KeyboardInterrupt.
CTRL_C_CHILD = """
import json, multiprocessing.resource_tracker, os, signal, sys, threading
import numpy as np
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold
from sklearn.preprocessing import StandardScaler
from joblib._parallel_backends import LokyBackend
from joblib.externals.loky.backend import resource_tracker as loky_tracker
from zentra_ts_libs.deps.drell.pipeline.execution_types import drell_single_node_search as single

where = sys.argv[2]
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})  # every thread started from here inherits it
# the resource trackers' starts unblock SIGINT on the starting thread: started here, before the rest
multiprocessing.resource_tracker.ensure_running()
loky_tracker.ensure_running()
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})

X = np.random.default_rng(0).normal(size=(40, 3))
y = X @ np.array([1.0, 0.5, -0.2])
paths = [[("sc", StandardScaler()), ("ridge", Ridge(alpha=a))] for a in (0.1, 1.0, 10.0)]
inside, go, done = threading.Event(), threading.Event(), threading.Event()
hold = {"on": False}
original = getattr(LokyBackend, where)

def held(self, *args, **kwargs):
    if hold["on"]:
        hold["on"] = False
        inside.set()
        go.wait()
    return original(self, *args, **kwargs)

setattr(LokyBackend, where, held)
results = []

def searches():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})  # as a program's thread has it
    for _ in range(2):  # the first one makes the pool; the second is held
        results.append(single.drell_single_node_search(X, y, paths=paths, cv=KFold(2), n_jobs=2)[1])
        hold["on"] = True

thread = threading.Thread(target=searches, daemon=True)
thread.start()
inside.wait()
os.kill(os.getpid(), signal.SIGINT)  # every thread blocks it: it waits on the process's queue
go.set()
outcome = {}
try:
    thread.join()
    outcome["pending after the call"] = signal.SIGINT in signal.sigpending()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    for _ in range(1000):
        pass
    outcome["raised"] = None
except KeyboardInterrupt:
    outcome["raised"] = "KeyboardInterrupt"
    outcome.setdefault("pending after the call", None)
outcome["searches"] = len(results)
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("where", ["configure", "apply_async"])
def test_a_ctrl_c_waiting_for_the_main_thread_is_not_taken_by_a_thread_starting_workers(tmp_path, where):
    outcome = run_child(CTRL_C_CHILD, tmp_path, where)
    # None: the KeyboardInterrupt came while the main thread still blocked SIGINT (another thread took it)
    assert outcome == {"pending after the call": True, "raised": "KeyboardInterrupt", "searches": 2}, outcome


# ------------------------------------------------------------ one executor for every caller

# The package's pooled calls and joblib's default ones (scikit-learn's MultiOutputRegressor, the
# program's own Parallel) in turn on one thread: each switch used to end the reusable executor and
# start a new one, since joblib reuses it only for calls that ask with the same arguments.
ONE_THREAD_CHILD = """
import json, sys
import numpy as np
from joblib import Parallel, delayed
from joblib.externals.loky import reusable_executor
from sklearn.linear_model import Ridge
from sklearn.multioutput import MultiOutputRegressor
from zentra_ts_libs.sklearn.windowed_wrapped_regressors import ZentraWindowedWrappedRegressor

rng = np.random.default_rng(0)
X = rng.normal(size=(60, 3))
Y = np.column_stack([X @ [1.0, 2.0, 0.0], X @ [0.0, -1.0, 3.0]])
executors, answers = [], []
ours = ZentraWindowedWrappedRegressor(Ridge(), n_jobs=2)
theirs = MultiOutputRegressor(Ridge(), n_jobs=2)
for _ in range(2):
    ours.fit(X, Y); executors.append(id(reusable_executor._executor))
    theirs.fit(X, Y); executors.append(id(reusable_executor._executor))
    answers.append(np.abs(ours.predict(X) - theirs.predict(X)).max()); executors.append(id(reusable_executor._executor))
    Parallel(n_jobs=2)(delayed(abs)(-k) for k in range(4)); executors.append(id(reusable_executor._executor))
print(json.dumps({"executors": len(set(executors)), "largest difference": max(answers)}))
"""


def test_the_packages_calls_and_joblibs_default_share_one_executor(tmp_path):
    outcome = run_child(ONE_THREAD_CHILD, tmp_path)
    assert outcome["executors"] == 1, outcome
    assert outcome["largest difference"] < 1e-9, outcome


# A pooled fit of the package holds one of its two tasks in a worker (until a file appears) while the
# main thread runs a default joblib call of its own to its end on the other worker.  The default call
# used to end the executor (waiting for the held task), so it never ended while the task was held.
HELD_TASK_CHILD = """
import json, os, sys, threading, time
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.linear_model import Ridge
from sklearn.multioutput import MultiOutputRegressor
from joblib.externals.loky import reusable_executor
from zentra_ts_libs.sklearn.windowed_wrapped_regressors import ZentraWindowedWrappedRegressor

marks = sys.argv[1]

class Gate(RegressorMixin, BaseEstimator):
    def fit(self, X, y):
        if y[0] > 0:  # the first output's task: held until the main thread's call has ended
            open(os.path.join(marks, "held"), "w").close()
            while not os.path.exists(os.path.join(marks, "go")):
                time.sleep(0.01)
        self.mean_ = float(np.mean(y))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)

X = np.arange(40.0).reshape(20, 2)
Y = np.column_stack([np.ones(20), -np.ones(20)])
held = {}

def ours():
    try:
        held["fit"] = ZentraWindowedWrappedRegressor(Gate(), n_jobs=2).fit(X, Y)
        held["executor"] = id(reusable_executor._executor)
    except BaseException as e:
        held["error"] = repr(e)

MultiOutputRegressor(Ridge(), n_jobs=2).fit(X, Y)  # the pool made, its two workers started
thread = threading.Thread(target=ours, daemon=True)
thread.start()
while not os.path.exists(os.path.join(marks, "held")):
    time.sleep(0.01)
theirs = {}

def their_call():
    theirs["fit"] = MultiOutputRegressor(Ridge(), n_jobs=2).fit(X, Y)
    theirs["executor"] = id(reusable_executor._executor)

other = threading.Thread(target=their_call, daemon=True)
other.start()
other.join(120)  # a guard only: it ends at once beside the held task, or never while it is held
ended_while_held = not other.is_alive()
open(os.path.join(marks, "go"), "w").close()
thread.join(120)
other.join(120)
predicted = held["fit"].predict(X[:2]).tolist() if "fit" in held else None
print(json.dumps({"ended while held": ended_while_held, "error": held.get("error"), "predicted": predicted,
                  "one executor": held.get("executor") == theirs.get("executor")}))
"""


def test_a_default_joblib_call_runs_beside_a_pooled_call_of_the_package_held_in_its_task(tmp_path):
    outcome = run_child(HELD_TASK_CHILD, tmp_path)
    assert outcome == {"ended while held": True, "error": None, "predicted": [[1.0, -1.0], [1.0, -1.0]],
                       "one executor": True}, outcome


# ------------------------------------------------------------ a pool that refuses the call's batches

# A search whose pool is shut down under it (as the interpreter ends beside a thread that searches):
# the batches that finished ones hand out, on the pool's own thread, are refused there, and the call
# used to return the results of the others as if they were all (the search then failed on its own
# count with an internal text).  The first task waits in its worker until the pool is shut down.
REFUSED_CHILD = """
import json, os, sys, time
import numpy as np
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold
from sklearn.preprocessing import StandardScaler
from joblib.externals.loky import reusable_executor
from zentra_ts_libs.deps.drell.pipeline.execution_types import drell_single_node_search as single

marks = sys.argv[1]

class Waiting(StandardScaler):
    def fit(self, X, y=None):
        if not os.path.exists(os.path.join(marks, "go")):
            open(os.path.join(marks, "held"), "w").close()
            while not os.path.exists(os.path.join(marks, "go")):
                time.sleep(0.01)
        return super().fit(X, y)

import threading
X = np.random.default_rng(0).normal(size=(40, 3))
y = X @ np.array([1.0, 0.5, -0.2])
paths = [[("sc", Waiting()), ("ridge", Ridge(alpha=a))] for a in np.linspace(0.1, 10.0, 24)]
outcome = {}

def search():
    try:
        single.drell_single_node_search(X, y, paths=paths, cv=KFold(2), n_jobs=2, pre_dispatch="n_jobs")
        outcome["raised"] = None
    except BaseException as e:
        outcome["raised"] = type(e).__name__
        outcome["text"] = str(e)

thread = threading.Thread(target=search, daemon=True)
thread.start()
while not os.path.exists(os.path.join(marks, "held")):
    time.sleep(0.01)
executor = reusable_executor._executor
executor.shutdown(wait=False)
open(os.path.join(marks, "go"), "w").close()
thread.join(120)
print(json.dumps(outcome), flush=True)
# the pool was shut down by hand under its call: its workers are ended here, and the child leaves
# without the interpreter's end, which would wait for that pool's thread
for task in os.listdir("/proc/self/task"):
    try:
        with open(f"/proc/self/task/{task}/children") as f:
            for pid in f.read().split():
                os.kill(int(pid), 9)
    except OSError:
        pass  # a thread or a child gone meanwhile
os._exit(0)
"""


def test_a_search_whose_pool_refuses_its_batches_raises_the_pools_error(tmp_path):
    outcome = run_child(REFUSED_CHILD, tmp_path)
    assert outcome.get("raised") == "ShutdownExecutorError", outcome
    assert "after shutdown" in outcome["text"], outcome


# A pooled fit of the package holds one of its tasks in a worker while another thread's pooled fit
# fails: joblib aborts a failed call by ending the executor's workers, and the executor is the one
# both calls use, so the held call used to fail with it.  The failed call withdraws its own batches.
FAILED_BESIDE_CHILD = HELD_TASK_CHILD.replace('''def their_call():
    theirs["fit"] = MultiOutputRegressor(Ridge(), n_jobs=2).fit(X, Y)
    theirs["executor"] = id(reusable_executor._executor)''', '''class Failing(Gate):
    def fit(self, X, y):
        raise ValueError("made to fail")

def their_call():
    try:
        ZentraWindowedWrappedRegressor(Failing(), n_jobs=2).fit(X, Y)
    except ValueError as e:
        theirs["raised"] = str(e)
    theirs["executor"] = id(reusable_executor._executor)''').replace(
    '"one executor": held.get("executor") == theirs.get("executor")}',
    '"one executor": held.get("executor") == theirs.get("executor"), "theirs": theirs.get("raised")}')


def test_a_failed_pooled_call_leaves_the_workers_to_another_threads_call(tmp_path):
    outcome = run_child(FAILED_BESIDE_CHILD, tmp_path)
    assert outcome == {"ended while held": True, "error": None, "predicted": [[1.0, -1.0], [1.0, -1.0]],
                       "one executor": True, "theirs": "made to fail"}, outcome
