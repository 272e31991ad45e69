"""DeepAD: the element-wise minimum over PredAD members, scored and labelled as a PredAD."""
import inspect
import logging
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone, is_classifier, is_regressor
from sklearn.linear_model import LinearRegression
from sklearn.utils._tags import _safe_tags

from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series import pipeline as package
from zentra_ts_libs.deps.drell.time_series.pipeline import _deep_detect
from zentra_ts_libs.deps.drell.time_series.pipeline._deep_detect import DeepAD
from zentra_ts_libs.deps.drell.time_series.pipeline._pred_detect import PredAD


def series(rows=40, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows, dtype=float)
    return np.column_stack([np.sin(t / 4) + 0.1 * rng.normal(size=rows), np.cos(t / 6)])


def member(lookback=3, pred_win=1, store=True, n_steps=2):
    steps = [("flatten", Flatten()), ("lr", LinearRegression())][2 - n_steps:] if n_steps <= 2 else [
        ("flatten", Flatten()), ("scale", Flatten()), ("lr", LinearRegression())]
    return PredAD(steps, feature_columns=[0, 1], target_columns=[0], lookback_win=lookback, pred_win=pred_win,
                  time_column=None, store_lookback_history=store)


class Fixed(BaseEstimator):
    """A member with given residual tables."""

    def __init__(self, table=None, new=None):
        self.table = table
        self.new = new

    def fit(self, X, y=None):
        self.training_error_ = np.asarray(self.table, dtype=float)
        return self

    def prediction_error(self, X, append_training_error=False):
        new = np.asarray(self.new, dtype=float)
        return np.concatenate([self.training_error_, new]) if append_training_error else new


def test_parameters_construction_and_import_paths():
    est = DeepAD([member()])
    assert est.get_params(deep=False) == {"steps": est.steps, "distance_metric": "min", "observation_window": 10,
                                          "scoring_method": "Chi-Square", "scoring_threshold": 10}
    assert est.scoring_noise_adjustment is None
    for absent in ("lookback_win", "pred_win", "target_columns", "EPSILON", "reverse_windowing", "id_column"):
        assert not hasattr(est, absent)
    positional = DeepAD([member()], "min", 5, "std_label", 2)
    assert (positional.observation_window, positional.scoring_method, positional.scoring_threshold) == (5, "std_label", 2)
    assert list(inspect.signature(DeepAD.__init__).parameters) == [
        "self", "steps", "distance_metric", "observation_window", "scoring_method", "scoring_threshold"]
    assert package.DeepAD is DeepAD and _deep_detect.PredAD is PredAD and issubclass(DeepAD, PredAD)
    assert isinstance(_deep_detect.LOGGER, logging.Logger) and _deep_detect.LOGGER.name == _deep_detect.__name__


@pytest.mark.parametrize("n_steps", [1, 2, 3])
def test_plain_get_and_set_params_whatever_the_member_steps(n_steps):
    est = DeepAD([member(n_steps=n_steps), member(6, n_steps=n_steps)])
    assert sorted(est.get_params(deep=True)) == sorted(est.get_params(deep=False))
    replacement = [member(n_steps=n_steps)]
    assert est.set_params(steps=replacement, scoring_threshold=3) is est
    assert est.steps is replacement and est.scoring_threshold == 3
    with pytest.raises(ValueError, match="Invalid parameter"):
        est.set_params(lookback_win=3)
    twin = clone(est)
    assert twin.steps[0] is not est.steps[0] and twin.scoring_threshold == 3
    assert _safe_tags(est, key="pairwise") is False  # the cross-validation helpers read the tags
    assert not is_classifier(est) and not is_regressor(est)
    assert repr(est).startswith("DeepAD(")


def test_training_error_is_the_nan_ignoring_minimum():
    est = DeepAD([Fixed([[np.nan], [4.0], [1.0]]), Fixed([[np.nan], [np.nan], [3.0]])])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no "All-NaN slice encountered"
        est.fit(np.zeros((3, 2)))
    np.testing.assert_array_equal(est.training_error_, [[np.nan], [4.0], [1.0]])
    assert est._aggregate_residuals([np.array([[2.0, 1e-10]]), np.array([[1.0, 5.0]])]).tolist() == [[1.0, 1e-10]]


