import copy
import json
import logging
import math
import os
import pickle
import signal
import time
import warnings

import numpy as np
import pandas as pd
import async_search_hooks as hooks
import pytest
from sklearn.base import clone
from sklearn.datasets import make_classification, make_regression
from sklearn.decomposition import PCA
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.model_selection import GridSearchCV, KFold
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

from zentra_ts_libs.deps.drell.pipeline import search_pipeline_core as core
from zentra_ts_libs.deps.drell.pipeline.search_param_grid import DRELLParamGrid
from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline, PipelineSearchError

MULTI = "Multiple labels: labels can be indicated by one of                 label column or label prefix"


@pytest.fixture(scope="module")
def cls_data():
    return make_classification(n_samples=200, n_features=6, random_state=0)


def classifier_pipeline():
    p = DRELLPipeline()
    p.set_stages([[("pca", PCA(n_components=3))], [("lr", LogisticRegression()), ("svc", SVC(probability=True))]])
    p.set_cross_validation(KFold(3))
    return p


def test_new_pipeline_state_clone_and_pickle():
    a, b = DRELLPipeline(), DRELLPipeline()
    assert a.cv == 3 and a.number_of_combinations == 0 and a.best_estimator is None and a.best_score is None
    assert a._evn_config == {} and a._pipeline_init_param == {} and a._pipeline_type is Pipeline
    assert a._is_execution_finished == "not started" and a.SOURCE_NODE_LABEL == "Start"
    assert a.param_grid is not b.param_grid and a.drellgraph is not b.drellgraph and a._evn_config is not b._evn_config
    assert a.get_params() == {"graphtype": core.GraphType.Default.value}
    a.set_stages([[("r", Ridge())]])
    assert clone(a).paths == [] and len(pickle.loads(pickle.dumps(a)).paths) == 1
    assert copy.deepcopy(a).paths[0][0][1] is not a.paths[0][0][1]
    with pytest.raises(AttributeError):
        a.paths = []
    a.add_input_meta_data(time_column="t")
    a.add_input_meta_data(label_column="y")
    assert a.time_column is None and a.label_column == "y"


def test_create_graph_warns_on_every_call_without_changing_filters():
    p = DRELLPipeline()
    p.set_stages([[PCA()], [LogisticRegression(), SVC()]])
    before = list(warnings.filters)
    for _ in range(2):
        with pytest.warns(DeprecationWarning, match="create_graph"):
            assert p.create_graph().startswith("digraph")
    assert warnings.filters == before


def test_execute_returns_the_best_and_delegates(cls_data):
    X, y = cls_data
    grid = DRELLParamGrid()
    grid.set_param_grid({"lr__C": [0.1, 1.0], "svc__C": [0.5, 2.0]})
    p = classifier_pipeline()
    best, score = p.execute(X, y, param_grid=grid, n_jobs=1, exectype="single_node_random_search",
                            num_option_per_pipeline=2, random_state=0)
    assert p._is_execution_finished == "completed" and p.param_grid is grid
    assert score == max(p.best_scores) and best is not p.best_estimators[p.best_scores.index(score)]
    refs = [GridSearchCV(Pipeline([("pca", PCA(n_components=3)), (n, e)]), {f"{n}__C": c}, cv=KFold(3)).fit(X, y)
            for n, e, c in (("lr", LogisticRegression(), [0.1, 1.0]), ("svc", SVC(probability=True), [0.5, 2.0]))]
    assert p.best_scores == pytest.approx([r.best_score_ for r in refs])
    p.fit(X, y)
    np.testing.assert_array_equal(p.predict(X), p.best_estimator.predict(X))
    assert p.predict_proba(X).shape == (200, 2)
    assert p.score(X, y) == p.best_estimator.score(X, y)
    p.set_scoring("accuracy")
    assert p.score(X, y) == p.best_estimator.score(X, y)
    p.set_scoring(lambda est, X, y: 42.0)
    assert p.score(X, y) == 42.0
    p.set_scoring("no_such_scorer")
    with pytest.raises(Exception, match="Scoring option is not supported"):
        p.score(X, y)
    # a second run on the same object starts afresh
    p.execute(X, y, n_jobs=1)
    assert p._is_execution_finished == "completed" and len(p.best_scores) == 2


