import os
import sys

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _build_dir():
    """ZENTRA_BUILD_DIR, else the build whose python/ tree PYTHONPATH names, else build/."""
    if os.environ.get("ZENTRA_BUILD_DIR"):
        return os.environ["ZENTRA_BUILD_DIR"]
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry and os.path.basename(os.path.normpath(entry)) == "python" and os.path.isdir(
                os.path.join(entry, "zentra_ts_libs")):
            return os.path.dirname(os.path.abspath(entry))
    return os.path.join(_ROOT, "build")


_BUILD = _build_dir()
for _sub in ("python", "test_modules"):
    _path = os.path.join(_BUILD, _sub)
    if _path not in sys.path:
        sys.path.insert(0, _path)
# Pure-Python helpers shared by several test modules.
_SUPPORT = os.path.join(_ROOT, "tests", "support")
if _SUPPORT not in sys.path:
    sys.path.insert(0, _SUPPORT)
# The test processes run side by side: libraries that start OpenMP threads (XGBoost, BLAS)
# take one each instead of one per processor in every process.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
# Worker processes (joblib, multiprocessing) find the package through the environment.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [os.path.join(_BUILD, "python"), os.path.join(_BUILD, "test_modules")]
    + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
)



@pytest.fixture(params=[1, 3], ids=["cap1", "cap3"])
def package_threads(request):
    """The package's thread cap at 1, then at 3, for a test; the cap before it given back after it."""
    from zentra_ts_libs import _runtime
    saved = _runtime.get_num_threads()
    _runtime.set_num_threads(request.param)
    yield request.param
    _runtime.set_num_threads(saved)


@pytest.fixture
def held_clock():
    """The package's budget clock held still for a test (the test module budget_clock), at 0 s: it
    moves only by held_clock.advance(seconds), or by the fit of a slow_estimators.Sleepy with
    on_clock=True, so that a budget decides from the times the test gives.  The package's own clock
    is given back after the test.  Worker processes keep their own clocks: a test of a budget runs
    its work in this process."""
    import budget_clock
    budget_clock.hold(0.0)
    yield budget_clock
    budget_clock.release()


def pytest_configure(config):
    # ZENTRA_PIN_WORKERS=1: each test process on one permitted processor (tests/support/pinned_workers.py)
    import pinned_workers
    pinned_workers.pin(config)
