import importlib
import math
import queue

import numpy as np
import pytest
from sklearn.datasets import make_regression
from sklearn.decomposition import PCA
from sklearn.linear_model import Lasso, Ridge
from sklearn.model_selection import KFold
from sklearn.preprocessing import StandardScaler

from slow_estimators import Sleepy
from zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search import drell_single_node_search
from zentra_ts_libs.deps.drell.pipeline.graph import DRELLGraph
from zentra_ts_libs.deps.drell.pipeline.search_param_grid import DRELLParamGrid
from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline

ET = "zentra_ts_libs.deps.drell.pipeline.execution_types."
GRID = {"ridge__alpha": list(np.logspace(-3, 2, 12)), "lasso__alpha": list(np.logspace(-3, 0, 12))}


@pytest.fixture(scope="module")
def data():
    return make_regression(n_samples=90, n_features=4, noise=3.0, random_state=1)


def paths():
    g = DRELLGraph(graphtype=1)
    g.set_stages([[("std", StandardScaler())], [("ridge", Ridge()), ("lasso", Lasso())]])
    return g.paths


@pytest.mark.parametrize("module,function,n", [("bayesian_model_selection", "bayesian_search", 4),
                                               ("rbfopt_model_selection", "rbfopt_search", 4),
                                               ("hyperband_model_selection", "hyperband_search", 4),
                                               ("evolutionary_model_selection", "evolutionary_search", 10)])
def test_model_selection_backends_are_seeded_random_searches(data, module, function, n):
    X, y = data
    mod = importlib.import_module(ET + module)
    kw = dict(param_grid=GRID, paths=paths(), cv=KFold(3), random_state=7)
    if n == 4:
        kw["num_option_per_pipeline"] = 4
    got = getattr(mod, function)(X, y, **kw)
    ref = drell_single_node_search(X, y, param_grid=GRID, paths=paths(), cv=KFold(3), mode="random",
                                   num_option_per_pipeline=n, random_state=7)
    assert len(got) == 4 and got[1] == ref[1] and got[2] == ref[2] == 2 * n
    q = queue.Queue()
    getattr(mod, function + "_async")(X, y, result_queue=q, **kw)
    last = None
    while not q.empty():
        last = q.get()
    assert last[1] == ref[1]


def test_dummy_evaluates_each_path_once_at_its_own_parameters(data):
    X, y = data
    mod = importlib.import_module(ET + "drell_dummy_search")
    ests, scores, n, stds, secs, status = mod.drell_dummy_search(X, y, param_grid=GRID, paths=paths(), cv=KFold(3))
    assert n == 2 and len(ests) == 2 and ests[0].steps[1][1].alpha == 1.0
    assert all(s >= 0 for s in secs) and [r["status"] for r in status] == ["scored", "scored"]


def test_dummy_gives_each_path_what_is_left_of_the_total_budget(data, held_clock):
    X, y = data
    mod = importlib.import_module(ET + "drell_dummy_search")
    g = DRELLGraph(graphtype=1)
    g.set_stages([[(f"s{k}", Sleepy(0.25, on_clock=True)) for k in range(3)]])
    # 0.9 s: path 0's two folds and refit end at 0.75 s; path 1 has 0.15 s, so its first fold (expected
    # to take no time) runs and its second does not; path 2 finds the budget spent and runs nothing
    _, scores, n, _, secs, status = mod.drell_dummy_search(X, y, paths=g.paths, cv=KFold(2), total_execution_time=0.015)
    assert not math.isnan(scores[0]) and math.isnan(scores[1]) and math.isnan(scores[2]) and n == 1
    assert secs == [0.75, 0.25, 0.0] and [r["status"] for r in status] == ["scored", "no score", "no score"]


class SlowScaler(StandardScaler):
    """A scaler whose fit takes half a second of the held budget clock."""

    def fit(self, X, y=None):
        import budget_clock
        budget_clock.advance(0.5)
        return super().fit(X, y)


