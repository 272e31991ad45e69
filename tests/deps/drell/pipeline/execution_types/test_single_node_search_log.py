"""What the in-process search logs and keeps when candidates fail: the fit of a fold, the
refit on all rows, the folds themselves, the evaluation budget."""
import logging
import math
import os

import pytest
from sklearn.datasets import make_regression
from sklearn.linear_model import Ridge
from sklearn.model_selection import KFold
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search import drell_single_node_search
from zentra_ts_libs.deps.drell.pipeline.graph import DRELLGraph

LOGGER = "zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search"


def pooled(n_jobs):
    """Whether a search of n_jobs workers runs in a pool: the count is capped at the permitted
    processors, and one worker runs in this process."""
    return min(n_jobs, len(os.sched_getaffinity(0))) > 1


class Broken(Ridge):
    def fit(self, X, y=None):
        raise RuntimeError("broken")


class FailsOnAllRows(Ridge):
    """Fits the folds (60 rows) but not the refit on all 90 rows."""

    def fit(self, X, y=None):
        if len(X) > 80:
            raise ValueError("too many rows")
        return super().fit(X, y)


@pytest.fixture(scope="module")
def data():
    return make_regression(n_samples=90, n_features=4, noise=3.0, random_state=1)


def run(data, caplog, **kw):
    X, y = data
    g = DRELLGraph(graphtype=1)
    g.set_stages([[("std", StandardScaler())], [("ridge", Ridge()), ("big", FailsOnAllRows()), ("broken", Broken())]])
    args = dict(param_grid={"ridge__alpha": [0.1, 10.0], "big__alpha": [1.0], "broken__alpha": [1.0, 2.0]},
                paths=g.paths, cv=KFold(3), scorer="r2")
    args.update(kw)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = drell_single_node_search(X, y, **args)
    return result, [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_failed_refit_leaves_the_path_unscored_and_unfitted(data, caplog, n_jobs):
    (ests, scores, n, stds), lines = run(data, caplog, n_jobs=n_jobs)
    assert not math.isnan(scores[0]) and not math.isnan(stds[0])
    assert ests[0].get_params()["ridge__alpha"] == 0.1
    assert math.isnan(scores[1]) and math.isnan(stds[1]) and math.isnan(scores[2])
    assert not hasattr(ests[1].steps[-1][1], "coef_")
    # settings run on every fold count, scored or not
    assert n == 5
    if pooled(n_jobs):
        assert lines == []
    else:
        assert lines == [("INFO", "path 1 could not be refitted: ValueError: too many rows")] + \
            [("DEBUG", f"path 2 setting {s}: RuntimeError: broken") for s in (0, 0, 0, 1, 1, 1)]


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_folds_that_cannot_be_made_give_no_score(data, caplog, n_jobs):
    (_, scores, n, _), lines = run(data, caplog, n_jobs=n_jobs, cv=KFold(200))
    assert all(math.isnan(s) for s in scores) and n == 0
    expected = [("INFO", f"path {k} gives no score: ValueError: Cannot have number of splits n_splits=200 greater "
                         "than the number of samples: n_samples=90.") for k in range(3)]
    # a pool run reports only the paths that cannot travel to a worker
    assert lines == ([] if pooled(n_jobs) else expected)


def test_every_setting_over_its_evaluation_budget_is_logged(data, caplog, held_clock):
    def r2_in_a_quarter_second(est, X, y):  # every scored evaluation takes 0.25 s of the held budget clock
        held_clock.advance(0.25)
        return est.score(X, y)
    # a setting's three folds take 0.75 s, past the 0.6 s budget
    (_, scores, n, _), lines = run(data, caplog, n_jobs=1, max_eval_time_minute=0.01, scorer=r2_in_a_quarter_second)
    assert all(math.isnan(s) for s in scores) and n == 5
    overran = [m for level, m in lines if "overran" in m]
    assert overran == ["path 0 setting 0 overran max_eval_time_minute", "path 0 setting 1 overran max_eval_time_minute",
                       "path 1 setting 0 overran max_eval_time_minute"]
