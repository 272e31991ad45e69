"""ExtendedWindowAD: refits on the training rows plus the new rows and returns the new rows' training error."""
import numpy as np
import pytest
from sklearn.base import BaseEstimator

from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series.pipeline import WindowAD
from zentra_ts_libs.deps.drell.time_series.utils.extended_window_detect import ExtendedWindowAD


class MeanDetector(BaseEstimator):
    def fit(self, X, y=None):
        self.rows_ = len(X)
        return self

    def anomaly_score(self, X):
        return np.asarray(X, dtype=float).mean(axis=1)


class Neither(BaseEstimator):
    def fit(self, X, y=None):
        return self


def model(**kw):
    return ExtendedWindowAD([("flatten", Flatten()), ("det", MeanDetector())], feature_columns=[0],
                            target_columns=[0], lookback_win=4, **kw)


def series(rows, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, 1))


def test_fit_only_prepares_and_keeps_the_table():
    X = series(100)
    est = model()
    assert est.fit(X) is est and est.trainX_ is X
    assert not hasattr(est, "training_error_")
    assert est.steps[0][1].lookback_win == 4 and issubclass(ExtendedWindowAD, WindowAD)


def test_scores_of_new_rows_come_from_a_fit_on_all_rows():
    X, new = series(100), series(20, 1)
    est = model().fit(X)
    out = est.anomaly_score(new)
    full = WindowAD([("flatten", Flatten()), ("det", MeanDetector())], lookback_win=4, feature_columns=[0], target_columns=[0]).fit(np.vstack([X, new]))
    np.testing.assert_array_equal(out, full.training_error_[100:])
    assert out.shape == (20, 1) and est.steps[-1][1].rows_ == 117
    assert est.training_error_.shape == (100, 1) and est.train_shape_ == (120, 1)
    np.testing.assert_array_equal(est.anomaly_score(new, prediction_type="batch"), out)
    assert est.trainX_ is X


def test_no_new_rows_and_errors():
    est = model().fit(series(30))
    out = est.anomaly_score(np.empty((0, 1)))
    assert out.shape == (0, 1) and est.training_error_.shape == (30, 1)
    with pytest.raises(ValueError):
        est.anomaly_score(np.zeros((3, 2)))
    with pytest.raises(Exception, match="The Estimator does not have decision_function"):
        ExtendedWindowAD([("det", Neither())], lookback_win=1).fit(series(5))
    with pytest.raises(AttributeError):
        model().anomaly_score(series(3))


def test_labels_through_the_label_methods_only():
    X = series(60)
    new = np.vstack([series(9, 2), [[20.0]]])
    est = model(scoring_method="std_oneshot_label", scoring_threshold=3.0).fit(X)
    labels = est.predict(new, prediction_type="batch")
    assert labels.shape == (10, 1) and labels[-1, 0] == -1
    est.set_anomaly_scoring_params("Chi-Square", 10)
    with pytest.raises(TypeError):
        est.predict(new, prediction_type="batch")
