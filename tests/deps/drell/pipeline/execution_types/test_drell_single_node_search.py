import logging
import math
import os

import numpy as np
import pytest
from sklearn.datasets import make_regression
from sklearn.linear_model import Lasso, Ridge
from sklearn.model_selection import GridSearchCV, KFold, RandomizedSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import MinMaxScaler, StandardScaler

from zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search import (
    drell_single_node_search, drell_single_node_search_async)
from zentra_ts_libs.deps.drell.pipeline.graph import DRELLGraph

GRID = {"ridge__alpha": [0.01, 0.1, 1.0, 10.0], "lasso__alpha": [0.001, 0.01, 0.1], "std__with_mean": [True, False]}


@pytest.fixture(scope="module")
def data():
    return make_regression(n_samples=120, n_features=5, noise=5.0, random_state=3)


def paths():
    g = DRELLGraph(graphtype=1)
    g.set_stages([[("std", StandardScaler()), ("mm", MinMaxScaler())], [("ridge", Ridge()), ("lasso", Lasso())]])
    return g.paths


def search(X, y, **kw):
    args = dict(param_grid=GRID, paths=paths(), cv=KFold(4), scorer="neg_mean_absolute_error", mode="exhaustive",
                n_jobs=1, max_eval_time_minute=-1, total_execution_time=-1, random_state=0)
    args.update(kw)
    return drell_single_node_search(X, y, **args)


def peer(path, X, y, mode):
    names = {s[0] for s in path}
    sub = {k: v for k, v in GRID.items() if k.split("__")[0] in names}
    pipe = Pipeline([(n, e) for n, e in path])
    if mode == "exhaustive":
        gs = GridSearchCV(pipe, sub, cv=KFold(4), scoring="neg_mean_absolute_error")
    else:
        gs = RandomizedSearchCV(pipe, sub, n_iter=3, random_state=0, cv=KFold(4), scoring="neg_mean_absolute_error")
    return gs.fit(X, y)


@pytest.mark.parametrize("mode", ["exhaustive", "random"])
def test_scores_and_settings_equal_per_path_grid_search(data, mode):
    X, y = data
    ests, scores, n, stds = search(X, y, mode=mode, num_option_per_pipeline=3)
    ps = paths()
    assert len(ests) == len(scores) == len(stds) == 4
    total = 0
    for k, path in enumerate(ps):
        gs = peer(path, X, y, mode)
        total += len(gs.cv_results_["params"])
        assert scores[k] == pytest.approx(gs.best_score_, rel=1e-12)
        assert stds[k] == pytest.approx(gs.cv_results_["std_test_score"][gs.best_index_], rel=1e-9)
        got = ests[k].get_params()
        assert all(got[p] == v for p, v in gs.best_params_.items())
        np.testing.assert_allclose(ests[k].predict(X[:5]), gs.best_estimator_.predict(X[:5]))
        assert ests[k].steps[0][1] is not path[0][1]
    assert n == total
    # the stage objects stay unfitted
    assert not hasattr(ps[0][1][1], "coef_")


def test_pool_gives_the_results_of_one_process(data):
    X, y = data
    one = search(X, y)
    four = search(X, y, n_jobs=4)
    assert one[1] == four[1] and one[2] == four[2] and one[3] == four[3]
    assert [e.get_params()["ridge__alpha" if "ridge" in dict(e.steps) else "lasso__alpha"] for e in one[0]] == \
           [e.get_params()["ridge__alpha" if "ridge" in dict(e.steps) else "lasso__alpha"] for e in four[0]]


class Broken(Ridge):
    def fit(self, X, y=None):
        raise RuntimeError("broken")


def test_failing_paths_score_nan_and_keep_their_pipeline(data):
    X, y = data
    g = DRELLGraph(graphtype=1)
    g.set_stages([[("std", StandardScaler())], [("ridge", Ridge()), ("broken", Broken())]])
    for n_jobs in (1, 2):
        ests, scores, _, _ = drell_single_node_search(X, y, paths=g.paths, cv=3, n_jobs=n_jobs)
        assert not math.isnan(scores[0]) and math.isnan(scores[1])
        assert not hasattr(ests[1].steps[1][1], "coef_")


