"""A table with a NaN or an infinite cell is never scored as normal: scoring refuses it in the
words of fit's refusal (the detectors whose fit checks its table the scikit-learn way) or of the
model the detector wraps, or the bad row gets no finite score and, where there are labels, the
anomaly label. A table without rows still scores to no values where it did."""
import importlib.util

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._bagging_detect import BaggingAD
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._multi_trend_forecaster_detect import (
    MultiTrendToResidualForecasterAD)
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._random_forest_detect import RandomForestAD
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._trend_forecaster_detect import (
    TrendToResidualForecasterAD)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.cusum import CUSUM
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.extended_isolation_forest import ExtendedIsolationForest
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_detector import (
    LOFNearestNeighborAnomalyModel)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.partition_forest_detector import RandomPartitionForest
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver import GraphPgscps

# what a scoring method gives for a table with a bad cell
FIT = "refused as fit refuses it"
MODEL = "refused in the words of the wrapped model's own scoring"
NAN = "the bad row scores NaN"
NOT_FINITE = "the bad row scores NaN or infinity"
ANOMALY = "the bad row is labelled -1"

RESIDUAL_METHODS = {"anomaly_score": NAN, "decision_function": NAN, "predict": ANOMALY}

# name, new detector, {scoring method: outcome}, whether a table without rows scores to no values
DETECTORS = [
    ("RandomPartitionForest", lambda: RandomPartitionForest(n_estimators=5),
     dict.fromkeys(["anomaly_score", "decision_function", "predict"], FIT), True),
    ("ExtendedIsolationForest", lambda: ExtendedIsolationForest(n_estimators=5, random_state=0),
     {"anomaly_score": FIT}, True),
    ("GraphPgscps", GraphPgscps, {"mahalanobis": FIT, "score": FIT}, False),
    ("LOFNearestNeighborAnomalyModel", LOFNearestNeighborAnomalyModel,
     dict.fromkeys(["anomaly_score", "decision_function", "predict"], MODEL), False),
    ("CUSUM", CUSUM, {"predict": NOT_FINITE}, True),
    ("TrendToResidualForecasterAD", TrendToResidualForecasterAD, RESIDUAL_METHODS, False),
    ("MultiTrendToResidualForecasterAD", MultiTrendToResidualForecasterAD, RESIDUAL_METHODS, False),
    # the regressor presets (windows short enough for the five rows): an infinite cell too is refused as
    # fit refuses it (their scaler, fitted on an infinite column, makes NaN of it)
    ("BaggingAD", lambda: BaggingAD(lookback_win=2), dict.fromkeys(RESIDUAL_METHODS, FIT), False),
    ("RandomForestAD", lambda: RandomForestAD(lookback_win=2), dict.fromkeys(RESIDUAL_METHODS, FIT), False),
]
if importlib.util.find_spec("xgboost"):
    from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._xgb_detect import XGBAD
    DETECTORS.append(("XGBAD", lambda: XGBAD(lookback_win=2), dict.fromkeys(RESIDUAL_METHODS, FIT), False))


@pytest.fixture(scope="module")
def train():
    return np.random.default_rng(0).random((200, 3))


@pytest.mark.filterwarnings("ignore:RandomPartitionForest.predict\\(\\). threshold 0.1 lies above")
@pytest.mark.filterwarnings("ignore:All-NaN slice encountered:RuntimeWarning")  # numpy's nanmax of a row without scores
@pytest.mark.parametrize("name, make, outcomes, empty_ok", DETECTORS, ids=[d[0] for d in DETECTORS])
@pytest.mark.parametrize("cell, value", [((1, 0), np.nan), ((2, 1), np.inf), ((0, 2), -np.inf)])
@pytest.mark.parametrize("frame", [False, True])
def test_a_bad_row_is_refused_or_never_scored_as_normal(train, name, make, outcomes, empty_ok, cell, value, frame):
    clean = train[:5]
    bad = clean.copy()
    bad[cell] = value
    row = cell[0]
    if frame:
        train, clean, bad = (pd.DataFrame(t, columns=list("abc")) for t in (train, clean, bad))
    model = make().fit(train)
    for method, outcome in outcomes.items():
        if outcome in (FIT, MODEL):
            with pytest.raises(ValueError) as refused:
                make().fit(bad) if outcome == FIT else model.model.decision_function(bad)
            with pytest.raises(ValueError) as at_score:
                getattr(model, method)(bad)
            assert str(at_score.value) == str(refused.value), method
            continue
        got, ref = np.asarray(getattr(model, method)(bad)), np.asarray(getattr(model, method)(clean))
        assert got.shape == ref.shape and np.isfinite(ref).all(), method
        if outcome == NAN:
            assert np.isnan(got[row]).all(), method
        elif outcome == NOT_FINITE:
            assert not np.isfinite(got[row]).any(), method
        else:
            assert (got[row] == -1).all(), method
    if empty_ok:
        assert all(getattr(model, m)(train[:0]).shape == (0,) for m in outcomes)
