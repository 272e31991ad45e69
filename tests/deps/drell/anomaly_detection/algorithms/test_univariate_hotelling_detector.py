import inspect
import pickle

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.univariate_hotelling_detector import UnivariateHotteling

TRAIN = np.array([-1.0, 1.0, -1.0, 1.0])  # avg 0, var 1


def test_construction_and_limits():
    assert list(inspect.signature(UnivariateHotteling).parameters) == ["threshold"]
    with pytest.raises(TypeError):
        UnivariateHotteling()
    det = UnivariateHotteling(0.05)
    assert det.avg is None and det.var is None and det.anomaly_score_threshold is None
    with pytest.raises(Exception, match="You must call fit method"):
        det.predict(TRAIN)
    assert det.fit(TRAIN) is det
    assert det.anomaly_score_threshold == pytest.approx(5.0239, abs=1e-4)
    assert UnivariateHotteling(0.1).fit(TRAIN).anomaly_score_threshold == pytest.approx(3.8415, abs=1e-4)
    assert UnivariateHotteling(0).fit(TRAIN).anomaly_score_threshold == np.inf
    assert det.avg == 0.0 and det.var == 1.0


def test_labels_and_scores():
    det = UnivariateHotteling(0.05).fit(TRAIN)
    lim = det.anomaly_score_threshold
    X = np.array([np.sqrt(5.3), np.sqrt(4.9), 0.0, np.sqrt(lim)])
    labels = det.predict(X)
    assert labels[:3].tolist() == [1, 0, 0] and labels.dtype.kind == "i"
    with_nan = det.predict(np.array([np.sqrt(5.3), np.nan, 0.0]))
    assert with_nan.dtype == np.float64 and with_nan[0] == 1 and np.isnan(with_nan[1]) and with_nan[2] == 0
    col = det.predict(np.array([[np.sqrt(5.3)], [np.nan], [0.0]]))
    np.testing.assert_array_equal(col, with_nan)
    np.testing.assert_array_equal(det.predict(pd.DataFrame({"a": X})), labels)
    scores = det.anomaly_score([2.0, 0.0])
    assert isinstance(scores, list) and scores == [4.0, 0.0]
    assert det.decision_function([2.0, 0.0]) == scores
    s2 = det.anomaly_score(np.array([[2.0]]))
    assert isinstance(s2[0], np.ndarray) and s2[0].tolist() == [4.0]
    assert pickle.loads(pickle.dumps(det)).predict(X).tolist() == labels.tolist()


def test_rejections_and_degenerate_training():
    msg = "Number of columns in the data should be less than 1."
    with pytest.raises(TypeError, match=msg):
        UnivariateHotteling(0.05).fit(np.ones((3, 2)))
    det = UnivariateHotteling(0.05).fit(TRAIN)
    with pytest.raises(TypeError, match=msg):
        det.anomaly_score(np.ones((3, 2)))
    with np.errstate(divide="ignore", invalid="ignore"):
        const = UnivariateHotteling(0.05).fit(np.ones(4))
        out = const.predict(np.array([2.0, 1.0]))
    assert out[0] == 1 and np.isnan(out[1])
    nan_fit = UnivariateHotteling(0.05).fit(np.array([1.0, np.nan]))
    assert np.isnan(nan_fit.predict(np.array([1.0, 2.0]))).all()
