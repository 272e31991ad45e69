"""The rules every search back-end applies to the members it fits (the fold fits and refits of its
paths, the bagged members of its ensembles): their threads, the total budget, and Ctrl-C."""
import os
import textwrap
import warnings

import numpy as np
import pytest
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold
from sklearn.preprocessing import StandardScaler
from xgboost import XGBClassifier, XGBRegressor

import slow_estimators
from interrupts import STOPS_WITHIN, assert_stops, interrupted
from slow_estimators import Sleepy
from zentra_ts_libs import _runtime
from zentra_ts_libs.deps.drell.auto.auto_classification import AutoClassification
from zentra_ts_libs.deps.drell.pipeline.execution_types.bayesian_model_selection import bayesian_search
from zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search import drell_single_node_search
from zentra_ts_libs.deps.drell.pipeline.execution_types.evolutionary_model_selection import evolutionary_search
from zentra_ts_libs.deps.drell.pipeline.graph import DRELLGraph
from zentra_ts_libs.drell.estimators.regression.prediction_interval_estimation import PredictiveUncertaintyEstimator
from zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression import AutoRegression

SMALL, LARGE = 200, 10_000  # rows below and at the one-thread bound


def table(rows):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, 3))
    return X, X @ np.array([1.0, -2.0, 0.5]) + 0.1 * rng.normal(size=rows)


def xgb_threads(est, X, y):
    """A scorer: the n_jobs the fitted member's XGBoost step ran with (-1: unset)."""
    n = est.steps[-1][1].n_jobs
    return -1.0 if n is None else float(n)


def xgb_paths(**xgb):
    g = DRELLGraph(graphtype=1)
    g.set_stages([[("std", StandardScaler())], [("xgb", XGBRegressor(n_estimators=2, **xgb))]])
    return g.paths


def engine(fn, n_jobs, **kw):
    def run(X, y):
        ests, scores, _, _ = fn(X, y, paths=xgb_paths(), cv=KFold(2), scorer=xgb_threads, n_jobs=n_jobs, **kw)
        return list(scores) + [e.steps[-1][1].n_jobs for e in ests]  # every fold fit, then the refit
    return run


def path_search(X, y):
    search = AutoRegression(stages=[[("xgb", XGBRegressor(n_estimators=2))]], cv=2, scoring=xgb_threads,
                            total_execution_time=-1)
    return list(search.run_search(X, y).explored_score)


def classification(X, y):
    labels = (y > 0).astype(int)
    search = AutoClassification(stages=[[("xgb", XGBClassifier(n_estimators=2))]], cv=2, scoring=xgb_threads)
    best, score = search.automate(X, labels)
    return [score, best.steps[-1][1].n_jobs]


def bagged(total):
    def run(X, y):
        template = XGBRegressor(n_estimators=2)
        ens = PredictiveUncertaintyEstimator(base_model=[template], n_estimators=3)
        ens.fit(X, y, total_execution_time=total)
        assert template.n_jobs is None  # the caller's regressor is left as given
        return [m.n_jobs for b in ens.bagging_models for m in b.estimators_]
    return run


BACKENDS = {
    "single node, one job": engine(drell_single_node_search, 1),
    "single node, two jobs": engine(drell_single_node_search, 2),
    "bayesian": engine(bayesian_search, 1, num_option_per_pipeline=1),
    "evolutionary": engine(evolutionary_search, 2),
    "path search": path_search,
    "classification": classification,
    "bagged members": bagged(None),
    "bagged members within a budget": bagged(10),
}


