"""The worker pools of the searches and estimators never get more workers than the processors the
process may use (its affinity), whatever `n_jobs` asks for: a huge count, -1 or -k; a count no pool
can be sized from (beyond 64 bits, infinite, NaN) is refused alike at every entry point."""
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import joblib
import numpy as np
import pytest
from recording_backend import Recording
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold
from sklearn.preprocessing import StandardScaler
from worker_count_entries import ARG, INT_WORKER_COUNT, PARAM, WORKER_COUNT

ALLOWED = sorted(os.sched_getaffinity(0))
TWO = set(ALLOWED[:2])
HUGE = 10 ** 10
needs_two = pytest.mark.skipif(len(ALLOWED) < 2, reason="needs two permitted processors")


@pytest.fixture
def two_processors():
    """This thread (the one that calls the library and sizes the pools) may use two processors."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, TWO)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def _data():
    X = np.random.default_rng(0).normal(size=(40, 3))
    return X, X @ np.array([1.0, 0.5, -0.2])


def _paths():
    return [[("sc", StandardScaler()), ("ridge", Ridge(alpha=a))] for a in (0.1, 1.0, 10.0)]


def _single_node(n_jobs):
    from zentra_ts_libs.deps.drell.pipeline.execution_types import drell_single_node_search as single
    X, y = _data()
    scores = single.drell_single_node_search(X, y, paths=_paths(), cv=KFold(2), n_jobs=n_jobs)[1]
    assert np.all(np.isfinite(scores))


def _column_transformer(n_jobs):
    from zentra_ts_libs.deps.drell.preprocessing.column_window_transformer import ExtendedColumnTransformer
    X, _ = _data()
    ct = ExtendedColumnTransformer([("a", StandardScaler(), [0]), ("b", StandardScaler(), [1, 2])], n_jobs=n_jobs)
    assert ct.fit_transform(X).shape == (40, 6)
    assert ct.get_params()["n_jobs"] is n_jobs  # the parameter stays as given


# (entry, n_jobs, the count its pool asks for with two permitted processors; None: no pool, the
# one job runs in the caller).  The search counts None and 0 as one job; the transformer hands
# them to joblib as they are, which takes the enclosing context's count (3) for None and refuses
# 0 with its own error (the recording back-end here does not).
@needs_two
@pytest.mark.parametrize("start, n_jobs, asked", [
    (_single_node, HUGE, 2), (_single_node, 2, 2), (_single_node, -1, 2), (_single_node, np.int64(-1), 2),
    (_single_node, -2, None), (_single_node, -(10 ** 12), None), (_single_node, None, None),
    (_single_node, 0, None),
    (_column_transformer, HUGE, 2), (_column_transformer, 2 ** 63 - 1, 2), (_column_transformer, -1, 2),
    (_column_transformer, -(2 ** 63), 1),
    (_column_transformer, np.int32(-2), 1), (_column_transformer, -7, 1), (_column_transformer, 1, 1),
    (_column_transformer, None, 3), (_column_transformer, 0, 0),
], ids=lambda v: repr(v) if not callable(v) else v.__name__.strip("_"))
def test_the_cap_resolves_counts_against_the_permitted_processors(two_processors, start, n_jobs, asked):
    backend = Recording()
    with joblib.parallel_backend(backend, n_jobs=3):
        start(n_jobs)
    if asked is None:
        assert backend.asked == []  # one job: the fits run in the caller
    else:
        assert backend.asked and max(backend.asked) == asked, backend.asked


# ------------------------------------------------------------ real pools under a process limit

CHILD = """
import os, resource, sys, time
import numpy as np
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold
from sklearn.preprocessing import StandardScaler

cpus, limit, uid, gid, kind, n_jobs = sys.argv[1:]
os.sched_setaffinity(0, {int(c) for c in cpus.split(",")})
resource.setrlimit(resource.RLIMIT_NPROC, (int(limit), int(limit)))
if int(uid) >= 0:
    os.setgroups([])
    os.setgid(int(gid))
    os.setuid(int(uid))
