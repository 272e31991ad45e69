"""SmartClassification's time budget, on the held budget clock: the first candidate always runs, a later
one only while the budget has not run out."""
import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression

from zentra_ts_libs.deps.drell.classification.smart_classification import SmartClassification


def table():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(80, 3))
    return X, (X[:, 0] + 0.3 * rng.normal(size=80) > 0).astype(int)


@pytest.mark.parametrize("minutes, chosen", [
    (0.25, LogisticRegression),  # 15 s: the forest's turn comes 20 s in, past the budget
    (1.0, RandomForestClassifier),  # 60 s: both run; the forest scores best (the scorer below)
    (0.0, LogisticRegression),  # no time at all: the first candidate still runs
])
def test_a_candidate_after_the_first_runs_only_within_the_budget(held_clock, minutes, chosen):
    scored = []

    def ten_seconds(est, X, y):  # every fold's scoring takes 10 s of the held clock
        held_clock.advance(10.0)
        scored.append(type(est))
        return 1.0 if isinstance(est, RandomForestClassifier) else 0.5

    search = SmartClassification(scoring=ten_seconds, total_execution_time=minutes, cv=2).fit(*table())
    assert type(search.best_estimator_) is chosen
    assert scored == [LogisticRegression] * 2 + ([RandomForestClassifier] * 2 if chosen is RandomForestClassifier else [])
