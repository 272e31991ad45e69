"""Cross-validation plans by class, by group and by time."""
import inspect

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import GridSearchCV, GroupKFold, StratifiedKFold
from sklearn.tree import DecisionTreeClassifier

from zentra_ts_libs.deps.drell.utils import cv_splitter_factory as cvf


def rows(plan):
    return [(train.tolist(), test.tolist()) for train, test in plan]


@pytest.mark.parametrize(
    "times, n_splits, expected",
    [
        ([1, 1, 2, 2, 3, 3, 4, 4], 3, [([0, 1], [2, 3]), ([0, 1, 2, 3], [4, 5]), ([0, 1, 2, 3, 4, 5], [6, 7])]),
        (list(range(10)), 3, [(list(range(4)), [4, 5]), (list(range(6)), [6, 7]), (list(range(8)), [8, 9])]),
        ([3, 1, 2, 1, 3, 2], 2, [([1, 3], [2, 5]), ([1, 2, 3, 5], [0, 4])]),
    ],
)
def test_time_based_plan(times, n_splits, expected):
    plan = cvf.get_time_based_CV(None, None, np.array(times), n_splits)
    assert rows(plan) == expected
    assert all(isinstance(fold, tuple) and fold[0].dtype.kind == "i" for fold in plan)
    assert rows(cvf.get_time_based_CV(np.ones((len(times), 2)), np.zeros(len(times)), pd.Series(times), n_splits)) == expected


def test_time_based_plan_on_time_stamps_and_errors():
    stamps = pd.Series(pd.to_datetime(["2020-01-03", "2020-01-01", "2020-01-02", "2020-01-01"] * 2))
    plan = rows(cvf.get_time_based_CV(None, None, stamps, 2))
    assert plan == [([1, 3, 5, 7], [2, 6]), ([1, 2, 3, 5, 6, 7], [0, 4])]
    assert len(cvf.get_time_based_CV(None, None, np.arange(12))) == 5
    with pytest.raises(ValueError):
        cvf.get_time_based_CV(None, None, np.array([1, 1, 2]), 3)


def test_stratified_and_group_plans_are_the_library_folds():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 2))
    y = np.r_[np.zeros(30), np.ones(10)]
    groups = np.repeat(np.arange(8), 5)
    strat = cvf.get_stratified_KFold_CV(X, y)
    assert rows(strat) == rows(StratifiedKFold(5).split(X, y))
    assert all(np.mean(y[test]) == 0.25 for _, test in strat)
    grouped = cvf.get_assets_based_CV(X, y, groups, n_splits=4)
    assert rows(grouped) == rows(GroupKFold(4).split(X, y, groups))
    for train, test in grouped:
        assert not set(groups[train]) & set(groups[test])
    search = GridSearchCV(DecisionTreeClassifier(random_state=0), {"max_depth": [1, 2]}, cv=strat).fit(X, y)
    assert len(search.cv_results_["split4_test_score"]) == 2
    with pytest.raises(ValueError):
        cvf.get_assets_based_CV(X, y, np.zeros(40), n_splits=2)


def test_signatures():
    assert str(inspect.signature(cvf.get_stratified_KFold_CV)) == "(X, y, n_splits=5)"
    assert str(inspect.signature(cvf.get_assets_based_CV)) == "(X, y, groups, n_splits=5)"
    assert str(inspect.signature(cvf.get_time_based_CV)) == "(X, y, time_index, n_splits=5)"
