"""GeneralizedAnomalyModel: call forms chosen from the positional parameter names (over our own
detectors and scikit-learn's), complete-row scoring, parameter forwarding, the Gaussian
log-likelihood, labelled evaluation and the window road's final step."""
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.covariance import EmpiricalCovariance
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_extension import (
    ExtendedLocalOutlierFactor)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.negative_sampling_detector import NSA
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector import (
    NearestNeighborAnomalyModel)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.score_ensembler import AnomalyEnsembler
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel


@pytest.fixture(scope="module")
def table():
    return np.random.default_rng(5).normal(size=(50, 3))


class Recorder:
    """A learner whose methods record what they receive."""

    def __init__(self, scoring):
        self.calls = []
        self.scoring = scoring

    def fit_xy(self, X, y):
        self.calls.append(("fit", X, y))

    def fit_x(self, X, *, weight=None):
        self.calls.append(("fit", X))

    def fit_none(self, data, *, X=None, y=None):  # keyword-only names do not count
        self.calls.append(("fit", data))

    def score_xy(self, X, y):
        self.calls.append(("score", X, y))
        return X.sum(axis=1)

    def score_obs(self, observations):
        self.calls.append(("score", observations))
        return np.column_stack([observations[:, 0], -observations[:, 0]])

    def set_params(self, **kw):
        self.calls.append(("set_params", kw))
        return self


@pytest.mark.parametrize("fit_function, expected", [("fit_xy", 3), ("fit_x", 2)])
def test_fit_call_forms(table, fit_function, expected):
    rec = Recorder(None)
    y = np.arange(50)
    model = GeneralizedAnomalyModel(base_learner=rec, fit_function=fit_function)
    assert model.fit(table, y) is model
    assert len(rec.calls[0]) == expected and rec.calls[0][1] is table
    if expected == 3:
        assert rec.calls[0][2] is y
        model.fit(table)
        assert rec.calls[1][2] is None
    np.testing.assert_array_equal(model.location_, table.mean(axis=0))


def test_fit_errors(table):
    with pytest.raises(Exception, match="^Fit error: check the method name of fit$"):
        GeneralizedAnomalyModel(base_learner=Recorder(None), fit_function="fit_none").fit(table)
    with pytest.raises(AttributeError):
        GeneralizedAnomalyModel(base_learner=Recorder(None), fit_function="nope").fit(table)
    with pytest.raises(RuntimeError, match="^You must have model for training!$"):
        GeneralizedAnomalyModel(base_learner=None).fit(table)
    with pytest.raises(RuntimeError, match="^You must have trained base learner for prediction!$"):
        GeneralizedAnomalyModel(base_learner=None).predict(table)


def test_complete_rows_are_scored_in_order_and_the_others_are_nan(table):
    rec = Recorder(None)
    X = table[:6].copy()
    X[2, 1] = np.nan
    y = np.arange(6.0)
    model = GeneralizedAnomalyModel(base_learner=rec, fit_function="fit_x", predict_function="score_xy", score_sign=-1)
    frame = pd.DataFrame(X, index=pd.date_range("2020-01-01", periods=6))
    for data in (X, frame):
        out = model.anomaly_score(data, y)
        keep = [0, 1, 3, 4, 5]
        np.testing.assert_allclose(out[keep], -X[keep].sum(axis=1))
        assert np.isnan(out[2]) and out.dtype == np.float64
        # the target of the complete rows only, so rows and labels stay aligned
        np.testing.assert_array_equal(rec.calls[-1][2], y[keep])
    model.anomaly_score(table[:4], y[:4])
    assert rec.calls[-1][2] is y[:4] or np.array_equal(rec.calls[-1][2], y[:4])
    model.predict_function = "score_obs"  # first column of a two-column result
    np.testing.assert_allclose(model.decision_function(X)[[0, 1]], -X[[0, 1], 0])
    assert model.predict(X).shape == (6, 1)
    calls = len(rec.calls)
    assert np.isnan(model.anomaly_score(np.full((3, 2), np.nan))).all() and len(rec.calls) == calls
    assert model.anomaly_score(np.empty((0, 3))).shape == (0,)