def test_transform_fits_a_path_only_while_the_total_budget_lasts(data, held_clock):
    X, _ = data
    mod = importlib.import_module(ET + "exploration.drell_single_node_transform")
    g = DRELLGraph(graphtype=1)
    g.set_stages([[(f"s{k}", SlowScaler()) for k in range(3)]])
    # 0.9 s: paths 0 and 1 start at 0 s and 0.5 s, path 2 at 1 s, past the budget
    fitted, _, n, _ = mod.drell_single_node_transform(X, paths=g.paths, param_grid=None, total_execution_time=0.015)
    assert n == 3 and [hasattr(p.steps[0][1], "mean_") for p in fitted] == [True, True, False]
    assert held_clock.now() == 1.0


@pytest.mark.parametrize("module,function,library", [("drell_spark_search", "drell_spark_search", "PySpark"),
                                                     ("drell_ray_search", "drell_ray_search", "Ray"),
                                                     ("drell_lithops_search", "drell_lithops_search", "Lithops"),
                                                     ("exploration.drell_spark_transform", "drell_spark_transform",
                                                      "PySpark")])
def test_cluster_backends_name_their_library(module, function, library):
    mod = importlib.import_module(ET + module)
    for fn in (function, function + "_async"):
        with pytest.raises(ImportError, match=library):
            getattr(mod, fn)(None)


def test_transform_fits_every_path_without_target(data):
    X, _ = data
    mod = importlib.import_module(ET + "exploration.drell_single_node_transform")
    g = DRELLGraph(graphtype=2)
    stage = [("pca", PCA(n_components=2)), ("std", StandardScaler())]
    g.set_stages([stage])
    fitted, scores, n, stds = mod.drell_single_node_transform(X, paths=g.paths, param_grid=None,
                                                              total_execution_time=-1)
    assert n == 2 and all(math.isnan(s) for s in scores + stds)
    assert hasattr(fitted[0].steps[0][1], "components_") and not hasattr(stage[0][1], "components_")
    q = queue.Queue()
    mod.drell_single_node_transform_async(X, paths=g.paths, param_grid=None, total_execution_time=-1, result_out=q)
    assert q.qsize() == 2


@pytest.mark.parametrize("exectype,n", [("bayesian_search", 4), ("evolutionary_search", 4), ("rbfopt_search", 4),
                                        ("hyperband_search", 4), ("dummy_search", 2)])
def test_core_reaches_every_backend(data, exectype, n):
    X, y = data
    p = DRELLPipeline()
    p.set_stages([[("std", StandardScaler())], [("ridge", Ridge()), ("lasso", Lasso())]])
    grid = DRELLParamGrid()
    grid.set_param_grid(GRID)
    best, score = p.execute(X, y, exectype=exectype, n_jobs=1, param_grid=grid, num_option_per_pipeline=2,
                            random_state=0)
    assert score == max(p.best_scores) and len(p.best_scores) == 2
    if exectype == "dummy_search":
        assert len(p.activations) == 2 and len(p.execution_time_for_best_estimators) == 2


@pytest.mark.parametrize("exectype,library", [("spark_node_random_search", "pyspark"), ("ray_search", "Ray"),
                                              ("serverless_search", "Lithops")])
def test_core_names_missing_libraries(data, exectype, library):
    X, y = data
    p = DRELLPipeline()
    p.set_stages([[("ridge", Ridge())]])
    with pytest.raises(ImportError, match=library):
        p.execute(X, y, exectype=exectype)
    assert p._is_execution_finished == "not started"


def test_functional_dag_run(data):
    X, y = data
    p = DRELLPipeline(graphtype=2)
    p.set_stages([[("pca", PCA(n_components=2)), ("std", StandardScaler())]])
    ests, scores = p.execute(X, y, exectype="single_node")
    assert len(ests) == 2 and all(math.isnan(s) for s in scores)
    p.execute(X, y, exectype="single_node")
