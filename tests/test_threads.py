"""The thread cap of the kernels' process-wide pool: the runtime's setter and getter, the
environment variable, and kernels run from several Python threads or after a fork."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from zentra_ts_libs import _runtime


@pytest.fixture
def cap():
    saved = _runtime.get_num_threads()
    yield
    _runtime.set_num_threads(saved)


def run_python(code, **env):
    full_env = {k: v for k, v in os.environ.items() if k != "ZENTRA_NUM_THREADS"}
    full_env.update(env)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=full_env, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


# A Holt-Winters fit large enough for its grid to run on the pool (216 candidates x 2,000 points).
FIT = """
import numpy as np
from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel

def fit(seed=0, n=2000):
    ctx = _get_context()
    hw = ctx.packages.time_series.forecasting.algorithms.HW
    algorithm = hw.HWSAlgorithmBuilder().setSamplesPerSeason(24).setTrainingSeasonCount(n // 24).build()
    model = ForecastingModel(ctx, algorithm, interpolator=None)
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    model.update_model(t, 50 + 0.01 * t + 10 * np.sin(2 * np.pi * t / 24) + rng.normal(0, 1, n))
    return model._j_fm.to_bytes()
"""
namespace = {}
exec(FIT, namespace)
fit = namespace["fit"]


def test_setter_and_getter(cap):
    assert _runtime.get_num_threads() >= 1
    for n in (1, 3, 64):
        assert _runtime.set_num_threads(n) is None
        assert _runtime.get_num_threads() == n
    _runtime.set_num_threads(n=2)
    assert _runtime.get_num_threads() == 2


@pytest.mark.parametrize("value, error, text", [
    (0, ValueError, r"^set_num_threads\(\): n must be between 1 and 65536, got 0$"),
    (-4, ValueError, r"got -4$"),
    (65537, ValueError, r"got 65537$"),
    ("2", TypeError, r"^set_num_threads\(\): argument 'n' must be int, not str$"),
    (2.5, TypeError, r"must be int, not float$"),
    (None, TypeError, r"must be int, not NoneType$"),
])
def test_bad_values_raise_and_keep_the_cap(cap, value, error, text):
    _runtime.set_num_threads(3)
    with pytest.raises(error, match=text):
        _runtime.set_num_threads(value)
    assert _runtime.get_num_threads() == 3


@pytest.mark.parametrize("value, expected", [
    ("3", "3"), (" 7 ", "7"), ("1", "1"),
    ("0", "cpus"), ("-2", "cpus"), ("two", "cpus"), ("", "cpus"), ("99999999999", "cpus"), (None, "cpus"),
])
def test_environment_variable_in_a_fresh_interpreter(value, expected):
    """A positive count is the cap; anything else leaves the processor count.  It is read
    once: a later change of the environment does not move the cap, the setter does."""
    env = {} if value is None else {"ZENTRA_NUM_THREADS": value}
    out = run_python(textwrap.dedent("""
        import os
        from zentra_ts_libs import _runtime
        first = _runtime.get_num_threads()
        os.environ["ZENTRA_NUM_THREADS"] = "5"
        again = _runtime.get_num_threads()
        _runtime.set_num_threads(2)
        print(first, again, _runtime.get_num_threads(), len(os.sched_getaffinity(0)))
    """), **env)
    first, again, after_set, cpus = out
    assert first == again == (cpus if expected == "cpus" else expected)
    assert after_set == "2"


def test_kernels_from_several_python_threads_match_a_serial_run(cap):
    """Concurrent callers share the pool and each gets the result a lone call gets, whatever the cap."""
    expected = [fit(seed) for seed in range(4)]
    for threads in (1, 4):
        _runtime.set_num_threads(threads)
        results = {}

        def work(k):
            results[k] = fit(k % 4)

        workers = [threading.Thread(target=work, args=(k,)) for k in range(12)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(timeout=120)
        assert not any(w.is_alive() for w in workers)
        assert [results[k] for k in range(12)] == [expected[k % 4] for k in range(12)]


def test_a_forked_child_runs_kernels_after_the_parent_used_the_pool():
    out = run_python(FIT + textwrap.dedent("""
        import os
        parent = fit()
        pid = os.fork()
        if pid == 0:
            os._exit(0 if fit() == parent else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), fit() == parent)
    """), ZENTRA_NUM_THREADS="4")
    assert out == ["0", "True"]



# The count of OpenBLAS, the BLAS of numpy, SciPy and LibTorch, as threadpoolctl reads it in a
# fresh interpreter (0 where no OpenBLAS is loaded); it imports nothing that loads the BLAS.
BLAS = """
def blas():
    from threadpoolctl import threadpool_info
    found = [i for i in threadpool_info() if i["internal_api"] == "openblas"]
    return found[0]["num_threads"] if found else 0
