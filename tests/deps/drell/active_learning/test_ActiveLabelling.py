"""Active labelling: the oracle, the uncertainty query strategy and the imbalanced learner."""
import random

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

from zentra_ts_libs.deps.drell.active_learning.ActiveLabelling import ImbActiveLearner, LabelOracle, LabelQueryStrategy


class Probabilities:
    """A fitted classifier double: the class-1 probability of row i is p[i]."""

    def __init__(self, p):
        self.p = np.asarray(p, dtype=float)

    def predict_proba(self, X):
        return np.column_stack([1 - self.p, self.p])


def test_oracle():
    X, y = np.zeros((5, 2)), np.array([0, 1, 0, 1, 1])
    o = LabelOracle(X, y)
    assert o.train_labels is y and o.get_labels([1, 1, 4]).tolist() == [1, 1, 1]
    with pytest.raises(ValueError, match=r"Xtrain.shape\[0\] is not equal to yvals.shape\[0\]."):
        LabelOracle(np.zeros((100, 1)), np.zeros(99))


@pytest.mark.parametrize("step, pool", [(3, 3), (5, 6), (10, 12)])
def test_query_strategy_draws_among_the_most_uncertain(step, pool):
    n = 40
    p = np.linspace(0.0, 0.49, n)[::-1]  # row 0 is the most uncertain
    labeled = np.zeros(n, bool)
    labeled[1] = True
    ignore = np.zeros(n, bool)
    ignore[2] = True
    s = LabelQueryStrategy(LabelOracle(np.zeros((n, 1)), np.arange(n)))
    allowed = [i for i in range(n) if i not in (1, 2)][:pool]
    seen = set()
    for seed in range(20):
        random.seed(seed)
        rows, labels = s.get_new_labels(Probabilities(p), np.zeros((n, 1)), labeled, step, ignore)
        assert len(set(rows)) == step and set(rows) <= set(allowed) and labels.tolist() == rows
        seen |= set(rows)
    assert seen == set(allowed)
    random.seed(7)
    first = s.get_new_labels(Probabilities(p), np.zeros((n, 1)), labeled, step, ignore)[0]
    random.seed(7)
    assert s.get_new_labels(Probabilities(p), np.zeros((n, 1)), labeled, step, ignore)[0] == first


def test_query_strategy_defaults_and_failures():
    n = 70
    s = LabelQueryStrategy(LabelOracle(np.zeros((n, 1)), np.zeros(n)))
    rows, _ = s.get_new_labels(Probabilities(np.full(n, 0.3)), np.zeros((n, 1)), np.zeros(n, bool))
    assert len(rows) == 50
    rows, labels = s.get_new_labels(Probabilities(np.full(n, 0.3)), np.zeros((n, 1)), np.zeros(n, bool), 0)
    assert rows == [] and len(labels) == 0
    mask = np.ones(n, bool)
    mask[:3] = False
    with pytest.raises(ValueError):
        s.get_new_labels(Probabilities(np.full(n, 0.3)), np.zeros((n, 1)), mask, 4)


def spread_table(n=500, rate=0.03, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(0, 800, size=(n, 4))
    y = (rng.random(n) < rate).astype(int)
    y[:2] = 1
    return X, y


def test_learner_finds_a_positive_and_runs_rounds():
    X, y = spread_table()
    yinit = np.full(len(y), -1)
    learner = ImbActiveLearner(LogisticRegression(max_iter=500), X,
                               LabelQueryStrategy(LabelOracle(X, y), default_step_size=10), yinit)
    assert learner.ytrain is yinit and learner.n_queried == 0 and learner.sampling_history == []
    random.seed(3)
    drawn, avoid = learner.get_init_labels(0.03)
    assert y[drawn].sum() >= 1 and avoid[drawn].all() and len(drawn) % 20 == 0
    assert learner.n_queried == len(set(drawn)) == learner.queried_ix.sum()
    assert (yinit[drawn] == y[drawn]).all() and len(learner.sampling_history) == 1
    learner.update_model(None, None)
    for _ in range(3):
        rows, labels = learner.query_labels(None)
        assert len(rows) == 10 and (learner.ytrain[rows] == y[rows]).all()
        learner.update_model(rows, labels)
    assert learner.n_queried == learner.queried_ix.sum() == len(set(drawn)) + 30
    assert len(learner.sampling_history) == 4


def test_learner_failures():
    X, y = spread_table(200)
    with pytest.raises(ValueError, match=r"Xtrain.shape\[0\] is not equal to yinit.shape\[0\]."):
        ImbActiveLearner(LogisticRegression(), X, None, np.zeros(199))
    with pytest.raises(AttributeError):
        ImbActiveLearner(LogisticRegression(), X).get_init_labels(None)
    learner = ImbActiveLearner(LogisticRegression(), X, LabelQueryStrategy(LabelOracle(X, np.zeros(200, int))))
    with pytest.raises(IndexError, match="no positive label"):
        learner.get_init_labels(0.1)
    assert learner.n_queried == 0 and learner.sampling_history == [] and (learner.ytrain >= 0).any()
