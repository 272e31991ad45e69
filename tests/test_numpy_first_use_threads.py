"""Two threads' first array calls in a process that has not imported numpy both end.

pybind11 keeps numpy's C API in a function-local static whose initialiser imports numpy.core.multiarray
(one static per shared object: a module's own, and the one of the package's shared library).  A first
array call that made it ran numpy's whole import inside the initialiser, whose Python code hands the
GIL on; a second thread that came to an array call meanwhile waited in the static's guard with the GIL
held, and the first never took it back.  The forced form holds the first thread inside numpy's import
(in numpy.core.multiarray's body) until the second has come to its call and waits for that import, or
has ended; with the static made first the second never takes the GIL back to the script.
"""
import json
import subprocess
import sys
import textwrap

import pytest

# Each call's module (its import leaves numpy out), and `use()`: its first array call, given lists.
CALLS = {
    "a module's own array check": """
from zentra_ts_libs.drell.transformers.utils import haar_band_features as module
def use():
    try:
        module.calculate_haar_band_features_for_band([1.0, 2.0, 3.0])
    except TypeError as e:  # a list is no band: the documented refusal, once the array check has run
        return str(e)
""",
    "an array conversion of the shared library": """
from zentra_ts_libs.deps.drell.utils import distribution_distances as module
def use():
    return module.compute_euclidean_distance([[1.0, 0.0], [0.0, 1.0]], [[2.0, 0.0], [0.0, 1.0]])
""",
}

SCRIPT = """
import importlib.machinery, json, sys, threading, time
import import_lock_probe  # imports nothing: the interpreter stays without numpy
%s
fresh = "numpy" not in sys.modules
inside, release = threading.Event(), threading.Event()

class Hold:
    # the first thread's import of numpy, held in the body of one of its modules
    def find_spec(self, fullname, path=None, target=None):
        if fullname != HELD or threading.current_thread().name != "first":
            return None
        found = importlib.machinery.PathFinder.find_spec(fullname, path)
        load = found.loader.exec_module
        def exec_module(m):
            inside.set()
            release.wait(300)
            load(m)
        found.loader.exec_module = exec_module
        return found

sys.meta_path.insert(0, Hold())
results, errors = {}, []

def run():
    try:
        results[threading.current_thread().name] = use()
    except BaseException as e:
        errors.append(repr(e))

first = threading.Thread(target=run, name="first")
first.start()
held = inside.wait(120)
second = threading.Thread(target=run, name="second")
second.start()
# the second thread at its call, waiting for the first's import of numpy, or ended
while not (import_lock_probe.waits(second.ident) or not second.is_alive()):
    time.sleep(0.001)
release.set()
first.join()
second.join()
print(json.dumps({"fresh": fresh, "held": held, "errors": errors, "results": results}))
"""


# Where the first thread's import of numpy is held: in the module the C API's initialiser imports, and
# later in numpy's own body, once that module (and numpy.core._internal) is whole but numpy is not: the
# initialiser's import then waits for numpy's lock, which lets the GIL go inside the initialiser too.
HELD = {"in numpy.core.multiarray": "numpy.core.multiarray", "in numpy's body after its core": "numpy.linalg"}


@pytest.mark.parametrize("held", list(HELD))
@pytest.mark.parametrize("call", list(CALLS))
def test_two_threads_first_array_calls_without_numpy_both_end(call, held):
    code = SCRIPT % (textwrap.dedent(CALLS[call]) + f"\nHELD = {HELD[held]!r}\n")
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail("the two threads never ended")
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.splitlines()[-1])
    assert (out["fresh"], out["held"], out["errors"]) == (True, True, [])
    first, second = out["results"]["first"], out["results"]["second"]
    if isinstance(first, float):
        assert first == pytest.approx(1.0) and second == pytest.approx(1.0)
    else:
        assert first == second and first.startswith("unsupported operand type(s)")
