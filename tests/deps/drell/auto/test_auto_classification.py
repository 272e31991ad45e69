import importlib
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, TransformerMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

from zentra_ts_libs.deps.drell.auto.auto_classification import AutoClassification
from zentra_ts_libs.deps.drell.auto.auto_imbalanced_classification import AutoImbalancedClassification
from zentra_ts_libs.deps.drell.utils.pass_through import NoOp

csg = importlib.import_module("zentra_ts_libs.deps.drell.utils.classifier_stage_graph")
SEARCHES = [AutoClassification, AutoImbalancedClassification]


def table(rows=80, seed=1):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(rows, 12))
    y = (X[:, 0] + X[:, 1] + 0.3 * rng.uniform(size=rows) > 1.3).astype(int)
    return X, y


def small_stages():
    return [[("skipscaling", NoOp()), ("standardscaler", StandardScaler())],
            [("logisticregression", LogisticRegression()), ("stump", DecisionTreeClassifier(max_depth=1))]]


def unfitted(est):
    if set(vars(est)) != set(vars(clone(est))):
        return False
    return all(unfitted(v) for v in est.get_params(deep=False).values() if hasattr(v, "get_params"))


def all_unfitted(stages):
    return all(unfitted(est) for stage in stages for _, est in stage)


# A stage candidate that notes every fit of its clones, to see which paths a search tries.
LOG = []


class Step(BaseEstimator, TransformerMixin):
    def __init__(self, tag="t"):
        self.tag = tag

    def fit(self, X, y=None):
        LOG.append(self.tag)
        return self

    def transform(self, X):
        return X


class Model(BaseEstimator, ClassifierMixin):
    def __init__(self, tag="m", fail=False):
        self.tag = tag
        self.fail = fail

    def fit(self, X, y):
        if self.fail:
            raise ValueError("this model never fits")
        LOG.append(self.tag)
        self.classes_ = np.unique(y)
        return self

    def predict(self, X):
        return np.zeros(len(X), dtype=int)


def tried_paths(search, X, y):
    LOG.clear()
    search.fit(X, y)
    pairs = list(zip(LOG[::2], LOG[1::2]))
    return pairs[:-1]  # the last pair is the refit of the best path


def recording_stages():
    return [[("skipfirst", Step("s")), ("a", Step("a")), ("b", Step("b"))], [("c1", Model("c1")), ("c2", Model("c2"))]]


# ------------------------------------------------------------------ construction

@pytest.mark.parametrize("cls", SEARCHES)
def test_keyword_only_construction(cls):
    params = inspect.signature(cls.__init__).parameters
    assert all(p.kind is p.KEYWORD_ONLY for n, p in params.items() if n != "self")
    assert {"stages", "cv", "scoring", "random_state"} <= set(params)
    with pytest.raises(TypeError):
        cls(small_stages())
    with pytest.raises(TypeError, match="no_such"):
        cls(no_such=1)
    stages = small_stages()
    search = cls(stages=stages, cv=2)
    assert search.stages is stages and search.cv == 2 and not hasattr(search, "best_estimator_")
    for method in (search.predict, search.predict_proba):
        with pytest.raises(NotFittedError):
            method(np.zeros((2, 12)))


# ------------------------------------------------------------------ the search

def test_automate_returns_the_best_path_fitted_and_its_score():
    X, y = table()
    stages = small_stages()
    search = AutoClassification(stages=stages, cv=3)
    best, score = search.automate(X, y)
    # every path was tried (4 <= max_paths); the score is the mean stratified fold accuracy
    expected = {}
    for scaler, model in [(s, m) for s in stages[0] for m in stages[1]]:
        pipe = Pipeline([scaler, model])
        expected[(scaler[0], model[0])] = cross_val_score(clone(pipe), X, y, cv=StratifiedKFold(3)).mean()
    top = max(expected.values())
    assert score == pytest.approx(top)
    assert tuple(n for n, _ in best.steps) in [k for k, v in expected.items() if v == top]
    assert isinstance(best, Pipeline) and best.predict(X).shape == (len(X),)
    assert search.best_estimator_ is best and search.best_score_ == score
    assert all_unfitted(stages)
    np.testing.assert_array_equal(search.predict(X), best.predict(X))
    np.testing.assert_allclose(search.predict_proba(X), best.predict_proba(X))


def test_fit_on_frames_with_given_folds():
    X, y = table()
    frame, labels = pd.DataFrame(X), pd.Series(y)
    folds = [(np.arange(0, 40), np.arange(40, 80)), (np.arange(40, 80), np.arange(0, 40))]
    search = AutoImbalancedClassification(stages=small_stages(), cv=folds)
    assert search.fit(frame, labels) is search
    pipe = Pipeline(list(search.best_estimator_.steps))
    expected = cross_val_score(clone(pipe), X, y, cv=folds).mean()
    assert search.best_score_ == pytest.approx(expected)