def test_use_before_a_search():
    p = DRELLPipeline()
    with pytest.raises(Exception, match="fit should be a called only if best_estimator"):
        p.fit([[1]], [1])
    for call in (p.predict, p.predict_proba, p.score):
        with pytest.raises(Exception, match="Train the model first"):
            call([[1]])
    with pytest.raises(Exception, match="best_estimators not found"):
        p.run_fit_on_all_paths([[1]])
    with pytest.raises(PipelineSearchError, match="Model type not supported"):
        p.set_best_model(Ridge())
    assert issubclass(PipelineSearchError, Exception)
    pipe = Pipeline([("r", Ridge())])
    p.set_best_model(pipe)
    assert p.get_best_model() is pipe and p.get_best_score() is None


def test_post_exec_choice_and_log_lines(caplog):
    p = DRELLPipeline()
    p.set_stages([[("r", Ridge())], [("a", Ridge()), ("b", Ridge()), ("c", Ridge())]])
    ests = [Pipeline([("r", Ridge(alpha=a))]) for a in (1, 2, 3, 4)]
    assert p.get_best_results(ests, [0.5, float("nan"), 0.9, 0.9])[0].steps[0][1].alpha == 3
    with pytest.warns(RuntimeWarning, match="All-NaN"):  # numpy's warning is the caller's to see
        assert p.get_best_results(ests, [float("nan")] * 4) == (None, None)
    p.best_estimators, p.best_scores = ests, [0.5, float("nan"), 0.9, 0.9]
    with caplog.at_level(logging.INFO, logger=core.LOGGER.name):
        p._post_exec("low")
    assert p.best_score == 0.9 and p.best_estimator is not ests[2]
    text = caplog.records[-1].getMessage()
    assert text.startswith("The best estimator for all 3 pipeline paths \n" + " " * 20 + "is: ")
    assert "plstring" not in vars(p)
    p.best_estimators, p.best_scores, p.best_estimator, p.best_score = ests[:2], [float("nan")] * 2, None, None
    with caplog.at_level(logging.INFO, logger=core.LOGGER.name):
        p._post_exec("low")
    assert caplog.records[-1].getMessage() == "No best estimator found (or set)." and p.best_estimator is None


class Broken(Ridge):
    def fit(self, X, y=None):
        raise RuntimeError("broken")


def test_all_paths_failing_gives_none_with_the_log_line(caplog):
    X, y = make_regression(n_samples=60, n_features=3, random_state=0)
    p = DRELLPipeline()
    p.set_stages([[("broken", Broken())]])
    with caplog.at_level(logging.INFO, logger=core.LOGGER.name):
        assert p.execute(X, y, n_jobs=1) == (None, None)
    assert "No best estimator found (or set)." in caplog.messages


@pytest.mark.parametrize("total,limit,ok", [(10, 2, True), (2, 2, True), (1, 2, False), (-1, 100, True)])
def test_budget_check(total, limit, ok):
    X, y = make_regression(n_samples=40, n_features=2, random_state=0)
    p = DRELLPipeline()
    p.set_stages([[("r", Ridge())]])
    if ok:
        p.execute(X, y, n_jobs=1, total_execution_time=total, max_eval_time_minute=limit)
    else:
        with pytest.raises(ValueError, match=f"total_execution_time={total} is less than the "
                                             f"max_eval_time_minute={limit}"):
            p.execute(X, y, n_jobs=1, total_execution_time=total, max_eval_time_minute=limit)
        # a failed run leaves the object free for a new one
        assert p._is_execution_finished == "not started"
        p.execute(X, y, n_jobs=1)


