"""A program ends with its own status, and nothing of the package's on standard error, while daemon
threads are inside the package.

CPython 3.11 ends a thread that takes the GIL once the interpreter's end has begun on another thread,
with pthread_exit, whose forced unwind through C++ frames aborts the process (a noexcept destructor,
a catch-all) or runs their clean-ups without the GIL.  Each row holds a daemon thread inside a call of
the package at its take-back of the GIL (gil_probe) until the main thread's end has begun, so that the
thread comes back while the interpreter ends (stage 1), or the end begins between the take-back's look
and its take (stage 2: the race, CPython ending the thread inside the take).  The thread's place is
read off before the end where it can be (our waits are entered in the import system's record of waits).
One row holds the daemon thread inside the package's first open of its LibTorch library instead
(open_probe), until the program's end waits for the open.
"""
import json
import subprocess
import sys

import pytest

COMMON = """
import gc, json, os, sys, tempfile, threading, types
import _frozen_importlib as fi
import numpy as np
import gil_probe
STAGE = int(sys.argv[1])

def daemon(target):
    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread

WAIT_HELD = gil_probe.wait_held

def in_our_wait(thread):
    return isinstance(fi._blocking_on.get(thread.ident), types.SimpleNamespace)

def moving_mean():
    from zentra_ts_libs.deps.drell.time_series.models.moving_mean_model import MovingAverageModel
    X = np.random.default_rng(0).random((200_000, 4))
    m = MovingAverageModel()
    m.fit(X[:1000])
    return m, X
"""

END = """
held = WAIT_HELD(120)
print(json.dumps({"held": held, "waits": in_our_wait(inside) if CHECK_WAIT else None}), flush=True)
print("the results of the program", flush=True)
"""

KERNEL = """
m, X = moving_mean()
CHECK_WAIT = False
gil_probe.hold_next_take_back(STAGE)
inside = daemon(lambda: m.predict(X, prediction_type="sliding"))
"""

NETWORK = """
from zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.sequence_autoencoder_model import (
    sequence_autoencoder_model)
rng = np.random.default_rng(0)
codes = np.stack([rng.integers(0, 40, (64, 20)), rng.integers(0, 10, (64, 20))], axis=-1)
descr = [("discrete", 40), ("discrete", 10)]
model = sequence_autoencoder_model(20, descr, l2_weight=0.001)
feeds = sequence_autoencoder_model.create_input_feed_list(descr, codes)
wrapper, _ = model.get_model_graph(cell_size=32, learning_rate=0.001,
                                   checkpoint_path=os.path.join(tempfile.mkdtemp(), "ck"))
wrapper.fit(feeds * 3, n_epoch=1)  # the library loaded and the network built on the main thread
CHECK_WAIT = False
gil_probe.hold_next_take_back(STAGE)
inside = daemon(lambda: wrapper.fit(feeds * 3, n_epoch=2000))
"""

# A search: the forecaster's pipeline search and ensemble fit, held inside the fit at its first
# take-back; its scikit-learn fits run under the package's frames on the same thread.
SEARCH = """
from zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators import FlattenAutoEnsembler
t = np.arange(300.0)
table = np.column_stack([np.sin(2 * np.pi * t / 24), np.cos(2 * np.pi * t / 24)])
def search():
    return FlattenAutoEnsembler(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=24, pred_win=6,
                                multistep_prediction_strategy="multioutput", multistep_prediction_win=6,
                                dag_granularity="flat", n_leaders_for_ensemble=2, n_estimators_for_pred_interval=20,
                                total_execution_time=None, n_jobs=1).fit(table[:250])
search()  # the libraries loaded on the main thread
CHECK_WAIT = False
gil_probe.hold_next_take_back(STAGE)
inside = daemon(search)
"""

