"""The constant-rule anomaly detector."""
import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone

from zentra_ts_libs.deps.drell.time_series.models.constant_rule_detector import ZeroRAnomalyDetector


def test_class_form():
    assert ZeroRAnomalyDetector.__bases__ == (BaseEstimator,)
    params = inspect.signature(ZeroRAnomalyDetector).parameters
    assert list(params) == ["feature_columns", "target_columns"]
    assert all(p.default is inspect.Parameter.empty for p in params.values())


def test_labels_above_twice_the_training_deviation():
    est = ZeroRAnomalyDetector([0], [0]).fit(np.array([[1.0], [3.0]]))
    np.testing.assert_array_equal(est.std_, [1.0])
    x = np.array([[1.5], [2.0], [2.5], [-10.0], [np.nan], [-1.0]])
    kept = x.copy()
    out = est.predict(x)
    np.testing.assert_array_equal(out.ravel(), [1.0, 1.0, -1.0, 1.0, 1.0, 1.0])
    # the caller's table keeps its values
    np.testing.assert_array_equal(x, kept)


def test_each_target_column_uses_its_own_deviation_and_type():
    x = np.array([[0, 5, 100], [4, 5, 7], [8, 5, 9]])
    est = ZeroRAnomalyDetector([0], [2, 1]).fit(x)
    np.testing.assert_allclose(est.std_, [np.std(x[:, 2]), 0.0])
    out = est.predict(x)
    assert out.dtype == x.dtype
    np.testing.assert_array_equal(out[:, 0], x[:, 0])  # not a target: unchanged
    np.testing.assert_array_equal(out[:, 2], np.where(x[:, 2] > 2 * np.std(x[:, 2]), -1, 1))
    np.testing.assert_array_equal(out[:, 1], [-1, -1, -1])  # constant column: every positive value


def test_nan_training_column_labels_everything_normal():
    train = np.array([[1.0], [np.nan]])
    assert (ZeroRAnomalyDetector([0], [0]).fit(train).predict(np.array([[1e9], [-1e9]])) == 1).all()


def test_errors_clone_and_pickle():
    est = ZeroRAnomalyDetector([0], [0])
    with pytest.raises(AttributeError):
        est.predict(np.zeros((2, 1)))
    with pytest.raises(IndexError):
        ZeroRAnomalyDetector([0], [3]).fit(np.zeros((2, 2)))
    est.fit(np.array([[1.0], [3.0]]))
    x = np.array([[2.5], [0.0]])
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(est)).predict(x), est.predict(x))
    assert not hasattr(clone(est), "std_")