@pytest.mark.parametrize("exectype", ["spark_node", "no_such_type", "Single_Node_Complete_Search"])
def test_unsupported_execution_type(exectype):
    p = DRELLPipeline()
    p.set_stages([[("r", Ridge())]])
    p.best_scores = [1.0]
    with pytest.raises(PipelineSearchError, match="Execution method not supported"):
        p.execute([[1.0]] * 5, [1.0] * 5, exectype=exectype)
    assert p.best_scores == [] and p._is_execution_finished == "not started"


class Recording(DRELLPipeline):
    calls = []

    def _call_drell_single_node_search(self, *args, **kw):
        Recording.calls.append(("single", args[6], args[4]))

    def _call_evolutionary_search(self, *args, **kw):
        Recording.calls.append(("evolutionary", args[6]))

    def _call_serverless_search(self, *args, **kw):
        Recording.calls.append(("serverless", args[6], args[11]))


@pytest.mark.parametrize("exectype,expected", [
    ("single_node", ("single", "exhaustive", 3)), ("single_node_complete_search", ("single", "exhaustive", 3)),
    ("single_node_random_search", ("single", "random", 3)), ("evolutionary_search", ("evolutionary", "evolutionary"))])
def test_dispatch_rows(exectype, expected):
    Recording.calls = []
    p = Recording()
    p.set_stages([[("r", Ridge())]])
    assert p.execute([[1.0]] * 4, [1.0] * 4, exectype=exectype, n_jobs=3) == (None, None)
    assert Recording.calls == [expected]


def test_pre_exec_checks_and_data_hook(caplog):
    frame = pd.DataFrame({"time": range(6), "id": [1] * 6, "a": range(6), "b": range(6), "label": range(6)})
    p = DRELLPipeline()
    p.set_stages([[("r", Ridge())]])
    p.add_input_meta_data(time_column="time", id_column="id", label_column="label")
    X, y = p._specialdatatransforms(frame, None)
    assert list(X.columns) == ["a", "b"] and list(y) == list(range(6)) and list(frame.columns)[0] == "time"
    given = np.ones(6)
    X, y = p._specialdatatransforms(frame, given)
    assert list(X.columns) == ["a", "b"] and y is given
    p.add_input_meta_data(label_column="label", label_prefix="lab")
    with pytest.raises(PipelineSearchError, match=MULTI):
        p._specialdatatransforms(frame, None)
    p.add_input_meta_data()
    p.set_groups(list(range(5)))
    with pytest.raises(ValueError, match="Inconsistent number of samples in groups"):
        p.execute(frame[["a", "b"]], frame["label"])
    p.set_groups(None)
    cfg = {"TUNING_PARAM": {"n_jobs": 3}}
    p.set_environment_config(cfg)
    with caplog.at_level(logging.INFO, logger=core.LOGGER.name):
        p.execute(frame[["a", "b"]], frame["label"], n_jobs=1)
    assert p.single_node_n_jobs == 3
    assert "*****We reset n_jobs to evn_config[TUNING_PARAM][n_jobs]:*****" in caplog.messages
    p._current_execution_state = 0
    with caplog.at_level(logging.WARNING, logger=core.LOGGER.name):
        with pytest.raises(RuntimeError, match="already started"):
            p.execute(frame[["a", "b"]], frame["label"])
    assert "The pipeline execution has already started." in caplog.messages


def test_label_prefix_with_no_prefix_columns_and_base_learner_verbosity():
    class WithBase(Ridge):
        def __init__(self, alpha=1.0, base_learner=None):
            super().__init__(alpha=alpha)
            self.base_learner = base_learner

    from sklearn.ensemble import GradientBoostingRegressor
    inner = GradientBoostingRegressor()
    p = DRELLPipeline()
    p.set_stages([[("w", WithBase(base_learner=inner)), [("x", Ridge())]]])
    p._pre_exec(np.ones((4, 2)), np.ones(4), "single_node", "high", DRELLParamGrid(), 2, 10)
    assert inner.verbose == 2