def test_a_missing_scoring_method_is_an_error_not_missing_scores(table):
    model = GeneralizedAnomalyModel(base_learner=Recorder(None), fit_function="fit_x", predict_function="nope")
    with pytest.raises(AttributeError, match="no method 'nope'"):
        model.anomaly_score(table)
    model.predict_function = "fit_none"
    with pytest.raises(TypeError, match="no positional parameter named X or observations"):
        model.anomaly_score(table)


@pytest.mark.parametrize("learner, method, sign", [
    (NearestNeighborAnomalyModel(), "anomaly_score", 1),
    (NearestNeighborAnomalyModel(n_neighbors=1), "decision_function", 1),
    (NSA(scale=True, sample_ratio=0.4, sample_delta=0.05), "anomaly_score", 1),
    (AnomalyEnsembler(random_state=42), "anomaly_score", 1),
    (AnomalyEnsembler(random_state=42, predict_only=True), "anomaly_score", 1),
    (ExtendedLocalOutlierFactor(n_neighbors=20, algorithm="auto", leaf_size=30, metric="minkowski", p=2),
     "fit_predict_score", -1),
    (IsolationForest(random_state=0), "decision_function", -1),
])
def test_our_detectors_through_the_wrapper(table, learner, method, sign):
    """Each catalogue entry as constructed there: signatures introspect like Python code."""
    assert "X" in inspect.signature(getattr(learner, method)).parameters
    model = GeneralizedAnomalyModel(base_learner=clone(learner), predict_function=method, score_sign=sign).fit(table)
    X = table.copy()
    X[4, 0] = np.nan
    out = model.anomaly_score(X)
    assert out.shape == (50,) and np.isnan(out[4]) and np.isfinite(np.delete(out, 4)).all()
    raw = np.asarray(getattr(model.base_learner, method)(np.delete(X, 4, axis=0)))
    raw = raw[:, 0] if raw.ndim > 1 else raw
    if method != "fit_predict_score":  # that one refits on the rows it is given
        np.testing.assert_allclose(np.delete(out, 4), sign * raw)


def test_window_road_final_step(table):
    windows = np.lib.stride_tricks.sliding_window_view(table[:, 0], 5)  # flattened look-back windows
    model = GeneralizedAnomalyModel(base_learner=NearestNeighborAnomalyModel(), predict_function="anomaly_score",
                                    score_sign=1).fit(windows)
    assert model.get_training_error() is model.base_learner.train_score_
    new = windows.copy()
    new[3, 2] = np.nan
    out = model.anomaly_score(new)
    assert np.isnan(out[3]) and np.isfinite(np.delete(out, 3)).all()
    assert GeneralizedAnomalyModel(base_learner=IsolationForest()).fit(table).get_training_error() is None


def test_default_learner_is_fresh_and_scores_negated_labels(table):
    a, b = GeneralizedAnomalyModel(), GeneralizedAnomalyModel()
    assert isinstance(a.base_learner, IsolationForest) and a.base_learner is not b.base_learner
    a.fit(table)
    assert not hasattr(b.base_learner, "estimators_")
    np.testing.assert_array_equal(a.anomaly_score(table), -a.base_learner.predict(table))


NO_NAMES = "X does not have valid feature names"


# The wrapper scores the complete rows as a plain array: scikit-learn's warning for rows without
# the feature names of the fit is noise when those rows are the very frame the learner was fitted
# on; it stays when the caller's own rows lack the names (an array, other columns).
@pytest.mark.parametrize("fit_on, score_on, warns", [
    (["a", "b", "c"], ["a", "b", "c"], False),
    (["a", "b", "c"], None, True),
    (["a", "b", "c"], ["c", "b", "a"], True),
    (None, ["a", "b", "c"], False),
])
@pytest.mark.parametrize("learner", [IsolationForest(random_state=0), LocalOutlierFactor(novelty=True)],
                         ids=["forest", "lof"])