X = np.random.default_rng(0).normal(size=(40, 3))
y = X @ np.array([1.0, 0.5, -0.2])
paths = [[("sc", StandardScaler()), ("ridge", Ridge(alpha=a))] for a in (0.1, 1.0, 10.0, 100.0)]
grid = {"ridge__alpha": [0.1, 1.0]}
if kind == "single_node":
    from zentra_ts_libs.deps.drell.pipeline.execution_types import drell_single_node_search as m
    scores = m.drell_single_node_search(X, y, paths=paths, cv=KFold(2), n_jobs=int(n_jobs))[1]
elif kind == "evolutionary":
    from zentra_ts_libs.deps.drell.pipeline.execution_types import evolutionary_model_selection as m
    scores = m.evolutionary_search(X, y, param_grid=grid, paths=paths, cv=KFold(2), n_jobs=int(n_jobs),
                                   random_state=0)[1]
elif kind == "long":  # a search that runs until it is killed; each process that fits leaves a mark
    from zentra_ts_libs.deps.drell.pipeline.execution_types import drell_single_node_search as m

    class Marking(StandardScaler):
        def fit(self, X, y=None):
            open(f"fitted-in-{os.getpid()}", "w").close()  # in the working directory
            return super().fit(X, y)

    X = np.random.default_rng(0).normal(size=(2000, 30))
    y = X.sum(axis=1)
    paths = [[("sc", Marking()), ("ridge", Ridge(alpha=a))] for a in np.linspace(0.1, 10.0, 5000)]
    print("starting", flush=True)
    scores = m.drell_single_node_search(X, y, paths=paths, cv=KFold(5), n_jobs=int(n_jobs))[1]
elif kind == "columns":  # a column transformer whose fits run until the child is killed
    from zentra_ts_libs.deps.drell.preprocessing.column_window_transformer import ExtendedColumnTransformer

    class Slow(StandardScaler):
        def fit(self, X, y=None):
            time.sleep(600)
            return super().fit(X, y)

    ct = ExtendedColumnTransformer([("a", Slow(), [0]), ("b", Slow(), [1, 2])], n_jobs=int(n_jobs))
    print("starting", flush=True)
    scores = ct.fit_transform(X)
else:
    from zentra_ts_libs.drell.estimators.time_series.models.MultiTrendToResidualForecaster import (
        MultiTrendToResidualForecaster)
    table = np.column_stack([np.arange(60.0)] + [np.sin(np.arange(60.0) / k) for k in (3, 4, 5, 6)])
    f = MultiTrendToResidualForecaster(time_column=0, feature_columns=[1, 2, 3, 4], target_columns=[1, 2, 3, 4],
                                       lookback_win=4, prediction_win=2, n_jobs=int(n_jobs)).fit(table)
    scores = np.ravel(f.predict(table))
assert len(scores) and np.all(np.isfinite(np.asarray(scores, dtype=float))), scores
print("done")
"""


def _stat(pid):
    """(ppid, start time in clock ticks) of a process, None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[1]), int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def _pool_processes(processes):
    """Of `processes`, those that run this interpreter and have run for half a second: a pool's
    workers, not a short helper such as the `ldconfig` that ctypes runs to find a library."""
    with open("/proc/uptime") as f:
        now = float(f.read().split()[0])
    interpreter = os.path.realpath(sys.executable)
    ticks = os.sysconf("SC_CLK_TCK")
    kept = []
    for pid, start in processes:
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == interpreter and now - start / ticks >= 0.5:
                kept.append((pid, start))
        except OSError:
            pass  # gone, or a zombie
    return kept


def _descendants(root):
    """(pid, start time) of every process under `root`, however deep."""
    stats = {int(n): _stat(n) for n in os.listdir("/proc") if n.isdigit()}
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, st in stats.items() if st and st[0] in frontier} - found
        found |= frontier
    return {(pid, stats[pid][1]) for pid in found}


