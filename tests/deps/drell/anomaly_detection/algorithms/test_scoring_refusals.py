"""Scoring refuses the rows fit refuses, in the same words: a table with a NaN or an infinite cell,
for the detectors whose fit checks its table the scikit-learn way. A table without rows still
scores to no values where it did."""
import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.extended_isolation_forest import ExtendedIsolationForest
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_detector import (
    LOFNearestNeighborAnomalyModel)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.partition_forest_detector import RandomPartitionForest
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver import GraphPgscps

# name, new detector, scoring methods, whether a table without rows scores to no values
DETECTORS = [
    ("RandomPartitionForest", lambda: RandomPartitionForest(n_estimators=5),
     ["anomaly_score", "decision_function", "predict"], True),
    ("ExtendedIsolationForest", lambda: ExtendedIsolationForest(n_estimators=5, random_state=0), ["anomaly_score"],
     True),
    ("GraphPgscps", GraphPgscps, ["mahalanobis", "score"], False),
    ("LOFNearestNeighborAnomalyModel", LOFNearestNeighborAnomalyModel,
     ["anomaly_score", "decision_function", "predict"], False),
]


@pytest.fixture(scope="module")
def train():
    return np.random.default_rng(0).random((200, 3))


@pytest.mark.filterwarnings("ignore:RandomPartitionForest.predict\\(\\). threshold 0.1 lies above")
@pytest.mark.parametrize("name, make, methods, empty_ok", DETECTORS, ids=[d[0] for d in DETECTORS])
@pytest.mark.parametrize("cell, value", [((1, 0), np.nan), ((2, 1), np.inf), ((0, 2), -np.inf)])
@pytest.mark.parametrize("frame", [False, True])
def test_scoring_refuses_a_bad_row_with_the_text_of_fit(train, name, make, methods, empty_ok, cell, value, frame):
    bad = train[:5].copy()
    bad[cell] = value
    if frame:
        train, bad = pd.DataFrame(train, columns=list("abc")), pd.DataFrame(bad, columns=list("abc"))
    with pytest.raises(ValueError) as at_fit:
        make().fit(bad)
    model = make().fit(train)
    for method in methods:
        with pytest.raises(ValueError) as at_score:
            getattr(model, method)(bad)
        assert str(at_score.value) == str(at_fit.value), method
    if empty_ok:
        assert all(getattr(model, m)(train[:0]).shape == (0,) for m in methods)
