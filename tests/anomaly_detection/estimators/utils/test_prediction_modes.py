import enum

from zentra_ts_libs.anomaly_detection.estimators.utils.prediction_modes import PredictionTypes


def test_members():
    assert issubclass(PredictionTypes, enum.Enum)
    assert [(m.name, m.value) for m in PredictionTypes] == [("Sliding", "sliding"), ("Batch", "batch")]
    assert PredictionTypes("batch") is PredictionTypes.Batch
