"""SlidingWindowAnomalyModel: the window geometry, each window's private learner copy, the skipped
and failed windows, the fit-once road and the parameter rules."""
import os

import numpy as np
import pytest
from sklearn.ensemble import IsolationForest

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector import (
    NearestNeighborAnomalyModel)
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
from isolated_calls import raised_in_child
from zentra_ts_libs.deps.drell.anomaly_detection.sliding_detector_wrapper import SlidingWindowAnomalyModel


class MeanLearner:
    """Predicts each row's distance from the training mean; records nothing shared."""

    def __init__(self, fail=False):
        self.fail = fail

    def fit(self, X, y=None):
        if self.fail:
            raise ValueError("cannot fit")
        self.mean_ = X.mean()
        return self

    def predict(self, X):
        return np.abs(X - self.mean_).ravel()

    def get_params(self, deep=True):
        return {"fail": self.fail}

    def set_params(self, **kw):
        for k, v in kw.items():
            setattr(self, k, v)
        return self


def series(rows, seed=0):
    return np.random.default_rng(seed).normal(size=rows)


# A window wider than the table scores nothing: one NaN for each of 0, jump, 2 jump, ... below
# the row count, so that the list never outgrows the table.
@pytest.mark.parametrize("rows, jump, lead, windows", [(200, 1, 137, 63), (138, 1, 137, 1), (137, 1, 137, 0),
                                                       (50, 1, 50, 0), (50, 3, 17, 0), (200, 2, 69, 32)])
def test_window_geometry(rows, jump, lead, windows):
    X = series(rows)
    out = SlidingWindowAnomalyModel(base_learner=MeanLearner(), jump=jump, n_jobs=2).predict(X)
    assert isinstance(out, list) and len(out) == lead + windows
    assert all(np.isnan(v) for v in out[:lead])
    for w, value in enumerate(out[lead:]):
        start = w * jump
        train, test = X[start:start + 100], X[start + 107:start + 137]
        assert value == pytest.approx(np.abs(test - train.mean()).mean())


def test_default_learner_labels_and_decision_values():
    X = np.random.default_rng(1).normal(size=(150, 2))
    model = SlidingWindowAnomalyModel()
    out = model.predict(X)
    assert len(out) == 150 and all(-1 <= v <= 1 for v in out[137:])
    assert model.DataP is X and not hasattr(model.base_learner, "estimators_")  # copies only
    scores = SlidingWindowAnomalyModel(prediction_score=False).predict(X)
    assert all(isinstance(v, float) and -1 < v < 1 for v in scores[137:])
    assert SlidingWindowAnomalyModel().base_learner is not model.base_learner


def test_skipped_and_failed_windows_are_none():
    X = series(200)
    X[110:150] = np.nan  # the training stretch of windows 40.. loses rows; some test stretches are all missing
    out = SlidingWindowAnomalyModel(base_learner=MeanLearner(), min_size=95).predict(X.copy())
    lead = out[:137]
    assert all(np.isnan(v) for v in lead)
    windows = out[137:]
    for start, value in enumerate(windows):
        train = X[start:start + 100]
        test = X[start + 107:start + 137]
        complete = train[~np.isnan(train)]
        if len(complete) < 95 or np.isnan(test).all():
            assert value is None
        else:
            assert value == pytest.approx(np.abs(test[~np.isnan(test)] - complete.mean()).mean())
    assert any(v is None for v in windows) and any(v is not None for v in windows)
    with pytest.warns(RuntimeWarning, match="learner failed on a window, whose entry is None: ValueError: cannot fit"):
        failing = SlidingWindowAnomalyModel(base_learner=MeanLearner(fail=True), n_jobs=1).predict(series(140))
    assert failing[137:] == [None, None, None]


def test_fit_once_applies_copies_of_the_fitted_learner():
    X = series(150)
    learner = IsolationForest(random_state=0)
    with pytest.warns(RuntimeWarning, match="NotFittedError"):
        unfitted = SlidingWindowAnomalyModel(base_learner=learner, fit_once=True, n_jobs=1).predict(X)
    assert unfitted[137:] == [None] * 13
    model = SlidingWindowAnomalyModel(base_learner=learner, fit_once=True)
    assert model.fit(X.reshape(-1, 1)) is model and hasattr(learner, "estimators_")
    out = model.predict(X)
    for k, value in enumerate(out[137:]):
        assert value == pytest.approx(learner.predict(X[k + 107:k + 137].reshape(-1, 1)).mean())