# A thread makes the lazy name `adfuller` and is held inside its import (a Python wait, which CPython
# itself ends at the end); the daemon thread reads the name and waits for that maker.
LAZY_NAME = """
import zentra_ts_libs.deps.drell.utils.series_analysis_tools as sat
in_import = threading.Event()

class Hold:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("statsmodels") and threading.current_thread() is maker:
            in_import.set()
            threading.Event().wait()

sys.meta_path.insert(0, Hold())
maker = threading.Thread(target=lambda: sat.adfuller, daemon=True)
maker.start()
in_import.wait(60)
CHECK_WAIT = True
gil_probe.hold_next_take_back(STAGE)
inside = daemon(lambda: sat.adfuller)
"""

# A thread holds the libraries' import lock inside a library's first import (its body waits for good);
# the daemon thread waits for the lock to import another library.
LIBRARY_LOCK = """
import import_lock_probe as probe
import zentra_ts_libs.deps.drell.utils.series_analysis_tools
folder = tempfile.mkdtemp()
sys.path.insert(0, folder)
with open(os.path.join(folder, "zz_held_library.py"), "w") as f:
    f.write("import zz_sync\\nzz_sync.in_body.set()\\nzz_sync.threading.Event().wait()\\n")
with open(os.path.join(folder, "zz_other_library.py"), "w") as f:
    f.write("")
sync = types.ModuleType("zz_sync")
sync.in_body, sync.threading = threading.Event(), threading
sys.modules["zz_sync"] = sync
daemon(lambda: probe.import_module("zz_held_library"))
sync.in_body.wait(60)
CHECK_WAIT = True
gil_probe.hold_next_take_back(STAGE)
inside = daemon(lambda: probe.import_module("zz_other_library"))
"""

# The main thread holds a lock of the kind a run holds across Python code (a shared detector) and
# ends with it held; the daemon thread waits for it.
OWNED_LOCK = """
import import_lock_probe as probe
import zentra_ts_libs.deps.drell.utils.series_analysis_tools
probe.lock()
CHECK_WAIT = True
gil_probe.hold_next_take_back(STAGE)
inside = daemon(probe.lock)
"""

# The race with CPython's end of the thread in the take answered by the take itself (the
# interpreter's pthread_exit as linked): the forced unwind goes no further than the take.
KERNEL_UNROUTED = KERNEL.replace("CHECK_WAIT = False", "assert gil_probe.route_thread_end(False)\nCHECK_WAIT = False")

# A finaliser that the end runs calls the package on the thread that ends the interpreter, with a
# daemon thread held in the package: the call takes the GIL back as any other.
CALL_FROM_THE_END = KERNEL + """
class Late:
    def __init__(self):
        self.me, self.m, self.X, self.write = self, m, X[:2000], os.write
    def __del__(self):
        self.write(1, ("late call: %d rows, finalizing %s\\n" % (len(self.m.predict(self.X, prediction_type="sliding")),
                                                              sys.is_finalizing())).encode())

gc.disable()
Late()
"""

# A finaliser that the end runs waits for a thread that never runs again: for the held thread's lazy
# name (its maker held inside the name's import), or for the libraries' import lock that a held thread
# holds.  The wait raises at once, and the finaliser writes what it got.
LATE_WAIT = """
class Late:
    def __init__(self):
        self.me, self.write = self, os.write
    def __del__(self):
        try:
            %s
        except Exception as e:
            self.write(1, ("late wait: %%s: %%s\\n" %% (type(e).__name__, e)).encode())

gc.disable()
Late()
"""
FINALISER_READS_A_LAZY_NAME = LAZY_NAME + LATE_WAIT % "sat.adfuller"
FINALISER_IMPORTS_A_LIBRARY = LIBRARY_LOCK + LATE_WAIT % "probe.import_module('zz_other_library')"
ENDS = " while the interpreter ends: {}, and no other thread runs again"

# A finaliser calls a loop of the package's pool whose chunks call back into Python, beside a held
# thread: the loop runs on the thread that ends the interpreter alone (a worker would never take the GIL).
FINALISER_RUNS_A_LOOP = KERNEL + """
class Late:
    def __init__(self):
        self.me, self.write = self, os.write
    def __del__(self):
        seen = []
        n = gil_probe.call_on_workers(seen.append, 64)
        self.write(1, ("late loop: %d of %d chunks\\n" % (len(seen), n)).encode())

gc.disable()
Late()
"""