def quarter_second_scorer(clock):
    """Scores as neg_mean_absolute_error does; every evaluation takes 0.25 s of the held budget clock."""
    def score(est, X, y):
        clock.advance(0.25)
        return -float(np.mean(np.abs(est.predict(X) - y)))
    return score


def test_a_spent_total_budget_starts_no_evaluation(data, held_clock):
    X, y = data
    ests, scores, n, _ = search(X, y, total_execution_time=0)
    assert all(math.isnan(s) for s in scores) and n == 0
    assert all(not hasattr(e.steps[-1][1], "coef_") for e in ests)


# every setting's four folds take 1 s of the held clock: past 0.9 s, within 1.2 s
@pytest.mark.parametrize("minutes, overran", [(0.015, True), (0.02, False)])
def test_the_evaluation_budget_marks_a_setting_that_overran_it(data, held_clock, minutes, overran):
    X, y = data
    _, scores, n, _ = search(X, y, max_eval_time_minute=minutes, scorer=quarter_second_scorer(held_clock))
    assert all(math.isnan(s) == overran for s in scores) and n == 8 + 6 + 4 + 3  # every setting ran all its folds


def test_empty_subgrid_is_one_setting_and_scorer_forms(data):
    X, y = data
    g = DRELLGraph(graphtype=1)
    g.set_stages([[("ridge", Ridge(alpha=3.0))]])
    for scorer in (None, "r2", lambda est, X, y: est.score(X, y)):
        ests, scores, n, _ = drell_single_node_search(X, y, paths=g.paths, cv=KFold(3), scorer=scorer,
                                                      param_grid=None)
        assert n == 1 and ests[0].steps[0][1].alpha == 3.0
        ref = GridSearchCV(Pipeline([("ridge", Ridge(alpha=3.0))]), {}, cv=KFold(3)).fit(X, y)
        assert scores[0] == pytest.approx(ref.best_score_)


def test_async_twin_puts_items_as_paths_finish(data):
    import queue
    X, y = data
    q = queue.Queue()
    drell_single_node_search_async(X, y, GRID, 10, 1, "2*n_jobs", paths(), KFold(3), None, "exhaustive", None, -1,
                                   None, -1, Pipeline, {}, "low", {}, q)
    items = []
    while not q.empty():
        items.append(q.get())
    assert [len(i[1]) for i in items][-1] == 4 and len(items) >= 1
    q2 = queue.Queue()
    drell_single_node_search_async(X, y, GRID, 10, 1, "2*n_jobs", paths(), KFold(3), None, "nonsense", None, -1,
                                   None, -1, Pipeline, {}, "low", {}, q2)
    assert q2.get_nowait()[:2] == ([], [])


def test_a_path_that_cannot_reach_a_worker_scores_nan(data, caplog):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two permitted processors: two workers are one (no pool) on one")
    from sklearn.preprocessing import FunctionTransformer
    X, y = data
    g = DRELLGraph(graphtype=1)
    g.set_stages([[("same", FunctionTransformer(lambda v: v)), ("std", StandardScaler())], [("ridge", Ridge())]])
    assert not any(math.isnan(s) for s in drell_single_node_search(X, y, paths=g.paths, cv=3, n_jobs=1)[1])
    with caplog.at_level(logging.INFO):
        scores = drell_single_node_search(X, y, paths=g.paths, cv=3, n_jobs=2)[1]
    assert math.isnan(scores[0]) and not math.isnan(scores[1])
    assert any("cannot be sent to a worker" in m for m in caplog.messages)


def test_workers_keep_to_their_share_of_threads(data):
    from joblib import Parallel, delayed
    from zentra_ts_libs import _runtime
    from zentra_ts_libs.deps.drell.pipeline.execution_types import drell_single_node_search as mod
    X, y = data
    path = paths()[0]
    pipe = Pipeline(path)
    train, test = np.arange(60), np.arange(60, 120)
    caps = Parallel(n_jobs=2)(delayed(lambda: (mod._evaluate_batch(pipe, X, y, None, None, [({}, train, test)], 3),
                                               _runtime.get_num_threads())[1])() for _ in range(2))
    assert caps == [3, 3]