def test_forecaster_paths_with_series_split_and_no_target():
    from zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators import \
        DRELLTimeSeriesEstimator
    from zentra_ts_libs.drell.joint_optimizers.cv.series_train_test_split import TimeSeriesTrainTestSplit
    from zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms import Flatten
    rng = np.random.default_rng(0)
    X = np.abs(rng.normal(size=(80, 2))) + np.arange(80)[:, None] * 0.1 + 1
    p = DRELLPipeline()
    p.set_stages([[("window", Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=4, pred_win=1))],
                  [("lr", LinearRegression()), ("ridge", Ridge())]])
    p.set_pipeline_type_for_path(DRELLTimeSeriesEstimator)
    p.set_pipeline_init_param_for_path(dict(feature_columns=[0, 1], target_columns=[0], lookback_win=4, pred_win=1))
    p.set_cross_validation(TimeSeriesTrainTestSplit(n_test_size=10))
    grid = DRELLParamGrid()
    grid.set_param_grid({"ridge__alpha": [0.1, 1.0]})
    best, score = p.execute(X, None, n_jobs=1, param_grid=grid, exectype="single_node_random_search",
                            max_eval_time_minute=-1, total_execution_time=-1, random_state=0)
    assert isinstance(best, DRELLTimeSeriesEstimator) and not math.isnan(score)
    assert len(p.best_scores) == 2 and not any(math.isnan(s) for s in p.best_scores)


def test_async_run_after_a_synchronous_search(cls_data):
    X, y = cls_data
    p = classifier_pipeline()
    assert p.get_result() is None
    p.execute(X, y, n_jobs=1)
    sync = list(p.best_scores)
    p.execute_async(X, y, n_jobs=1)
    assert p._is_execution_finished == "started"
    with pytest.raises(RuntimeError, match="already started"):
        p.execute_async(X, y, n_jobs=1)
    items = []
    result = p.get_result(block=True)
    while p._is_execution_finished == "started":
        items.append(result)
        result = p.get_result(block=True)
    assert [len(i[1]) for i in items] == [1]
    assert p._is_execution_finished == "completed" and p.best_scores == pytest.approx(sync)
    assert result[1] == max(sync)
    assert "result_queue" in vars(core) and "task" in vars(core)
    assert p.get_result() == (p.best_estimator, p.best_score)
    state = pickle.loads(pickle.dumps(p))
    assert "result_queue" not in vars(state)


def test_get_result_without_a_run_a_failing_child_and_a_stopped_child(cls_data):
    X, y = cls_data
    p = classifier_pipeline()
    p._current_execution_state = 0
    with pytest.raises(NameError, match="no asynchronous run"):
        p.get_result()
    p._current_execution_state = 1
    p.set_pipeline_init_param_for_path(5)
    p.execute_async(X, y, n_jobs=1)
    item = p.get_result(block=True)
    assert item[:2] == ([], []) and "TypeError" in item[2]
    assert p._is_execution_finished == "not started"
    p.set_pipeline_init_param_for_path({})
    grid = DRELLParamGrid()
    grid.set_param_grid({"lr__C": list(np.linspace(0.1, 10, 400))})
    p.execute_async(X, y, n_jobs=1, param_grid=grid, max_eval_time_minute=-1, total_execution_time=-1)
    assert p.stop_execution() is None
    # the child is gone, the run stays "started": polls that do not wait find nothing and change nothing,
    # and a new run is refused
    for _ in range(2):
        assert p.get_result() is None
        assert p._is_execution_finished == "started" and p.best_estimators == [] and p.best_scores == []
        with pytest.raises(RuntimeError, match="already started"):
            p.execute_async(X, y, n_jobs=1)
    # a poll that would wait forever says the search ended instead, and frees the object
    with pytest.raises(RuntimeError, match="^the asynchronous search ended without a complete result$"):
        p.get_result(block=True)
    assert p._is_execution_finished == "not started"
    # the next run on the same object runs to its result
    p.execute_async(X, y, n_jobs=1)
    result = p.get_result(block=True)
    while p._is_execution_finished == "started":
        result = p.get_result(block=True)
    assert p._is_execution_finished == "completed" and len(p.best_scores) == 2
    assert result == (p.best_estimator, p.best_score)


