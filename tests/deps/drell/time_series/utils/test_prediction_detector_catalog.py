"""The forecasting search of prediction-based detection: filters, graph choice, calls and ranking."""
import math

import numpy as np
import pytest

from zentra_ts_libs.deps.drell.model_selection import TimeSeriesTrainTestSplit
from zentra_ts_libs.deps.drell.time_series.utils import prediction_detector_catalog as cat
from zentra_ts_libs.deps.drell.time_series.utils.types import TSPDAGType


class StubSearch:
    """Records the calls; the search's results are set per test."""
    made = []
    scores = [-1.0]

    def __init__(self, **kw):
        self.kw = kw
        self.calls = []
        StubSearch.made.append(self)

    def add_stages(self, stages):
        self.calls.append("add_stages")
        self.stages = stages

    def set_cross_validation(self, cv):
        self.calls.append("set_cross_validation")
        self.cv = cv

    def execute(self, *args, **kw):
        self.calls.append("execute")
        self.args, self.exec_kw = args, kw
        self.best_scores = list(StubSearch.scores)
        self.best_estimators = [f"path{i}" for i in range(len(self.best_scores))]
        return "ignored"


class FakeMember:
    def __init__(self, name, value):
        self.name, self.value = name, value


NAMES = ["SkipTransformer", "Log", "Sqrt", "Reciprocal", "Anscombe"]
GRAPH = [[(n, object()) for n in NAMES], [("Sqrt", object())],
         [(n, object()) for n in ("HuberRegressor", "RandomForestRegressor", "LinearRegression")]]


@pytest.fixture
def stub(monkeypatch):
    StubSearch.made.clear()
    StubSearch.scores = [-1.0]
    monkeypatch.setattr(cat, "TimeSeriesPredictionPipeline", StubSearch)
    return StubSearch


def names(graph):
    return [[step[0] for step in stage] for stage in graph]


def run(X, lookback=5, targets=(0,), dag=None, **kw):
    cat.generate_tsp_models(X, [0, 1], list(targets), lookback, dag_type=dag or FakeMember("OTHER", GRAPH), **kw)
    return StubSearch.made[-1]


@pytest.mark.parametrize("value, removed", [
    (0.0, set()), (-0.5, {"Sqrt", "Reciprocal", "Anscombe"}), (np.nan, set()),
    (100000.0, set()), (100000.5, {"SkipTransformer"}),
])
def test_value_filters(stub, value, removed):
    X = np.ones((50, 2))
    X[10, 0] = value
    X[11, 1] = -5.0  # not a target column
    search = run(X)
    kept = [n for n in NAMES if n not in removed]
    assert names(search.stages)[0] == kept
    assert names(search.stages)[1] == ([] if "Sqrt" in removed else ["Sqrt"])  # empty stages stay
    assert search.stages[0][0] is GRAPH[0][0] or "SkipTransformer" in removed  # the member's pairs, new lists
    assert names(GRAPH)[0] == NAMES  # the member's lists untouched


def test_only_the_last_2000_rows_are_tested_but_all_are_searched(stub):
    X = np.ones((2500, 2))
    X[100, 0] = -1.0
    search = run(X)
    assert "Sqrt" in names(search.stages)[0]
    assert search.args[0] is X
    X = np.ones((2000, 2))
    X[0, 0] = -1.0
    assert "Sqrt" not in names(run(X).stages)[0]


@pytest.mark.parametrize("lookback, kept", [(9, ["HuberRegressor", "RandomForestRegressor", "LinearRegression"]),
                                            (10, ["RandomForestRegressor", "LinearRegression"]),
                                            (99, ["RandomForestRegressor", "LinearRegression"]),
                                            (100, ["LinearRegression"])])
def test_lookback_filter(stub, lookback, kept):
    assert names(run(np.ones((30, 2)), lookback=lookback).stages)[2] == kept


def test_list_lookback_with_a_limited_candidate_is_a_type_error(stub):
    with pytest.raises(TypeError):
        run(np.ones((30, 2)), lookback=[3, 3])


@pytest.mark.parametrize("given, targets, used", [
    (TSPDAGType.BENCHMARK_ML, [0, 1], TSPDAGType.BENCHMARK_ML_MULTI_OUTPUT),
    (TSPDAGType.BENCHMARK_ML_MULTI_OUTPUT, [0], TSPDAGType.BENCHMARK_ML),
    (TSPDAGType.STATS_MULTI_OUTPUT, [0], TSPDAGType.STATS),
    (TSPDAGType.STATS, [0, 1], TSPDAGType.STATS_MULTI_OUTPUT),
    (TSPDAGType.DL, [0, 1], TSPDAGType.DL),
])
def test_graph_resolution(stub, given, targets, used):
    search = run(np.ones((30, 2)), lookback=3, targets=targets, dag=given)
    assert [[id(s[1]) for s in stage] for stage in search.stages] == \
        [[id(s[1]) for s in stage] for stage in used.value]