@pytest.mark.parametrize("name", list(BACKENDS))
def test_every_xgboost_member_on_a_small_table_runs_one_thread(name):
    seen = BACKENDS[name](*table(SMALL))
    assert seen and all(n == 1 for n in seen), seen


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_members_on_a_large_table_share_the_permitted_processors(n_jobs):
    import os
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two permitted processors: on one every member has the one")
    seen = engine(drell_single_node_search, n_jobs)(*table(LARGE))
    share = max(1, _runtime.get_num_threads() // n_jobs)
    # unset (-1 in the scores) where a member may use every processor: the library's default is no more
    expected = None if share >= len(os.sched_getaffinity(0)) else share
    seen = [None if n == -1 else n for n in seen]
    assert seen and all(n == expected for n in seen), (seen, expected)


def test_the_callers_thread_setting_is_kept():
    X, y = table(SMALL)
    ests, scores, _, _ = drell_single_node_search(X, y, paths=xgb_paths(n_jobs=2), cv=KFold(2), scorer=xgb_threads)
    assert list(scores) == [2.0] and ests[0].steps[-1][1].n_jobs == 2


class PoolsSeen(Ridge):
    """A Ridge that notes the BLAS and OpenMP thread counts its fit runs under (threadpoolctl's reading)."""
    seen = []

    def fit(self, X, y):
        from threadpoolctl import threadpool_info
        PoolsSeen.seen.append({i["user_api"]: i["num_threads"] for i in threadpool_info()})
        return super().fit(X, y)


def pool_counts():
    from threadpoolctl import threadpool_info
    return {i["user_api"]: i["num_threads"] for i in threadpool_info()}


# OpenBLAS takes no more threads than the processors it may use: the count set is capped at those
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two permitted processors")
def test_a_member_on_a_small_table_runs_the_blas_and_openmp_on_one_thread_and_gives_the_counts_back():
    import sklearn.cluster  # noqa: F401  (loads scikit-learn's OpenMP runtime)
    X, y = table(SMALL)
    g = DRELLGraph(graphtype=1)
    g.set_stages([[("ridge", PoolsSeen())]])
    from threadpoolctl import threadpool_limits
    threads = min(3, len(os.sched_getaffinity(0)))
    with threadpool_limits(limits=threads):  # the test processes run one thread each
        before = pool_counts()
        PoolsSeen.seen = []
        drell_single_node_search(X, y, paths=g.paths, cv=KFold(2))
        after = pool_counts()
    assert set(before) == {"blas", "openmp"} and set(before.values()) == {threads}, before
    assert PoolsSeen.seen and all(s == {"blas": 1, "openmp": 1} for s in PoolsSeen.seen), PoolsSeen.seen
    assert after == before


# ------------------------------------------------------------------ the total budget
# On the held budget clock (the held_clock fixture): a Sleepy fit of on_clock=True takes exactly its
# delay and nothing else takes any time, so what the budget keeps follows from the delays alone.

def test_a_path_expected_to_overrun_the_budget_is_not_started(held_clock):
    X, y = table(SMALL)
    # path a takes 2 x 0.25 s; b and c are then expected to take as long, past the 0.6 s budget
    stages = [[("a", Sleepy(0.25, on_clock=True)), ("b", Sleepy(0.25, on_clock=True)), ("c", Sleepy(0.0, on_clock=True))]]
    search = AutoRegression(stages=stages, cv=2, total_execution_time=0.01)
    start = held_clock.now()
    with pytest.warns(UserWarning, match=r"ran out: the search evaluated 1 of its 3 paths \(1 scored\)"):
        search.run_search(X, y)
    assert [p.steps[0][0] for p in search.explored_estimator] == ["a"]
    assert held_clock.now() - start == pytest.approx(0.5)  # path a's two fits, nothing else


def test_a_path_stops_before_a_fold_expected_to_end_past_the_budget(held_clock):
    X, y = table(SMALL)
    # 1.2 s: the slow path's first fold ends at 0.7 s, its second (more rows) is expected past 1.2 s
    stages = [[("fast", Sleepy(0.0, on_clock=True)), ("slow", Sleepy(0.7, on_clock=True))]]
    search = AutoRegression(stages=stages, cv=3, total_execution_time=0.02)
    start = held_clock.now()
    with pytest.warns(UserWarning, match=r"evaluated 2 of its 2 paths \(1 scored\)"):
        search.run_search(X, y)
    assert np.isnan(search.explored_score[1]) and not np.isnan(search.explored_score[0])
    assert held_clock.now() - start == pytest.approx(0.7)  # one fold of the slow path


def test_a_bagged_member_starts_only_when_it_is_expected_to_end_in_time(held_clock):
    X, y = table(SMALL)
    ens = PredictiveUncertaintyEstimator(base_model=[Sleepy(0.25, on_clock=True)], n_estimators=10)
    with pytest.warns(UserWarning, match=r"keeps 2 of its 10 bagged members"):
        ens.fit(X, y, total_execution_time=0.01)  # 0.6 s: a third member would end at 0.75 s
    assert [b.n_estimators for b in ens.bagging_models] == [2]


def test_the_engine_stops_a_path_before_an_evaluation_expected_to_overrun(held_clock, caplog):
    import logging
    X, y = table(SMALL)
    g = DRELLGraph(graphtype=1)
    g.set_stages([[("sleepy", Sleepy(0.25, on_clock=True))]])
    engine_log = "zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search"
    with caplog.at_level(logging.INFO, logger=engine_log):
        # folds 0 and 1 end at 0.5 s; fold 2 is expected to end at 0.75 s, past the 0.6 s budget
        _, scores, n, _ = drell_single_node_search(X, y, paths=g.paths, cv=KFold(3), total_execution_time=0.01)
    assert np.isnan(scores[0]) and n == 0
    lines = [r.getMessage() for r in caplog.records if r.name == engine_log and r.levelno == logging.INFO]
    assert lines == ["path 0 stops before setting 0 fold 2: it would end past the total time budget"]


# ------------------------------------------------------------------ Ctrl-C

HUGE = 10 ** 6

SLEEPY = f"""
import sys
sys.path.insert(0, {os.path.dirname(slow_estimators.__file__)!r})
import numpy as np
from sklearn.model_selection import KFold
from slow_estimators import Sleepy, SleepyClassifier

rng = np.random.default_rng(0)
X = rng.normal(size=(60, 3))
y = X[:, 0] + 0.1 * rng.normal(size=60)
"""

# Ridge paths: they travel to the workers (the estimators of the set-up do not pickle)
ENGINE = SLEEPY + """
from sklearn.linear_model import Ridge
from zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search import drell_single_node_search
from zentra_ts_libs.deps.drell.pipeline.graph import DRELLGraph
g = DRELLGraph(graphtype=1)
g.set_stages([[("r%d" % k, Ridge()) for k in range(HUGE // 1000)]])
grid = {"r%d__alpha" % k: list(np.linspace(0.1, 10, 100)) for k in range(HUGE // 1000)}
"""

# (setup, call): `after` tells whether the object is left as it was before the call
CASES = {
    "path search": (SLEEPY + """
from zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression import AutoRegression
search = AutoRegression(stages=[[("s%d" % k, Sleepy(0.02)) for k in range(HUGE)]], cv=2, total_execution_time=-1)
state = lambda: (search.explored_estimator, search.explored_score, search.number_of_combinations)
before = state()
after = lambda: state() == before
""", "search.run_search(X, y)"),
    "ensemble members after the search": (SLEEPY + """
from zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression import AutoRegression
search = AutoRegression(stages=[[("s", Sleepy(0.0))]], cv=2, total_execution_time=-1)
state = lambda: (search.explored_estimator, search.explored_score, search.best_score_so_far, search.best_path_info,
                 search.voting_ensemble_estimator)
before = state()
after = lambda: state() == before and not hasattr(search, "_explored_row_seconds")
""", "search.fit_voting_ensemble(X, y, 1, n_estimators=HUGE)"),
    "bagged members within a budget": (SLEEPY + """
from zentra_ts_libs.drell.estimators.regression.prediction_interval_estimation import PredictiveUncertaintyEstimator
ens = PredictiveUncertaintyEstimator(base_model=[Sleepy(0.02)], n_estimators=HUGE)
""", "ens.fit(X, y, total_execution_time=10**4)"),
    "classification": (SLEEPY + """
from zentra_ts_libs.deps.drell.auto.auto_classification import AutoClassification
search = AutoClassification(stages=[[("s%d" % k, SleepyClassifier(0.02)) for k in range(HUGE)]], cv=2,
                            max_paths=HUGE, total_execution_time=-1)
labels = (y > 0).astype(int)
after = lambda: not hasattr(search, "best_estimator_")
""", "search.fit(X, labels)"),
    "single node, one job": (ENGINE, "drell_single_node_search(X, y, param_grid=grid, paths=g.paths, cv=KFold(2))"),
    "single node, two jobs": (ENGINE + """
drell_single_node_search(X, y, paths=g.paths[:2], cv=KFold(2), n_jobs=2)  # the workers are up
""", "drell_single_node_search(X, y, param_grid=grid, paths=g.paths, cv=KFold(2), n_jobs=2)"),
}


# Many short one-job searches, one after the other, in a process that has loaded LibTorch: most of the
# loop's time goes into the thread limits of the member fits, which must lose no interrupt (a scan of
# the loaded libraries that ran Python callbacks dropped the KeyboardInterrupt raised in one).
SHORT_SEARCHES = ENGINE + """
import torch
one = DRELLGraph(graphtype=1)
one.set_stages([[("ridge", Ridge())]])
"""
LOOP_MOMENTS = [0.3 + k * 0.1 for k in range(12)]


def test_a_loop_of_short_searches_stops_on_sigint_at_any_moment():
    from concurrent.futures import ThreadPoolExecutor

    def run(after):
        return after, interrupted(f"HUGE = {HUGE}\n" + textwrap.dedent(SHORT_SEARCHES),
                                  "while True:\n    drell_single_node_search(X, y, paths=one.paths, cv=KFold(2))",
                                  after_seconds=after)

    with ThreadPoolExecutor(4) as pool:  # four children at a time
        outcomes = list(pool.map(run, LOOP_MOMENTS))
    for after, result in outcomes:
        assert result["raised"] is not None and result["raised"][0] == "KeyboardInterrupt", (after, result)
        assert result["stopped"] < STOPS_WITHIN, (after, result)


@pytest.mark.parametrize("name", list(CASES))
def test_a_long_search_stops_on_sigint(name):
    setup, call = CASES[name]
    result = assert_stops(f"HUGE = {HUGE}\n" + textwrap.dedent(setup), call)
    assert result["after"] in (None, True), result
