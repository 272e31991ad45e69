"""The package's own waits for another thread never close a loop with the import system's module locks.

A thread that waits for a lazy name another thread is making, for the lock of the libraries' first
imports, or for a lock a run holds across Python code, is a wait the import system's deadlock check
must see: else a loop of that wait and a module lock (the other thread waiting for a module whose body
the first runs) is never broken, and both threads wait for good.  Each form below forces the window in
a fresh interpreter, in both orders: the module lock's wait begun first (our wait closes the loop), and
our wait begun first (the module lock's wait closes it).  A thread is held with events until the other
one is where the window is; the threads' waits are read off the import system's own record of them
(`_frozen_importlib._blocking_on`).  A run that hangs is ended by the join's guard and reported.
"""
import json
import subprocess
import sys

import pytest

ORDERS = ["module lock first", "ours first"]
P = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad"

COMMON = """
import _frozen_importlib as fi, importlib, importlib.machinery, json, os, sys, threading, time, traceback, types
ORDER = sys.argv[1]
threads, errors = {}, []

def waits_on(name):
    thread = threads.get(name)
    return fi._blocking_on.get(thread.ident) if thread is not None and thread.ident else None

def in_our_wait(name):
    return isinstance(waits_on(name), types.SimpleNamespace)

def on_module_lock(name, module):
    return getattr(waits_on(name), "name", None) == module

def until(condition, limit=60):
    end = time.monotonic() + limit
    while not condition() and time.monotonic() < end:
        time.sleep(0.001)

def thread(name, target):
    def run():
        try:
            target()
        except BaseException as e:
            errors.append([name, traceback.format_exception(e)[-3:]])
    threads[name] = threading.Thread(target=run, name=name)
    return threads[name]

# the loops the import system broke: (thread, module) of each wait that found one
broken, has_deadlock = [], fi._ModuleLock.has_deadlock

def seen_deadlock(lock):
    found = has_deadlock(lock)
    if found:
        broken.append([threading.current_thread().name, lock.name])
    return found

fi._ModuleLock.has_deadlock = seen_deadlock

def finish(*names):
    for name in names:
        threads[name].join(120)
    hung = [name for name in names if threads[name].is_alive()]
    if hung:
        print(json.dumps({"hung": hung, "errors": errors}), flush=True)
        os._exit(0)
"""

# The package's body reads a lazy name of its submodule (`_import_from`) whose maker reads a name that
# the other thread is making, and that thread's maker waits for the package.  Thread A runs the
# package's body; thread B has made the submodule (its body gone on beside A's wait for it) and makes
# `GraphLassoAD`, whose module is under the package.
LAZY = COMMON + """
P = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad"
U = P + "._univariate_graph_lasso_detect"
a_held, b_held, go_a, go_b, reading, b_at_package = (threading.Event() for _ in range(6))

class Hold:
    # A at the start of the package's body, B at the start of the submodule's
    def find_spec(self, fullname, path=None, target=None):
        me = threading.current_thread().name
        if (fullname, me) not in ((P, "A"), (U, "B")):
            return None
        found = importlib.machinery.PathFinder.find_spec(fullname, path)
        step = found.loader.exec_module
        held, go = (a_held, go_a) if me == "A" else (b_held, go_b)
        def exec_module(module):
            held.set()
            go.wait(60)
            return step(module)
        found.loader.exec_module = exec_module
        return found

sys.meta_path.insert(0, Hold())
lock_unlock = fi._lock_unlock_module

def held_lock_unlock(name):
    me = threading.current_thread().name
    if me == "B" and name == P and reading.is_set() and ORDER == "ours first":
        # B, making GraphLassoAD, waits for the package once A waits for that name
        b_at_package.set()
        until(lambda: in_our_wait("A"), 20)
    lock_unlock(name)
    if me == "A" and name == U:
        # A, given the submodule, reads its name once B waits for the package (or is about to)
        until((lambda: on_module_lock("B", P)) if ORDER == "module lock first" else b_at_package.is_set)

fi._lock_unlock_module = held_lock_unlock

def a():
    importlib.import_module(P)

def b():
    u = importlib.import_module(U)
    reading.set()
    u.GraphLassoAD

thread("A", a).start()
a_held.wait(60)
thread("B", b).start()
b_held.wait(60)
go_a.set()
until(lambda: on_module_lock("A", U))
go_b.set()
finish("A", "B")
fi._lock_unlock_module = lock_unlock
package, module = sys.modules[P], sys.modules[U]
print(json.dumps({"hung": [], "errors": errors, "broken": broken,
                  "same": package.UnivariateGraphLassoAD is module.UnivariateGraphLassoAD,
                  "base": module.GraphLassoAD in module.UnivariateGraphLassoAD.__mro__,
                  "initializing": [m for m in (P, U) if sys.modules[m].__spec__._initializing]}))
"""