def _alive(process):
    """True while the process runs: a zombie has ended (an orphan waits for PID 1 to collect it,
    which may take a second or more on a busy machine)."""
    pid, start = process
    st = _stat(pid)
    if st is None or st[1] != start:
        return False
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _kill(processes):
    for pid, start in processes:
        if _alive((pid, start)):
            try:
                os.kill(pid, 9)
            except OSError:
                pass  # ended meanwhile


def _tasks_of(uid):
    """Threads of every process of `uid`: what RLIMIT_NPROC counts."""
    total = 0
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/status") as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
                if int(fields["Uid"].split()[0]) == uid:
                    total += int(fields["Threads"])
            except (OSError, KeyError, ValueError):
                pass
    return total


# Ids of no account: the base plus a process id (at most 2**22) stays below 2**32 - 1.
_OWN_ID_BASE = 3_000_000_000


def _limit():
    """(uid, gid, RLIMIT_NPROC) of a child whose process limit binds, or a reason to skip."""
    margin = 200  # threads of the child and its workers; far fewer than a runaway pool needs
    if os.geteuid() != 0:
        hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
        limit = _tasks_of(os.getuid()) + margin
        if hard != resource.RLIM_INFINITY and hard < limit:
            return f"the process limit of this user ({hard}) leaves no room for the test"
        return -1, -1, limit  # -1: the child keeps its ids
    # RLIMIT_NPROC counts the threads of every process of the child's user on the machine: a user of
    # its own (no account, named after this process, which no other process has at the same time)
    # keeps the processes of other runs (another test session's child, a service) out of the count
    uid = gid = _OWN_ID_BASE + os.getpid()
    build = os.path.dirname(os.path.dirname(os.path.abspath(__import__("zentra_ts_libs").__file__)))
    probe = subprocess.run([sys.executable, "-c", f"import os; os.setgroups([]); os.setgid({gid}); "
                            f"os.setuid({uid}); print(os.access({build!r}, os.R_OK | os.X_OK))"],
                           capture_output=True, text=True)
    if probe.stdout.strip() != "True":
        return f"the build tree {build} is not readable by an unprivileged user"
    return uid, gid, _tasks_of(uid) + margin