def test_all_skip_paths_first_then_drawn_paths():
    X, y = table()
    folds = [(np.arange(40), np.arange(40, 80))]
    paths = tried_paths(AutoClassification(stages=recording_stages(), cv=folds, max_paths=3, random_state=0), X, y)
    assert paths[:2] == [("s", "c1"), ("s", "c2")] and len(paths) == 3
    assert paths[2] in [(a, c) for a in "ab" for c in ("c1", "c2")]
    again = tried_paths(AutoClassification(stages=recording_stages(), cv=folds, max_paths=3, random_state=0), X, y)
    assert again == paths
    drawn = {tuple(tried_paths(AutoClassification(stages=recording_stages(), cv=folds, max_paths=4,
                                                  random_state=seed), X, y)[2:]) for seed in range(8)}
    assert len(drawn) > 1  # the draw follows the seed
    for seed in range(4):
        five = tried_paths(AutoClassification(stages=recording_stages(), cv=folds, max_paths=5, random_state=seed),
                           X, y)
        assert len(set(five)) == 5  # without repetition
    every = tried_paths(AutoClassification(stages=recording_stages(), cv=folds, max_paths=50), X, y)
    assert every == [("s", "c1"), ("s", "c2"), ("a", "c1"), ("a", "c2"), ("b", "c1"), ("b", "c2")]
    one = tried_paths(AutoClassification(stages=recording_stages(), cv=folds, max_paths=1), X, y)
    assert one == [("s", "c1")]


def test_failing_paths_are_passed_over_and_a_search_without_scores_is_refused():
    X, y = table()
    folds = [(np.arange(40), np.arange(40, 80))]
    stages = [[("skip", Step("s"))], [("broken", Model("x", fail=True)), ("fine", Model("ok"))]]
    best, score = AutoClassification(stages=stages, cv=folds).automate(X, y)
    assert best.steps[-1][0] == "fine" and score == pytest.approx(np.mean(y[40:] == 0))
    with pytest.raises(RuntimeError, match="this model never fits"):
        AutoClassification(stages=[[("broken", Model(fail=True))]], cv=folds).fit(X, y)


@pytest.mark.parametrize("params,error", [
    (dict(stages=[]), ValueError), (dict(stages="abc"), TypeError), (dict(stages=[[]]), ValueError),
    (dict(stages=[[("a", LogisticRegression())]], max_paths=0), ValueError),
    (dict(stages=[[("a", LogisticRegression())]], max_paths="3"), TypeError),
])
def test_bad_settings(params, error):
    X, y = table()
    with pytest.raises(error):
        AutoClassification(**params).fit(X, y)


@pytest.mark.parametrize("cls,module_list,paths", [
    (AutoClassification, "auto_classifier_stage_graph", 20),
    (AutoImbalancedClassification, "auto_imbalanced_classifier_stage_graph", 40),
])
def test_a_search_over_the_module_list_leaves_it_unfitted(cls, module_list, paths):
    """The module list (stages None) is read at the search and never fitted; beyond the all-skip
    paths (17 or 37) the search draws random ones."""
    X, y = table()
    shared = getattr(csg, module_list)
    names = [[n for n, _ in s] for s in shared]
    search = cls(cv=2, max_paths=paths)
    assert search.stages is None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        best, score = search.automate(X, y)
    assert 0.0 <= score <= 1.0 and best.predict(X).shape == (len(X),)
    assert [n for n, _ in best.steps][-1] in names[4]
    assert all_unfitted(shared) and [[n for n, _ in s] for s in shared] == names


def test_a_spent_budget_still_scores_one_path():
    X, y = table()
    folds = [(np.arange(40), np.arange(40, 80))]
    search = AutoClassification(stages=recording_stages(), cv=folds, total_execution_time=0)
    assert tried_paths(search, X, y) == [("s", "c1")] and search.best_score_ == pytest.approx(np.mean(y[40:] == 0))


@pytest.mark.parametrize("cls,module_list", [(AutoClassification, "auto_classifier_stage_graph"),
                                             (AutoImbalancedClassification, "auto_imbalanced_classifier_stage_graph")])
def test_the_default_list_is_read_at_the_search(monkeypatch, cls, module_list):
    X, y = table()
    search = cls(cv=2)
    monkeypatch.setattr(csg, module_list, recording_stages())
    best, _ = search.automate(X, y)
    assert [n for n, _ in best.steps] == ["skipfirst", "c1"]


@pytest.mark.parametrize("cls", SEARCHES)
def test_xgboost_candidates_fit_with_one_thread_on_small_tables(cls):
    from threadpoolctl import threadpool_info
    from xgboost import XGBClassifier
    X, y = table()
    before = threadpool_info()
    stages = [[("xgb", XGBClassifier(n_estimators=3)), ("xgb_given", XGBClassifier(n_estimators=3, n_jobs=2))]]
    search = cls(stages=stages, cv=2, max_paths=2)
    best, _ = search.automate(X, y)
    expected = 1 if best.steps[0][0] == "xgb" else 2  # unset: one thread; the caller's setting is kept
    assert best.steps[0][1].n_jobs == expected
    assert stages[0][0][1].n_jobs is None and threadpool_info() == before