"""
PACKAGE = "from zentra_ts_libs.deps.drell.anomaly_detection.algorithms import damp\n"


def run_blas(code, **env):
    """The printed integers of `code` run where the BLAS keeps its own count unless `env` says
    otherwise (the tests pin it to 1 through the environment)."""
    full_env = {k: v for k, v in os.environ.items()
                if k not in ("ZENTRA_NUM_THREADS", "OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")}
    full_env.update(env)
    done = subprocess.run([sys.executable, "-c", BLAS + code], capture_output=True, text=True,
                          env=full_env, timeout=120)
    assert done.returncode == 0, done.stderr
    return [int(v) for v in done.stdout.split()]


@pytest.fixture(scope="module")
def own():
    """OpenBLAS's own count where nothing limits it (skips where numpy's BLAS is no OpenBLAS)."""
    count = run_blas("import numpy\nprint(blas())")[0]
    if count == 0:
        pytest.skip("numpy's BLAS is not OpenBLAS here")
    return count


def test_blas_threads_follow_the_cap(own):
    """Lowered to the cap at a module's load and at every change of the cap, raised back up to the
    library's own count at most; a limit someone else set (threadpoolctl) stands."""
    out = run_blas("import numpy\n" + PACKAGE + textwrap.dedent("""
        from threadpoolctl import threadpool_limits
        from zentra_ts_libs import _runtime
        seen = [blas()]
        for n in (1, 64, 2, 3):
            _runtime.set_num_threads(n)
            seen.append(blas())
        with threadpool_limits(limits=1):
            _runtime.set_num_threads(5)
            seen.append(blas())
        print(*seen)
    """), ZENTRA_NUM_THREADS="3")
    assert out == [min(3, own), 1, own, min(2, own), min(3, own), 1]


@pytest.mark.parametrize("numpy_first", [True, False])
def test_blas_threads_keep_to_the_cap_whatever_loads_first(own, numpy_first):
    out = run_blas(("import numpy\n" if numpy_first else "") + PACKAGE + "print(blas())", ZENTRA_NUM_THREADS="2")
    assert out == [min(2, own)]


def test_blas_threads_never_above_the_environment(own):
    out = run_blas("import numpy\n" + PACKAGE + textwrap.dedent("""
        from zentra_ts_libs import _runtime
        seen = [blas()]
        for n in (8, 1, 8):
            _runtime.set_num_threads(n)
            seen.append(blas())
        print(*seen)
    """), OPENBLAS_NUM_THREADS="2")
    assert out == [min(2, own), min(2, own), 1, min(2, own)]


def test_blas_threads_follow_the_cap_when_it_is_first_read(own):
    """A module's load leaves the cap unread: ZENTRA_NUM_THREADS set afterwards still makes it."""
    out = run_blas("import numpy, os\n" + PACKAGE + textwrap.dedent("""
        from zentra_ts_libs import _runtime
        seen = [blas()]
        os.environ["ZENTRA_NUM_THREADS"] = "2"
        print(*seen, _runtime.get_num_threads(), blas())
    """))
    assert out == [own, 2, min(2, own)]


def test_a_small_prediction_keeps_the_blas_on_one_thread(own):
    """A forecaster's final step predicts a small table with the BLAS at one thread (its threads,
    woken, would spin beside the labelling after it) and a large one at the package's count; the
    count comes back afterwards, and a cap changed meanwhile holds afterwards."""
    out = run_blas("import numpy as np\n" + textwrap.dedent("""
        from sklearn.base import BaseEstimator, RegressorMixin
        from zentra_ts_libs import _runtime
        from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
        from zentra_ts_libs.deps.drell.time_series.pipeline import Forecaster

        class Seen(RegressorMixin, BaseEstimator):
            def __init__(self, cap_inside=None):
                self.cap_inside = cap_inside

            def fit(self, X, y):
                self.width_ = np.asarray(y).reshape(len(y), -1).shape[1]
                return self

            def predict(self, X):
                print(blas())
                if self.cap_inside:
                    _runtime.set_num_threads(self.cap_inside)
                return np.zeros((len(X), self.width_))

        X = np.random.default_rng(0).normal(size=(40000, 2))
        for rows, cap_inside in ((100, None), (40000, None), (100, 2)):
            f = Forecaster([("window", Flatten()), ("seen", Seen(cap_inside))], feature_columns=[0, 1],
                           target_columns=[0], lookback_win=8, pred_win=1).fit(X[:200])
            f.predict(X[:rows], prediction_type="sliding")
            print(blas())
    """), ZENTRA_NUM_THREADS="3")
    assert out == [1, min(3, own), min(3, own), min(3, own), 1, min(2, own)]


@pytest.mark.parametrize("p", [30, 200, 400])
def test_a_graph_quic_solve_keeps_the_blas_on_one_thread(own, p):
    """GraphQUIC's fit and the solver function run a solve of any order with the BLAS at one thread
    (its threads, woken for every factorisation, would spin beside the coordinate sweeps); the count
    comes back afterwards, and the precision is the one-thread fit's."""
    out = run_blas("import numpy as np\n" + textwrap.dedent(f"""
        import contextlib
        from zentra_ts_libs import _runtime
        from zentra_ts_libs.deps.drell.anomaly_detection.algorithms import quic_solver

        X = np.random.default_rng(0).normal(size=(5 * {p}, {p}))
        solve = quic_solver.graph_quic

        def seen_solve(*args, **kw):
            print(blas())
            return solve(*args, **kw)

        class SeenLines:
            def write(self, text):
                if text.strip():
                    counts.add(blas())

        quic_solver.graph_quic = seen_solve
        fitted = quic_solver.GraphQUIC(max_iter=2).fit(X)
        quic_solver.graph_quic = solve
        print(blas())
        counts = set()
        with contextlib.redirect_stdout(SeenLines()):
            solve(np.cov(X, rowvar=False), max_iter=2, verbose=True)
        print(*counts, blas())
        _runtime.set_num_threads(1)
        alone = quic_solver.GraphQUIC(max_iter=2).fit(X)
        scale = np.abs(alone.precision_).max()
        print(int(np.abs(fitted.precision_ - alone.precision_).max() <= 1e-9 * scale))
    """), ZENTRA_NUM_THREADS="3")
    assert out == [1, min(3, own), 1, min(3, own), 1]