def test_a_poll_after_the_child_was_killed_says_the_search_ended(cls_data):
    X, y = cls_data
    p = classifier_pipeline()
    grid = DRELLParamGrid()
    grid.set_param_grid({"lr__C": list(np.linspace(0.1, 10, 400))})
    p.execute_async(X, y, n_jobs=1, param_grid=grid, max_eval_time_minute=-1, total_execution_time=-1)
    os.kill(core.task.pid, signal.SIGKILL)
    core.task.join(timeout=120)
    assert core.task.exitcode == -signal.SIGKILL
    # the child is gone and put nothing: a poll that does not wait finds nothing, one that waits says so,
    # and the object is free again
    assert p.get_result() is None and p._is_execution_finished == "started"
    with pytest.raises(RuntimeError, match="ended without a complete result"):
        p.get_result(block=True)
    assert p._is_execution_finished == "not started"


@pytest.mark.parametrize("ended_by", ["SIGTERM", "stop_execution"])
@pytest.mark.parametrize("moment", list(hooks.MOMENTS))
def test_a_child_terminated_as_its_pool_starts_leaves_nothing_named_after_it(tmp_path, moment, ended_by):
    # SIGTERM runs none of the child's exit hooks, and a pool's memmapping folder is made before
    # the resource tracker that would remove it is told: the parent removes what the child left
    from multiprocessing.connection import wait
    from sklearn.tree import DecisionTreeRegressor
    from zentra_ts_libs.deps.drell.model_selection import TimeSeriesTrainTestSplit
    from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two permitted processors: the search makes no pool on one")
    rng = np.random.default_rng(0)
    X = np.cumsum(rng.normal(size=(300, 1)), axis=0)
    p = hooks.StoppingAnomaly(feature_columns=[0], target_columns=[0], lookback_win=5, pred_win=1)
    p.add_stages([[("flatten", Flatten())], [("lr", LinearRegression()), ("dt", DecisionTreeRegressor())]])
    p.set_cross_validation(TimeSeriesTrainTestSplit(n_test_size=20))
    ready, stacks = tmp_path / "ready", tmp_path / "stacks"
    before = hooks.listing()
    p.stop_at(moment, ready, stacks, before)
    p.execute_async(X, n_jobs=2)
    child = core.task
    try:
        deadline = time.monotonic() + 120
        while not ready.exists():
            assert child.is_alive() and time.monotonic() < deadline, \
                f"the child did not stop at '{moment}' (exit code {child.exitcode}):\n" \
                f"{hooks.where_it_waits(child.pid, stacks)}"
            time.sleep(0.02)
        stopped = json.loads(ready.read_text())
        assert stopped["pid"] == child.pid
        if not stopped["made"]:
            pytest.skip("joblib made nothing named after the child by then (no /dev/shm of 2 GB here)")
        if ended_by == "stop_execution":
            p.stop_execution()  # SIGTERM, then it waits for the child
            assert hooks.named_after(child.pid, before) == [], stopped["made"]
        else:
            os.kill(child.pid, signal.SIGTERM)
            assert wait([child.sentinel], timeout=120), \
                f"the child did not end on SIGTERM:\n{hooks.where_it_waits(child.pid, stacks)}"
        with pytest.raises(RuntimeError, match="ended without a complete result"):
            p.get_result(block=True)
        assert p._is_execution_finished == "not started"
        assert hooks.named_after(child.pid, before) == [], stopped["made"]
    finally:
        if child.is_alive():
            child.kill()
            child.join()
        hooks.end_holder(ready)


class EndedChild:
    """The child of a run as a poll finds one that has ended, with the pid `pid`."""

    def __init__(self, pid):
        self.pid, self.exitcode = pid, -signal.SIGTERM

    def is_alive(self):
        return False