def test_feature_names_warning_only_for_the_callers_rows(table, fit_on, score_on, warns, learner):
    def rows(columns):
        return table if columns is None else pd.DataFrame(table, columns=columns)

    model = GeneralizedAnomalyModel(base_learner=clone(learner), predict_function="decision_function").fit(rows(fit_on))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scores = model.anomaly_score(rows(score_on))
        # the filter lasts for the learner's call only
        assert not any(f[1] is not None and NO_NAMES in f[1].pattern for f in warnings.filters)
    assert any(NO_NAMES in str(w.message) for w in caught) == warns
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        np.testing.assert_array_equal(scores, -model.base_learner.decision_function(table))


def test_set_params_forwards_base_learner_keys_only():
    model = GeneralizedAnomalyModel(base_learner=IsolationForest())
    assert model.set_params(base_learner__n_estimators=50, score_sign=1) is model
    assert model.base_learner.n_estimators == 50 and model.score_sign == -1
    rec = Recorder(None)
    GeneralizedAnomalyModel(base_learner=rec).set_params(fit_function="x", a__base_learner__depth__base_learner__z=1)
    assert rec.calls == [("set_params", {"depth__": 1})]


def test_gaussian_log_likelihood(table):
    model = GeneralizedAnomalyModel(base_learner=EmpiricalCovariance(), predict_function="drell_log_liklihood").fit(table)
    cov, prec = model.base_learner.covariance_, model.base_learner.precision_
    mean_row = model.location_.reshape(1, -1)
    peak = -0.5 * (np.log(np.linalg.det(cov)) + 3 * np.log(2 * np.pi))
    assert model.drell_log_liklihood(mean_row)[0] == pytest.approx(peak)
    diff = table - model.location_
    expected = -0.5 * (np.log(np.linalg.det(cov)) + 3 * np.log(2 * np.pi) + np.einsum("ij,jk,ik->i", diff, prec, diff))
    np.testing.assert_allclose(model.anomaly_score(table), -expected)
    assert model.anomaly_score(np.vstack([mean_row, table])).argmin() == 0
    gappy = table.copy()
    gappy[0, 1] = np.nan
    frame_model = GeneralizedAnomalyModel(base_learner=Recorder(None), fit_function="fit_x").fit(pd.DataFrame(gappy))
    assert isinstance(frame_model.location_, pd.Series) and np.isnan(frame_model.location_.iloc[1])
    model.location_ = frame_model.location_.to_numpy()  # a missing training mean: every likelihood is missing
    assert np.isnan(model.drell_log_liklihood(table)).all()
    with pytest.raises(AttributeError, match="^Either covariance or precision is not present in base_learner. {34}Try "
                                             "some other base_learner.$"):
        GeneralizedAnomalyModel(base_learner=IsolationForest()).drell_log_liklihood(table)


def test_labelled_evaluation(table):
    model = GeneralizedAnomalyModel(base_learner=NearestNeighborAnomalyModel(), predict_function="anomaly_score",
                                    score_sign=1).fit(table)
    X = np.vstack([table[:20], table[:5] + 6.0])
    labels = np.r_[np.zeros(20), np.ones(5)]
    with pytest.raises(Exception, match="^You need to call set_scoring to initialize anomaly scorer.$"):
        model.score(X, labels)
    assert model.best_score is None and model.best_thresholds is None
    assert model.set_scoring() is None
    assert model.score(X, labels) == pytest.approx(1.0) and model.get_best_score() == model.best_score
    assert len(model.best_thresholds) == 1
    model.set_scoring(scoring_metric="roc_auc")
    with pytest.raises(Exception, match="^Not Applicable for roc_auc.$"):
        model.score(X, labels)
    assert model.best_score == pytest.approx(1.0) and model.best_thresholds is None