def _start(workdir, uid, gid, nproc, kind, n_jobs):
    """The child running CHILD on two processors; its output goes to files in `workdir` (a worker
    that outlived it would hold a pipe open)."""
    script = os.path.join(workdir, "child.py")
    with open(script, "w") as f:
        f.write(CHILD)
    os.chmod(script, 0o644)
    env = dict(os.environ, HOME=workdir, TMPDIR=workdir, JOBLIB_TEMP_FOLDER=workdir, PYTHONDONTWRITEBYTECODE="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    cpus = ",".join(str(c) for c in sorted(TWO))
    with open(os.path.join(workdir, "out.txt"), "w") as out, open(os.path.join(workdir, "err.txt"), "w") as err:
        return subprocess.Popen([sys.executable, script, cpus, str(nproc), str(uid), str(gid), kind, str(n_jobs)],
                                cwd=workdir, env=env, stdout=out, stderr=err)


def _wait_gone(processes):
    """Waits (five minutes at most: a guard only) for `processes` to end; ends and returns those still alive."""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline and any(_alive(p) for p in processes):
        time.sleep(0.1)
    left = [p for p in processes if _alive(p)]
    _kill(left)
    return left


def _run_and_watch(workdir, uid, gid, nproc, kind, n_jobs):
    child = _start(workdir, uid, gid, nproc, kind, n_jobs)
    # the workers plus joblib's two resource trackers (loky's, and multiprocessing's for the
    # pool's semaphores: a plain joblib pool of two workers starts both as well)
    bound = len(TWO) + 2
    seen, most = set(), 0
    try:
        deadline = time.monotonic() + 600  # a guard only: the run takes seconds
        while child.poll() is None and most <= bound and time.monotonic() < deadline:
            now = _descendants(child.pid)
            seen |= now
            most = max(most, len(_pool_processes(now)))
            time.sleep(0.02)
    finally:
        if child.poll() is None:  # a runaway pool (or a hang): end the child and what it started
            child.send_signal(signal.SIGSTOP)  # it starts no more workers meanwhile
            seen |= _descendants(child.pid)
            _kill(seen)
            child.kill()
            child.wait()
    with open(os.path.join(workdir, "out.txt")) as f_out, open(os.path.join(workdir, "err.txt")) as f_err:
        out, err = f_out.read(), f_err.read()
    assert most <= bound, f"{most} processes under the child"
    assert child.returncode == 0 and "done" in out, err[-3000:]
    left = _wait_gone(seen)
    assert not left, f"workers left behind: {left}"


@needs_two
@pytest.mark.parametrize("kind, n_jobs", [("single_node", HUGE), ("single_node", -1), ("evolutionary", HUGE),
                                          ("multi_target", HUGE)])
def test_a_pool_never_has_more_workers_than_permitted_processors(kind, n_jobs):
    limit = _limit()
    if isinstance(limit, str):
        pytest.skip(limit)
    uid, gid, nproc = limit
    workdir = tempfile.mkdtemp(prefix="worker-caps-")  # open to the child's user
    os.chmod(workdir, 0o777)
    try:
        _run_and_watch(workdir, uid, gid, nproc, kind, n_jobs)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


@needs_two
def test_the_workers_end_when_the_search_process_is_killed():
    workdir = tempfile.mkdtemp(prefix="worker-caps-")
    os.chmod(workdir, 0o777)
    nproc = resource.getrlimit(resource.RLIMIT_NPROC)[1]  # no limit of its own
    child = _start(workdir, -1, -1, nproc, "long", 2)
    seen = set()
    fitting = lambda: [n for n in os.listdir(workdir) if n.startswith("fitted-in-")]  # noqa: E731
    try:
        deadline = time.monotonic() + 300  # a guard only: the workers start within seconds
        # killed once both workers are at work (two workers and the two resource trackers)
        while child.poll() is None and (len(seen) < 4 or len(fitting()) < 2) and time.monotonic() < deadline:
            seen |= _descendants(child.pid)
            time.sleep(0.02)
        ended_first = child.poll() is not None
        child.kill()
        child.wait()
        left = _wait_gone(seen)
    finally:
        _kill(seen)
        shutil.rmtree(workdir, ignore_errors=True)
    # at least the two workers and the trackers were seen (a short-lived helper process may be seen
    # too: the worker count itself is the test above's); none of them outlives the killed search
    assert not ended_first and len(seen) >= 4, (child.returncode, seen)
    assert not left, f"workers left behind: {left}"


def _started(workdir):
    with open(os.path.join(workdir, "out.txt")) as f:
        return "starting" in f.read()


@needs_two
@pytest.mark.parametrize("kind", ["long", "columns"], ids=["search", "ExtendedColumnTransformer"])
@pytest.mark.parametrize("after", [0.5, 3.0])
def test_a_pool_ends_within_seconds_when_its_caller_is_killed_before_any_task(kind, after):
    workdir = tempfile.mkdtemp(prefix="worker-caps-")
    os.chmod(workdir, 0o777)
    nproc = resource.getrlimit(resource.RLIMIT_NPROC)[1]
    child = _start(workdir, -1, -1, nproc, kind, 2)
    seen = set()
    try:
        deadline = time.monotonic() + 120  # a guard only: the child starts its pool within seconds
        while child.poll() is None and not _started(workdir) and time.monotonic() < deadline:
            time.sleep(0.01)
        started = _started(workdir)
        # killed while the workers start or wait for their first task
        kill_at = time.monotonic() + after
        while child.poll() is None and time.monotonic() < kill_at:
            seen |= _descendants(child.pid)
            time.sleep(0.01)
        seen |= _descendants(child.pid)
        ended_first = child.poll() is not None
        child.kill()
        child.wait()
        # a worker still starting (its imports, on a busy machine) looks for its caller once started: a
        # few seconds, ten times slower within two minutes; a pool left alone would wait for its idle
        # time-out of 300 s
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and any(_alive(p) for p in seen):
            time.sleep(0.1)
        left = [p for p in seen if _alive(p)]
    finally:
        _kill(seen)
        shutil.rmtree(workdir, ignore_errors=True)
    assert started and not ended_first, child.returncode
    assert not left, f"processes of the pool alive 120 s after the caller was killed: {left}"


# ------------------------------------------------------------ Ctrl-C at a terminal

SEARCH_THEN_IDLE = """
import os, sys, time
import numpy as np
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold
from sklearn.preprocessing import StandardScaler
from zentra_ts_libs.deps.drell.pipeline.execution_types import drell_single_node_search as m
os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(",")})
X = np.random.default_rng(0).normal(size=(2000, 30))
paths = [[("sc", StandardScaler()), ("ridge", Ridge(alpha=a))] for a in np.linspace(0.1, 10.0, int(sys.argv[1]))]
print("searching", flush=True)
m.drell_single_node_search(X, X.sum(axis=1), paths=paths, cv=KFold(5), n_jobs=2)
print("idle", flush=True)  # the pool's workers wait for work meanwhile
time.sleep(120)
"""


@needs_two
@pytest.mark.parametrize("phase, delay", [("searching", 0.05), ("searching", 0.4), ("searching", 3.0), ("idle", 0.5)],
                         ids=["workers-starting", "workers-importing", "search", "workers-idle"])
def test_ctrl_c_at_a_terminal_gives_the_python_caller_one_keyboard_interrupt(phase, delay):
    # a terminal sends SIGINT to the whole foreground process group, the pool's workers included
    paths = 4 if phase == "idle" else 5000
    cpus = ",".join(str(c) for c in sorted(TWO))
    child = subprocess.Popen([sys.executable, "-c", SEARCH_THEN_IDLE, str(paths), cpus], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             env=dict(os.environ, PYTHONFAULTHANDLER="1"),
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert any(line.strip() == phase for line in child.stdout), child.communicate()[1][-3000:]
        time.sleep(delay)
        os.killpg(child.pid, signal.SIGINT)
        try:
            _, err = child.communicate(timeout=300)  # a guard only: it ends within seconds
        except subprocess.TimeoutExpired:
            child.send_signal(signal.SIGABRT)  # the stacks of a hung caller, for the report
            _, err = child.communicate()
            pytest.fail(f"the caller did not end on SIGINT:\n{err[-8000:]}")
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    assert child.returncode == -signal.SIGINT, err[-3000:]
    assert err.count("Traceback") == 1 and err.rstrip().endswith("KeyboardInterrupt"), err[-3000:]


# ------------------------------------------------------------ counts no pool can be sized from

class Untouched(BaseEstimator, TransformerMixin):
    """An estimator and transformer that notes every call it gets: a refusal comes before the first."""
    calls = []

    def fit(self, X, y=None):
        Untouched.calls.append("fit")
        return self

    def transform(self, X):
        Untouched.calls.append("transform")
        return X

    def predict(self, X):
        Untouched.calls.append("predict")
        return np.zeros(len(X))

    def decision_function(self, X):
        return self.predict(X)


def _series_rows(rows=120):
    return np.column_stack([np.sin(np.arange(rows) / 4.0), np.cos(np.arange(rows) / 5.0)])


def _frames():
    import pandas as pd
    t = pd.date_range("2024-01-01", periods=60, freq="h").strftime("%Y-%m-%d %H:%M:%S")
    frame = pd.DataFrame({"time": t, "v": np.sin(np.arange(60) / 3.0)})
    return frame, frame.copy()


def _module(path):
    import importlib
    return importlib.import_module("zentra_ts_libs." + path)


def _search(module, name):
    X, y = _data()
    return lambda n: getattr(_module("deps.drell.pipeline.execution_types." + module), name)(
        X, y, paths=[[("u", Untouched())]], cv=2, n_jobs=n)


def _episode_table():
    import pandas as pd
    return pd.DataFrame({"id": [0] * 8, "time": range(8), "value": np.arange(8.0)})


# the entry points that compute with the count, so take no None: their refusals offer an int alone
TAKES_NO_NONE = frozenset({"MultiTrendToResidualForecaster", "FlattenAutoEnsembler", "get_optimized_n_jobs",
                           "order_lookback", "recommend_lookback", "recommend_lookback_MTS",
                           "SlidingWindowAnomalyModel"})

# (owner, text form, the call with n_jobs = n): every entry point that takes a worker count, whether it sizes
# a pool itself, hands the count to joblib or scikit-learn, or only reads it
ENTRIES = [
    ("ExtendedColumnTransformer", PARAM, lambda n: _module("deps.drell.preprocessing.column_window_transformer")
     .ExtendedColumnTransformer([("u", Untouched(), [0])], n_jobs=n).fit_transform(_data()[0])),
    ("RandomTimeSeriesFeatures", PARAM, lambda n: _module("deps.drell.preprocessing.window_tensor_transforms")
     .RandomTimeSeriesFeatures(n_jobs=n).fit(_data()[0])),
    ("SummaryStatistics", PARAM, lambda n: _module("deps.drell.preprocessing.window_tensor_transforms")
     .SummaryStatistics(n_jobs=n).fit(_data()[0]).transform(_data()[0])),
    ("MultiTrendToResidualForecaster", PARAM,
     lambda n: _module("drell.estimators.time_series.models.MultiTrendToResidualForecaster")
     .MultiTrendToResidualForecaster(n_jobs=n)),
    ("MultiTrendToResidualForecaster", PARAM,  # set_params skips the constructor: fit refuses it
     lambda n: _module("drell.estimators.time_series.models.MultiTrendToResidualForecaster")
     .MultiTrendToResidualForecaster(target_columns=[0, 1]).set_params(n_jobs=n).fit(_data()[0])),
    ("FlattenAutoEnsembler", PARAM, lambda n: _module("drell.estimators.time_series.models.flatten_ensemble_estimators")
     .FlattenAutoEnsembler([0], [0], 3, 1, n_jobs=n)),
    ("DifferenceFlattenAutoEnsembler", PARAM, lambda n: _module("deps.drell.time_series.models.difference_ensembler_model")
     .DifferenceFlattenAutoEnsembler(n_jobs=n)),
    ("ZentraWindowedWrappedRegressor", PARAM, lambda n: _module("sklearn.windowed_wrapped_regressors")
     .ZentraWindowedWrappedRegressor(regressor=Untouched(), n_jobs=n).fit(_data()[0], _data()[0][:, :2])),
    ("SlidingWindowAnomalyModel", PARAM, lambda n: _module("deps.drell.anomaly_detection.sliding_detector_wrapper")
     .SlidingWindowAnomalyModel(base_learner=Untouched(), n_jobs=n)),
    ("CovarianceAnomaly", PARAM, lambda n: _module("deps.drell.anomaly_detection.algorithms.covariance_detector")
     .CovarianceAnomaly(n_jobs=n).fit(_data()[0])),
    ("ExtendedLocalOutlierFactor", PARAM, lambda n: _module("deps.drell.anomaly_detection.algorithms."
                                                            "local_outlier_extension").ExtendedLocalOutlierFactor(
        n_jobs=n).fit(_data()[0])),
    ("StatisticalFeatureExtractor", PARAM, lambda n: _module("deps.drell.feature_engineering.timeseries.episode_features")
     .StatisticalFeatureExtractor(n_jobs=n).transform(_episode_table())),
    ("extract_features", ARG, lambda n: _module("deps.drell.feature_engineering.timeseries.episode_features")
     .extract_features(_episode_table(), "id", "time", "value", None, {"mean": None}, n)),
    ("cross_validate_anomaly", ARG, lambda n: _module("deps.drell.anomaly_detection.repeated_validation_scores")
     .cross_validate_anomaly(Untouched(), (_data()[0], _data()[0]), "roc_auc", [], n_jobs=n)),
    ("cross_validate_score_anomaly", ARG, lambda n: _module("deps.drell.anomaly_detection.repeated_validation_scores")
     .cross_validate_score_anomaly(Untouched(), (_data()[0], _data()[0]), "roc_auc", [], n_jobs=n)),
    ("synthetic_repeated_validation", ARG, lambda n: _module("anomaly_detection.model_selection.repeated_validation_scores")
     .synthetic_repeated_validation(Untouched(), (_data()[0], _data()[0]), "roc_auc", [], n_jobs=n)),
    ("cross_validate_impute", ARG, lambda n: _module("deps.drell.imputation.pipe_tools")
     .cross_validate_impute(Untouched(), _data()[0], cv=2, n_jobs=n)),
    ("cross_val_score_impute", ARG, lambda n: _module("deps.drell.imputation.pipe_tools")
     .cross_val_score_impute(Untouched(), _data()[0], cv=2, n_jobs=n)),
    ("get_optimized_n_jobs", ARG, lambda n: _module("deps.drell.utils.series_analysis_tools").get_optimized_n_jobs(n, 4)),
    ("get_optimized_n_jobs", ARG, lambda n: _module("drell.estimators.utils.time_series").get_optimized_n_jobs(n, 4)),
    ("order_lookback", ARG, lambda n: _module("deps.drell.utils.series_analysis_tools")
     .order_lookback(_series_rows(), 0, [2, 3], n)),
    ("recommend_lookback", ARG, lambda n: _module("deps.drell.utils.series_analysis_tools")
     .recommend_lookback(_series_rows(), 0, n_jobs=n)),
    ("recommend_lookback_MTS", ARG, lambda n: _module("deps.drell.utils.series_analysis_tools")
     .recommend_lookback_MTS(_series_rows(), [0, 1], n_jobs=n)),
    ("prepare_regressor", ARG, lambda n: _module("drell.estimators.utils.time_series")
     .prepare_regressor("multioutput_flat", 1, 1, "AutoEnsemble", n_jobs=n)),
    ("get_multi_output_flat_dag", ARG, lambda n: _module("deps.drell.utils.regressor_stage_graph")
     .get_multi_output_flat_dag(n)),
    ("get_multi_output_tiny_dag", ARG, lambda n: _module("deps.drell.utils.regressor_stage_graph")
     .get_multi_output_tiny_dag(n)),
    ("get_xgboost_multi_dag", ARG, lambda n: _module("deps.drell.utils.regressor_stage_graph").get_xgboost_multi_dag(n)),
    ("get_lgbm_multi_dag", ARG, lambda n: _module("deps.drell.utils.regressor_stage_graph").get_lgbm_multi_dag(n)),
    ("get_optimised_multi_output_flat_dag", ARG, lambda n: _module("drell.joint_optimizers.utils.regressor_stage_graph")
     .get_optimised_multi_output_flat_dag(n)),
    ("generate_tsp_models", ARG, lambda n: _module("deps.drell.time_series.utils.prediction_detector_catalog")
     .generate_tsp_models(_series_rows(), [0], [0], 3, n_jobs=n)),
    ("drell_single_node_search", ARG, _search("drell_single_node_search", "drell_single_node_search")),
    ("bayesian_search", ARG, _search("bayesian_model_selection", "bayesian_search")),
    ("evolutionary_search", ARG, _search("evolutionary_model_selection", "evolutionary_search")),
    ("DRELLPipeline.execute", ARG, lambda n: _module("deps.drell.pipeline.search_pipeline_core")
     .DRELLPipeline().execute(*_data(), n_jobs=n)),
    ("DRELLPipeline.execute_async", ARG, lambda n: _module("deps.drell.pipeline.search_pipeline_core")
     .DRELLPipeline().execute_async(*_data(), n_jobs=n)),
    ("AnomalyPipeline.execute", ARG, lambda n: _module("deps.drell.pipeline.anomaly_search_pipeline")
     .AnomalyPipeline().execute(_data()[0], None, None, n_jobs=n)),
    ("run_timeseries_deepad", ARG, lambda n: _module("deps.drell.time_series.anomaly_run_driver")
     .run_timeseries_deepad(*_frames(), ["v"], ["v"], "time", n_jobs=n)),
    ("anomaly_run_driver_wrapper", ARG, lambda n: _module("deps.drell.time_series.anomaly_run_driver")
     .anomaly_run_driver_wrapper(_frames()[0], n_jobs=n)),
    ("anomaly_run_driver", ARG, lambda n: _module("deps.drell.time_series.anomaly_run_driver")
     .anomaly_run_driver("no-such-file.csv", n_jobs=n)),
]
# the builders of the stage lists with multi-output wrappers and the two callers that hand them a count check
# none: the wrappers hold what was given, a whole count above the processors capped, and an unusable value is
# scikit-learn's error when they are fitted (tests/deps/drell/utils/test_regressor_stage_graph.py)
UNCHECKED = frozenset({"prepare_regressor", "get_multi_output_flat_dag", "get_multi_output_tiny_dag",
                       "get_xgboost_multi_dag", "get_lgbm_multi_dag", "get_optimised_multi_output_flat_dag",
                       "DifferenceFlattenAutoEnsembler"})
CHECKED = [e for e in ENTRIES if e[0] not in UNCHECKED]
# beyond 64 bits either way, infinite, not a number
UNSIZABLE = [2 ** 64, -(2 ** 64), 10 ** 30, 1e308, -1e308, float("inf"), -float("inf"), np.float64("inf"),
             float("nan")]


@pytest.mark.parametrize("n_jobs", UNSIZABLE, ids=repr)
@pytest.mark.parametrize("owner, form, call", CHECKED, ids=[f"{e[0]}-{i}" for i, e in enumerate(CHECKED)])
def test_a_count_no_pool_can_be_sized_from_is_refused_alike_at_every_entry_before_any_work(owner, form, call, n_jobs):
    Untouched.calls.clear()
    backend = Recording()
    with joblib.parallel_backend(backend):
        with pytest.raises(ValueError) as got:
            call(n_jobs)
    assert str(got.value) == form.format(owner, INT_WORKER_COUNT if owner in TAKES_NO_NONE else WORKER_COUNT, n_jobs)
    # an infinite count or one beyond 64 bits is what the 64-bit conversion refuses: also an OverflowError
    assert isinstance(got.value, OverflowError) == (n_jobs == n_jobs)
    assert Untouched.calls == [] and backend.asked == []  # nothing fitted, no pool asked for


NO_NONE = [e for e in ENTRIES if e[0] in TAKES_NO_NONE]


@pytest.mark.parametrize("owner, form, call", NO_NONE, ids=[f"{e[0]}-{i}" for i, e in enumerate(NO_NONE)])
def test_none_is_refused_in_the_converters_words_where_the_entry_takes_an_int(owner, form, call):
    Untouched.calls.clear()
    backend = Recording()
    with joblib.parallel_backend(backend):
        with pytest.raises(TypeError) as got:
            call(None)
    assert str(got.value) == (f"The 'n_jobs' parameter of {owner} must be int. Got None instead." if form is PARAM
                              else f"{owner}(): argument 'n_jobs' must be int, not NoneType")
    assert Untouched.calls == [] and backend.asked == []


def _dag_wrapper_jobs(stages):
    return {c[1].n_jobs for stage in stages for c in stage if type(c[1]).__name__ == "MultiOutputRegressor"}


@pytest.mark.parametrize("call", [
    lambda: _module("deps.drell.time_series.models.difference_ensembler_model").DifferenceFlattenAutoEnsembler(
        target_columns=[0, 1], n_jobs=None).n_jobs,
    lambda: _dag_wrapper_jobs(_module("deps.drell.utils.regressor_stage_graph").get_multi_output_flat_dag(None)).pop(),
], ids=["DifferenceFlattenAutoEnsembler", "get_multi_output_flat_dag"])
def test_none_passes_where_the_entry_takes_it(call):
    assert call() is None  # kept as given, for joblib's or scikit-learn's own reading