def test_calls_and_arguments(stub):
    X = np.ones((30, 2))
    cat.generate_tsp_models(X, [0, 1], [0], 3, pred_win=7, y="unused", dag_type=FakeMember("X", GRAPH),
                            total_execution_time=2, execution_type="single_node_random_search", n_jobs=3,
                            store_lookback_history=False)
    s = StubSearch.made[-1]
    assert list(s.kw.items()) == [("feature_columns", [0, 1]), ("target_columns", [0]), ("lookback_win", 3),
                                  ("pred_win", 1), ("store_lookback_history", False)]
    assert s.calls == ["add_stages", "set_cross_validation", "execute"]
    assert type(s.cv) is TimeSeriesTrainTestSplit and s.cv.n_test_size == 20
    assert s.args == (X,)
    assert list(s.exec_kw.items()) == [("verbosity", "high"), ("total_execution_time", 2),
                                       ("max_eval_time_minute", -1), ("n_jobs", 3),
                                       ("exectype", "single_node_random_search")]
    import inspect
    sig = inspect.signature(cat.generate_tsp_models)
    assert sig.parameters["dag_type"].default is TSPDAGType.BENCHMARK_ML
    assert [sig.parameters[k].default for k in ("total_execution_time", "num_estimators", "n_jobs")] == [3, 5, 8]


def test_ranking_and_best_entries(stub):
    StubSearch.scores = [-2.0, math.nan, -1.0, -1.0]
    best, every = cat.generate_tsp_models(np.ones((30, 2)), [0], [0], 3, dag_type=FakeMember("X", GRAPH),
                                          num_estimators=2)
    assert [e[0] for e in every] == ["path2", "path3", "path0", "path1"]
    assert all(type(e) is list and len(e) == 2 for e in every)
    assert best == every[:2] and best[0] is every[0]
    StubSearch.scores = []
    assert cat.generate_tsp_models(np.ones((30, 2)), [0], [0], 3, dag_type=FakeMember("X", GRAPH)) == ([], [])
    StubSearch.scores = ["bad"]
    with pytest.raises(TypeError):
        cat.generate_tsp_models(np.ones((30, 2)), [0], [0], 3, dag_type=FakeMember("X", GRAPH))


def test_explore_entry_is_keyword_only(stub, monkeypatch):
    StubSearch.scores = [-3.0, -1.0, -2.0]
    out = cat.explore_pipelines_for_predad(train_data=np.ones((30, 2)), feature_columns=[0], target_columns=[0],
                                           lookback_win=3, dag_type=FakeMember("X", GRAPH), total_execution_time=1,
                                           execution_type="single_node_random_search", num_estimators=2)
    assert out == ["path1", "path2"]
    assert StubSearch.made[-1].exec_kw["n_jobs"] == 8
    with pytest.raises(TypeError):
        cat.explore_pipelines_for_predad(np.ones((30, 2)))


def test_a_short_real_search_returns_fitted_forecasters():
    rng = np.random.default_rng(0)
    X = (np.sin(np.arange(120) / 4.0) + 0.05 * rng.normal(size=120) + 2.0).reshape(-1, 1)
    best, every = cat.generate_tsp_models(X, [0], [0], 4, dag_type=TSPDAGType.STATS, total_execution_time=0.3,
                                          num_estimators=2, n_jobs=1)
    assert 1 <= len(best) <= 2 and len(every) >= len(best)
    model, score = best[0]
    assert not math.isnan(score)
    assert np.asarray(model.predict(X)).size > 0


def test_an_unfiltered_log_path_on_negative_data_ranks_last_without_aborting():
    from sklearn.linear_model import LinearRegression

    from zentra_ts_libs.deps.drell.preprocessing.transformer import Log
    from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
    from zentra_ts_libs.deps.drell.utils.pass_through import NoOp

    graph = [[("Log", Log()), ("SkipTransformer", NoOp())], [("Flatten", Flatten())],
             [("LinearRegression", LinearRegression())]]
    X = (np.sin(np.arange(100) / 4.0) - 3.0).reshape(-1, 1)  # every value negative
    best, every = cat.generate_tsp_models(X, [0], [0], 4, dag_type=FakeMember("CUSTOM", graph),
                                          total_execution_time=1, num_estimators=1, n_jobs=1)
    assert len(every) == 2
    assert not math.isnan(every[0][1]) and math.isnan(every[1][1])
    assert best == every[:1]