class DeafChild:
    """The child of a run that does not end on SIGTERM: it ends only when killed, and records the time-out
    of each wait for it (a wait without one would never return)."""

    def __init__(self):
        self.pid, self.exitcode, self.killed, self.waits = None, None, False, []

    def is_alive(self):
        return not self.killed

    def terminate(self):
        pass

    def kill(self):
        self.killed, self.exitcode = True, -signal.SIGKILL

    def join(self, timeout=None):
        self.waits.append(timeout)


def test_stop_execution_kills_a_child_that_does_not_end_on_sigterm_after_a_bounded_wait():
    import queue
    p = classifier_pipeline()
    child = DeafChild()
    p._current_execution_state = 0
    core._async_runs[id(p)] = (queue.Queue(), child)
    try:
        assert p.stop_execution() is None
    finally:
        core._async_runs.pop(id(p), None)
    assert child.killed and len(child.waits) == 2 and all(w is not None and 0 < w <= 60 for w in child.waits)


def test_polls_that_do_not_wait_on_an_ended_child_take_its_items_and_keep_the_run_started():
    import queue
    p = classifier_pipeline()
    lr, svc = LogisticRegression(), SVC()
    partial, complete = ([lr], [0.5]), ([lr, svc], [0.5, 0.7])
    items = queue.Queue()
    items.put(partial)
    p._current_execution_state = 0
    core._async_runs[id(p)] = (items, EndedChild(os.getpid()))
    try:
        assert p.get_result() is partial
        for _ in range(2):
            assert p.get_result() is None
            assert p._is_execution_finished == "started" and p.best_scores is partial[1]
            assert p.best_estimator is None
        items.put(complete)
        assert p.get_result() == (p.best_estimator, 0.7) and isinstance(p.best_estimator, SVC)
        assert p._is_execution_finished == "completed"
        assert p.get_result() == (p.best_estimator, 0.7)
    finally:
        core._async_runs.pop(id(p), None)


@pytest.mark.parametrize("pid_taken", [False, True], ids=["pid free", "pid taken by a live process"])
def test_what_an_ended_child_left_is_removed_only_while_no_process_has_its_pid(pid_taken):
    import queue
    import shutil
    import subprocess
    import sys
    import tempfile
    import uuid
    holder = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    if not pid_taken:
        holder.stdin.close()
        holder.wait()
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    name = f"joblib_memmapping_folder_{holder.pid}_{uuid.uuid4().hex}_{uuid.uuid4().hex}"
    folders = [os.path.join(place, name) for place in sorted({shm, tempfile.gettempdir()})]
    files = [os.path.join(shm, f"sem.loky-{holder.pid}-{uuid.uuid4().hex[:8]}")] if shm == "/dev/shm" else []
    p = classifier_pipeline()
    try:
        for folder in folders:
            os.mkdir(folder)
            open(os.path.join(folder, "array.pkl"), "w").close()
        for path in files:
            open(path, "w").close()
        p._current_execution_state = 0
        core._async_runs[id(p)] = (queue.Queue(), EndedChild(holder.pid))
        assert p.get_result() is None and p._is_execution_finished == "started"
        assert [os.path.exists(path) for path in folders + files] == [pid_taken] * len(folders + files)
    finally:
        core._async_runs.pop(id(p), None)
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
        for path in files:
            if os.path.exists(path):
                os.unlink(path)
        if holder.poll() is None:
            holder.stdin.close()
            holder.wait()


def staged(*sizes):
    p = DRELLPipeline()
    p.set_stages([[(f"s{k}c{j}", Ridge()) for j in range(n)] for k, n in enumerate(sizes)])
    return p


@pytest.mark.parametrize("sizes,auto,pipelines", [((2, 3, 4), True, 48), ((2, 3, 4), False, 24), ((5,), True, 5),
                                                  ((), True, 1)])