# A daemon thread's first use of the LibTorch library, held inside the package's open of it, is let
# go only once the program's end waits for the open (after the interpreter has ended): exit() must not
# run the exit handlers, the library's statics' destructors among them, while the open's initialisers
# still make those statics.  An open still in flight when they run makes open_probe end the process
# with 70 and a line on standard error.
OPEN_IN_FLIGHT = """
import open_probe
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.deep_isolation_detector import DeepIsolationForest
CHECK_WAIT = False
open_probe.hold_next_open("libzentra_nn_torch.so")
inside = daemon(lambda: DeepIsolationForest(n_ensemble=2).fit(np.random.default_rng(0).random((64, 3))))
def WAIT_HELD(limit):
    held = open_probe.wait_held(limit)
    open_probe.release_once_the_end_waits()
    return held
"""

# A finaliser that the end runs comes to the library while the held thread is inside its open: it is
# refused at once (the end waits for the open only once the interpreter is gone).  It runs in the end's
# collection (automatic collections off), before the modules are taken apart.
FINALISER_OPENS_THE_LIBRARY = OPEN_IN_FLIGHT + "from zentra_ts_libs import _nn\n" + (LATE_WAIT % (
    "_nn.Network([_nn.Input((4,)), _nn.Dense(3)], seed=0)")).replace("gc.disable()", "gc.set_threshold(0)")

ROWS = {
    "a kernel": (KERNEL, 1),
    "a network step": (NETWORK, 1),
    "a search": (SEARCH, 1),
    "a wait for a lazy name another thread makes": (LAZY_NAME, 1),
    "a wait for the libraries' import lock": (LIBRARY_LOCK, 1),
    "a wait for a lock a run holds": (OWNED_LOCK, 1),
    "the race: the end begins inside the take": (KERNEL, 2),
    "the race, CPython's end answered in the take": (KERNEL_UNROUTED, 2),
    "a call from the end beside a held thread": (CALL_FROM_THE_END, 1),
    "a finaliser reading a lazy name the held thread makes": (FINALISER_READS_A_LAZY_NAME, 1),
    "a finaliser importing a library while a held thread holds the libraries' import lock":
        (FINALISER_IMPORTS_A_LIBRARY, 1),
    "a finaliser running a loop whose chunks call back into Python": (FINALISER_RUNS_A_LOOP, 1),
    "the package's first open of its LibTorch library": (OPEN_IN_FLIGHT, 1),
    "a finaliser using the library while a held thread opens it": (FINALISER_OPENS_THE_LIBRARY, 1),
}
LATE_LINES = {
    CALL_FROM_THE_END: ["late call: 1999 rows, finalizing True"],
    FINALISER_RUNS_A_LOOP: ["late loop: 64 of 64 chunks"],
    FINALISER_READS_A_LAZY_NAME: [
        "late wait: ImportError: cannot make the name 'adfuller' of module "
        "'zentra_ts_libs.deps.drell.utils.series_analysis_tools'" + ENDS.format("another thread is making it")],
    FINALISER_IMPORTS_A_LIBRARY: [
        "late wait: ImportError: cannot import 'zz_other_library'"
        + ENDS.format("another thread is inside a library's first import")],
    FINALISER_OPENS_THE_LIBRARY: [
        "late wait: ImportError: cannot open the LibTorch network library" + ENDS.format("another thread is opening it")],
}


@pytest.mark.parametrize("row", list(ROWS))
def test_the_program_ends_with_its_own_status_beside_a_daemon_thread_inside_the_package(row):
    body, stage = ROWS[row]
    done = subprocess.run([sys.executable, "-c", COMMON + body + END, str(stage)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stderr == "", (done.returncode, done.stderr[-3000:])
    lines = done.stdout.splitlines()
    found = json.loads(lines[0])
    assert found["held"], found
    assert found["waits"] in (None, True), found
    assert lines[1] == "the results of the program"
    assert lines[2:] == LATE_LINES.get(body, []), lines