# A module of the caller's whose body calls the package (so it holds that module's lock while it
# waits) and a thread that holds what the body waits for and then imports that module.  "library":
# thread X makes a library's first import under the libraries' lock, and the library imports the
# caller's module; "owned": thread X holds a lock of the kind a run holds across Python code.
HELD = COMMON + """
import tempfile
import import_lock_probe as probe
KIND = sys.argv[2]
folder = tempfile.mkdtemp()
sys.path.insert(0, folder)
sync = types.ModuleType("zz_sync")
sync.x_holds, sync.y_in_body, sync.until = threading.Event(), threading.Event(), until
sync.waits = lambda: on_module_lock("X", "zz_user") if ORDER == "module lock first" else sync.x_holds.wait(60)
sync.y_waits = lambda: in_our_wait("Y")
sys.modules["zz_sync"] = sync
with open(os.path.join(folder, "zz_user.py"), "w") as f:
    f.write("import zz_sync, import_lock_probe as probe\\n"
            "zz_sync.y_in_body.set()\\n"
            "zz_sync.until(zz_sync.waits)\\n"
            + ("probe.import_module('zz_other_library')\\n" if KIND == "library" else "probe.lock()\\nprobe.unlock()\\n")
            + "made = True\\n")
with open(os.path.join(folder, "zz_library.py"), "w") as f:
    f.write("import zz_sync\\n"
            "zz_sync.x_holds.set()\\n"
            "if zz_sync.ORDER == 'ours first':\\n"
            "    zz_sync.until(zz_sync.y_waits, 20)\\n"
            "import zz_user\\n")
with open(os.path.join(folder, "zz_other_library.py"), "w") as f:
    f.write("")
sync.ORDER = ORDER

def x():
    if KIND == "library":
        probe.import_module("zz_library")
    else:
        probe.lock()
        try:
            sync.x_holds.set()
            if ORDER == "ours first":
                until(lambda: in_our_wait("Y"), 20)
            import zz_user
        finally:
            probe.unlock()

def y():
    import zz_user

if ORDER == "module lock first":
    thread("Y", y).start()
    sync.y_in_body.wait(60)
    thread("X", x).start()
else:
    thread("X", x).start()
    sync.x_holds.wait(60)
    thread("Y", y).start()
finish("X", "Y")
print(json.dumps({"hung": [], "errors": errors, "broken": broken, "made": getattr(sys.modules.get("zz_user"), "made", False),
                  "initializing": [m for m in ("zz_user", "zz_library") if m in sys.modules
                                   and sys.modules[m].__spec__._initializing]}))
"""


def run(script, *args):
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("order", ORDERS)
def test_a_lazy_name_whose_maker_waits_for_the_package_being_made_by_its_reader(order):
    found = run(LAZY, order)
    assert found["hung"] == [] and found["errors"] == [], found
    # B's wait for the package is where the loop was broken (the first loop: B's body of the
    # submodule going on beside A's wait for it)
    assert found["broken"] == [["B", P]] * 3, found
    # one class, the package's and the submodule's, built on the submodule's base
    assert found["same"] and found["base"] and found["initializing"] == []


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("kind", ["library", "owned"])
def test_a_lock_of_ours_held_by_a_thread_that_waits_for_the_module_of_its_waiter(kind, order):
    found = run(HELD, order, kind)
    assert found["hung"] == [] and found["errors"] == [], found
    assert found["broken"] == [["X", "zz_user"]], found
    assert found["made"] and found["initializing"] == []