def test_summary_counts(sizes, auto, pipelines):
    p = staged(*sizes) if sizes else DRELLPipeline()
    s = p.summary(is_auto=auto)
    assert list(s) == ["total_stage", "total_nodes", "total_paths", "total_pipelines"]
    assert s["total_stage"] == len(sizes) and s["total_nodes"] == sum(sizes) and s["total_pipelines"] == pipelines


def test_summary_parameter_count_equals_a_complete_exhaustive_run():
    X, y = make_regression(n_samples=60, n_features=3, random_state=0)
    p = DRELLPipeline()
    p.set_stages([[("std", StandardScaler())], [("ridge", Ridge()), ("lasso", Ridge()), ("lr", LinearRegression())]])
    grid = DRELLParamGrid()
    grid.set_param_grid({"ridge__alpha": [1, 2], "ridge__fit_intercept": [True, False, True], "lasso__alpha": []})
    p.set_param_grid(grid)
    assert p.summary(enable_param_grid=True)["total_pipelines_with_parameter_instantaneous"] == 1 * 6 + 1 + 1
    p.execute(X, y, n_jobs=1, param_grid=grid)
    assert p.number_of_combinations == 8
    p.set_param_grid({})
    assert p.summary(enable_param_grid=True)["total_pipelines_with_parameter_instantaneous"] == 0


@pytest.mark.parametrize("scores,top_k,expected", [
    ([0.9, 0.8, 0.8, 0.1], 2, {"a": 1.5, "b": 0.5, "c": 1.0}),
    ([0.9, float("nan"), 0.8, 0.1], 5, {"a": 0.6, "b": 0.2, "c": 0.2, "d": 0.2}),
    ([float("nan")] * 4, 2, {}), ([0.9] * 4, 0, []), ([0.9] * 4, -1, [])])
def test_pipeline_graph_result_analysis(scores, top_k, expected):
    p = DRELLPipeline()
    p.set_stages([[("a", Ridge())], [("b", Ridge()), ("c", Ridge()), ("c2", Ridge()), ("d", Ridge())]])
    # the path names: a-b, a-c, a-c2, a-d; rename the third to count "c" twice over paths 1 and 2
    p.drellgraph.paths[2][1] = ("c", p.drellgraph.paths[2][1][1])
    p.best_scores = scores
    assert p.pipeline_graph_result_analysis(top_k) == pytest.approx(expected) if expected else \
        p.pipeline_graph_result_analysis(top_k) == expected
    if not expected:
        assert type(p.pipeline_graph_result_analysis(top_k)) is type(expected)


def test_text_form():
    p = DRELLPipeline()
    text = str(p)
    assert text == repr(p) and text.startswith(f"DRELLPipeline(Pipeline Id={p.pipeline_id}, Stages=[]")
    assert text.endswith(", Cross Validation=3, Scoring=None, Best Estimator=None, Best Score=None)")


def test_bare_estimators_as_stage_candidates():
    # the class text's example: candidates given without names are named by their class
    from sklearn.decomposition import PCA
    from sklearn.linear_model import LogisticRegression
    from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    y = (X[:, 0] > 0).astype(int)
    p = DRELLPipeline()
    p.set_stages([[PCA(n_components=2)], [LogisticRegression()]])
    p.set_cross_validation(3)
    best, score = p.execute(X, y)
    assert [name for name, _ in best.steps] == ["PCA", "LogisticRegression"] and 0.5 < score <= 1


def test_the_process_of_an_asynchronous_search_with_workers_ends_once_its_result_is_in(cls_data):
    # the search's pool stays up for reuse: the process must not wait for its idle workers as it ends
    import time
    X, y = cls_data
    p = classifier_pipeline()
    p.execute_async(X, y, n_jobs=2)
    while p._is_execution_finished == "started":
        p.get_result(block=True)
    assert p._is_execution_finished == "completed" and len(p.best_scores) == 2
    # a loky pool left idle would hold it for its 300 s time-out; its end takes seconds, ten times slower
    # within two minutes
    deadline = time.monotonic() + 120
    while core.task.is_alive() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not core.task.is_alive() and core.task.exitcode == 0