def test_members_with_lookbacks_3_and_6_on_20_rows():
    X = series(28)
    steps = [member(3), member(6)]
    est = DeepAD(steps).fit(X[:20])
    assert est.training_error_.shape == (20, 1)
    assert np.isnan(est.training_error_[:3]).all() and not np.isnan(est.training_error_[3:]).any()
    # the given members stay unfitted; the fitted copies are new objects in their order
    assert not hasattr(steps[0], "training_error_") and not hasattr(steps[1].steps[1][1], "coef_")
    assert [e.lookback_win for e in est.estimators_] == [3, 6]
    assert all(e is not s for e, s in zip(est.estimators_, steps))
    np.testing.assert_array_equal(
        est.training_error_, np.fmin(est.estimators_[0].training_error_, est.estimators_[1].training_error_))
    # errors of new rows after the members are fitted
    assert est.prediction_error(X[20:]).shape == (8, 1)
    appended = est.prediction_error(X[20:], append_training_error=True)
    assert appended.shape == (28, 1)
    np.testing.assert_array_equal(appended[:20], est.training_error_)
    np.testing.assert_array_equal(
        appended[20:], np.minimum(*(e.prediction_error(X[20:]) for e in est.estimators_)))


def test_unknown_metric_fails_after_the_members_are_fitted():
    est = DeepAD([member()], distance_metric="max")
    with pytest.raises(Exception, match=r"^Allowed distance metrics in DeepAD are \['min'\]$"):
        est.fit(series())
    assert len(est.estimators_) == 1 and hasattr(est.estimators_[0], "training_error_")
    assert not hasattr(est, "training_error_")


@pytest.mark.parametrize("steps", [[member(pred_win=1), member(pred_win=2)], []], ids=["shapes", "empty"])
def test_members_that_cannot_be_combined_fail(steps):
    with pytest.raises(ValueError):
        DeepAD(steps).fit(series())


def test_scores_and_labels_run_on_the_combined_residuals_without_warnings():
    X = series(60)
    est = DeepAD([member(3), member(5)], scoring_method="Chi-Square", scoring_threshold=10).fit(X[:50])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = est.anomaly_score(X=X[50:], prediction_type="sliding", return_threshold=True)
        scores, thresholds = result
        assert scores.shape == (10, 1) and thresholds.shape == (10, 1)
        labels = est.predict(X[50:], prediction_type="sliding")
        assert set(np.unique(labels)) <= {-1.0, 1.0}
        est.set_anomaly_scoring_params(10, "std_label", 2)
        assert [m.scoring_method for m in est.estimators_] == ["Chi-Square", "Chi-Square"]
        labels = est.predict(X[50:], prediction_type="sliding")
        assert labels.shape == (10, 1)
        expected = np.ones((10, 1))
        ref = est.prediction_error(X[50:], append_training_error=True)
        for i in range(10):
            v = ref[:51 + i]
            v = v[~np.isnan(v)]
            if v.mean() + 2 * v.std() < ref[50 + i, 0]:
                expected[i] = -1
        np.testing.assert_array_equal(labels, expected)


def test_fitted_and_unfitted_pickle_round_trips():
    X = series(60)
    unfitted = DeepAD([member(3), member(4)], scoring_method="contamination_label", scoring_threshold=0.1)
    est = pickle.loads(pickle.dumps(unfitted)).fit(X[:50])
    twin = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(twin.predict(X[50:], prediction_type="sliding"),
                                  est.predict(X[50:], prediction_type="sliding"))
    np.testing.assert_array_equal(twin.training_error_, est.training_error_)


def test_the_steps_only_methods_of_the_forecaster_run_on_a_deep_ad():
    # a DeepAD holds `steps` and none of the window parameters: the forecaster methods that
    # read only the steps still run on it
    d = DeepAD([member(), member(lookback=4)])
    y = np.arange(6.0).reshape(3, 2)
    assert d._inverse_data_transformation(y) is y
    assert not hasattr(d, "target_columns") and not hasattr(d, "lookback_win")
