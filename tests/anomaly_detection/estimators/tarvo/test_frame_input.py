"""The forecast-interval detectors take a data frame wherever they take a table: a frame
with a date-time index and a named column gives what its values give."""
import numpy as np
import pandas as pd
import pytest

from interval_detector_checks import seasonal
from zentra_ts_libs.anomaly_detection.estimators.tarvo.forecast_interval_detector import \
    PointwiseBoundedForecastingDetector
from zentra_ts_libs.anomaly_detection.estimators.tarvo.residual_window_detector import \
    WindowedResidualAnomalyDetector


def frame(values, start="2021-01-01"):
    index = pd.date_range(start, periods=len(values), freq="h", name="time")
    return pd.DataFrame(values, index=index, columns=["sensor_1"])


VALUES = seasonal(160, 1)
TRAIN, TEST = frame(VALUES[:120]), frame(VALUES[120:], start="2021-01-06")
# a spike the detectors flag, so that the labels are not all alike
TEST.iloc[10, 0] += 5.0

ESTIMATORS = [
    ("pointwise", lambda: PointwiseBoundedForecastingDetector()),
    ("residual", lambda: WindowedResidualAnomalyDetector(seasonal_period=12)),
]


def outputs(make, method, table):
    """fit: fitted on `table` of the training rows, labels of the test values; predict and
    anomaly_score: fitted on the training values, the method's result on `table` of the test rows."""
    if method == "fit":
        return np.asarray(make().fit(table(TRAIN)).predict(TEST.to_numpy()), dtype=float)
    det = make().fit(TRAIN.to_numpy())
    return np.asarray(getattr(det, method)(table(TEST)), dtype=float)


@pytest.mark.parametrize("name, make, method", [
    (name, make, method)
    for name, make in ESTIMATORS
    for method in ("fit", "predict") + (("anomaly_score",) if name == "pointwise" else ())
])
def test_a_frame_gives_what_its_values_give(name, make, method):
    from_frame = outputs(make, method, lambda f: f)
    np.testing.assert_allclose(from_frame, outputs(make, method, lambda f: f.to_numpy()), equal_nan=True)
    assert from_frame.shape[0] == len(TEST)


@pytest.mark.parametrize("name, make", ESTIMATORS)
def test_labels_may_be_a_frame_too(name, make):
    labels = pd.DataFrame(np.ones((len(TRAIN), 1)), index=TRAIN.index, columns=["sensor_1"])
    labels.iloc[30, 0] = -1
    det = make()
    det.update_with_anomaly = False
    fitted = det.fit(TRAIN, labels)
    reference = make()
    reference.update_with_anomaly = False
    reference.fit(TRAIN.to_numpy(), labels.to_numpy())
    assert fitted.anomalies_replaced is True
    np.testing.assert_array_equal(fitted.predict(TEST), reference.predict(TEST.to_numpy()))
