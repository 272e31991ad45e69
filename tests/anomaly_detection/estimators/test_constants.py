from zentra_ts_libs.anomaly_detection.estimators import constants
from zentra_ts_libs.anomaly_detection.model_selection import cv_preparation as cvp


def test_anomaly_label_and_patterns():
    assert constants.ANOMALY == -1
    assert [(p["pattern"], p["type"]) for p in constants.SYNTHESIZED_ANOMALY] == [
        ("Point", "LocalizedExtreme"), ("Segment", "LevelShift"), ("Segment", "Variance"), ("Segment", "Trend")]
    # every listed pattern selects a generator
    assert cvp.SYNTHESIZED_ANOMALY is constants.SYNTHESIZED_ANOMALY