def test_nested_learners_are_copied_per_window():
    """Each window fits its own deep copy: the wrapper's inner detector is never shared."""
    X = np.random.default_rng(2).normal(size=(180, 2))
    inner = NearestNeighborAnomalyModel(n_neighbors=3)
    model = SlidingWindowAnomalyModel(base_learner=GeneralizedAnomalyModel(
        base_learner=inner, predict_function="anomaly_score", score_sign=1), prediction_score=False, n_jobs=4)
    out = model.predict(X)
    assert not hasattr(inner, "train_score_")
    for k in (0, 20, 42):
        det = NearestNeighborAnomalyModel(n_neighbors=3).fit(X[k:k + 100])
        assert out[137 + k] == pytest.approx(det.anomaly_score(X[k + 107:k + 137]).mean())


def test_parameters_and_errors():
    model = SlidingWindowAnomalyModel(n_jobs=-1)
    assert model.n_jobs == os.cpu_count() and model.get_params()["n_jobs"] == os.cpu_count()
    assert SlidingWindowAnomalyModel(n_jobs=3).n_jobs == 3
    with pytest.raises(TypeError):
        SlidingWindowAnomalyModel(n_jobs="many")
    assert model.set_params(train_window_size=5, base_learner__n_estimators=7, base_learner="x") is model
    assert model.train_window_size == 100 and model.base_learner.n_estimators == 7
    with pytest.raises(RuntimeError, match="^You must have model for training!$"):
        SlidingWindowAnomalyModel(base_learner=None).fit(series(10))
    with pytest.raises(RuntimeError, match="^You must have provided base learner for prediction!$"):
        SlidingWindowAnomalyModel(base_learner=None).predict(series(10))
    with pytest.raises(Exception, match="^Base learner does not have predict method$"):
        SlidingWindowAnomalyModel(base_learner=object()).predict(series(10))
    with pytest.raises(Exception, match="^Base learner does not have required function for anomaly score$"):
        SlidingWindowAnomalyModel(base_learner=MeanLearner(), prediction_score=False).predict(series(10))
    with pytest.raises(ValueError, match="jump"):
        SlidingWindowAnomalyModel(jump=0).predict(series(10))
    model = SlidingWindowAnomalyModel(base_learner=MeanLearner())
    model.DataP = np.float64(3.0)
    with pytest.raises(Exception, match="^Error with number of column of Data$"):
        model.train_and_get_anomaly_score(0)


# Window sizes far beyond the table once sized the list of leading NaN entries (10**10 of them
# for 20 rows), and negative ones the list of window starts: run in a child with a memory limit.
@pytest.mark.parametrize("params, outcome", [
    ("buffer_window_size=10**10", None),
    ("train_window_size=2**62, buffer_window_size=2**62, test_window_size=2**62", None),
    ("train_window_size=10**10, jump=10**12", None),
    ("buffer_window_size=-10**10",
     ("ValueError", "buffer_window_size must not be negative, got -10000000000")),
    ("train_window_size=-1", ("ValueError", "train_window_size must not be negative, got -1")),
])
def test_window_sizes_beyond_the_table(params, outcome):
    code = ("import numpy as np\n"
            "from zentra_ts_libs.deps.drell.anomaly_detection.sliding_detector_wrapper import "
            "SlidingWindowAnomalyModel\n"
            "X = np.random.default_rng(0).normal(size=(50, 3))\n"
            f"model = SlidingWindowAnomalyModel({params}, n_jobs=1).fit(X)\n"
            "out = model.predict(X[:20])\n"
            "jump = model.jump\n"
            "assert len(out) == len(range(0, 20, jump)) and all(np.isnan(v) for v in out), out[:5]\n"
            "assert model.train_and_get_anomaly_score(0) is None\n")
    assert raised_in_child(code) == outcome


@pytest.mark.parametrize("params, call", [
    (dict(fit_once=np.array([np.nan, 1.0])), "fit"),
    (dict(prediction_score=np.array([True, False])), "predict"),
    (dict(prediction_score=np.array([True, False])), "train_and_get_anomaly_score"),
    (dict(fit_once=np.ones(2)), "train_and_get_anomaly_score"),
    (dict(n_jobs=np.array([-1, 2])), None),
])
def test_ambiguous_truth_values_raise_numpy_error(params, call):
    X = series(160)
    with pytest.raises(ValueError, match="truth value of an array with more than one element is ambiguous"):
        model = SlidingWindowAnomalyModel(base_learner=MeanLearner(), **{"n_jobs": 1, **params})
        model.DataP = X
        if call == "train_and_get_anomaly_score":
            model.train_and_get_anomaly_score(0)
        elif call is not None:
            getattr(model, call)(X)
