"""WindowAD: construction, fitting, look-back rows, scores by prediction type, labels and thresholds."""
import copy
import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.pipeline import Pipeline

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector import (
    NearestNeighborAnomalyModel)
from zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper import GeneralizedAnomalyModel
from zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline import AnomalyPipeline
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series import pipeline as package
from zentra_ts_libs.deps.drell.time_series.pipeline import _window_detect
from zentra_ts_libs.deps.drell.time_series.pipeline._window_detect import WindowAD

PARAMS = {"feature_columns": None, "target_columns": None, "lookback_win": None, "pred_win": 0,
          "time_column": None, "store_lookback_history": True, "distance_metric": "mse",
          "observation_window": 10, "scoring_method": "iid", "scoring_threshold": 10,
          "scoring_noise_adjustment": None, "reverse_windowing": False, "aggregate_ad_score": False,
          "aggregate_ad_labels": False, "remove_past_ad_score": True}


class MeanDetector(BaseEstimator):
    """Scores a window by the mean of its values; predict labels scores above `cut` -1."""

    def __init__(self, cut=5.0):
        self.cut = cut

    def fit(self, X, y=None):
        self.fit_y_ = y
        return self

    def anomaly_score(self, X):
        return np.asarray(X, dtype=float).mean(axis=1)

    def predict(self, X):
        return np.where(self.anomaly_score(X) > self.cut, -1, 1)


class DecisionOnly(BaseEstimator):
    anomaly_score = None

    def fit(self, X, y=None):
        return self

    def decision_function(self, X):
        return -np.asarray(X, dtype=float).sum(axis=1)


class Both(MeanDetector):
    def decision_function(self, X):
        raise AssertionError("anomaly_score must win")


class Neither(BaseEstimator):
    def fit(self, X, y=None):
        return self


class Recording(BaseEstimator, TransformerMixin):
    """A transformer that declares lookback_win and records its calls."""

    def __init__(self, lookback_win=None):
        self.lookback_win = lookback_win

    def fit(self, X, y=None):
        self.fit_y_ = y
        return self

    def transform(self, X, lookback_win=None):
        self.seen_ = lookback_win
        return X


class Silent(BaseEstimator, TransformerMixin):
    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X

    def set_params(self, **params):
        raise AssertionError("a step without shared names receives no set_params")


COLS = dict(feature_columns=[0], target_columns=[0])


def ramp(rows=10):
    return np.arange(rows, dtype=float).reshape(-1, 1)


def model(lookback=3, **kw):
    return WindowAD([("flatten", Flatten()), ("det", MeanDetector())], feature_columns=[0], target_columns=[0],
                    lookback_win=lookback, **kw)


# ------------------------------------------------------------------ construction and protocol

def test_parameters_signature_package_clone_pickle_and_deepcopy():
    est = WindowAD([("det", MeanDetector())])
    params = est.get_params(deep=False)
    assert {k: v for k, v in params.items() if k != "steps"} == PARAMS
    sig = inspect.signature(WindowAD)
    assert "*" in str(sig)
    assert [p.kind for n, p in sig.parameters.items() if n != "steps"] == [inspect.Parameter.KEYWORD_ONLY] * 15
    with pytest.raises(TypeError):
        WindowAD([("det", MeanDetector())], None)
    assert package.WindowAD is WindowAD and issubclass(WindowAD, Pipeline)
    assert est.memory is None and est.verbose is False
    cl = clone(model())
    assert cl.lookback_win == 3 and cl.steps[0][1] is not model().steps[0][1]
    fitted = model().fit(ramp(20))
    for other in (pickle.loads(pickle.dumps(fitted)), copy.deepcopy(fitted)):
        np.testing.assert_array_equal(other.training_error_, fitted.training_error_)
        assert other.anomaly_function.__self__ is other.steps[-1][1]
        np.testing.assert_array_equal(other.anomaly_score(ramp(5), prediction_type="batch"),
                                      fitted.anomaly_score(ramp(5), prediction_type="batch"))


# ------------------------------------------------------------------ binding, parameter push, fit

@pytest.mark.parametrize("detector, bound", [(Both(), "anomaly_score"), (DecisionOnly(), "decision_function")])
def test_the_scoring_method_is_bound_in_order(detector, bound):
    est = WindowAD([("flatten", Flatten()), ("det", detector)], lookback_win=2, **COLS).fit(ramp(6))
    assert est.anomaly_function.__func__ is getattr(type(detector), bound)
    assert est.anomaly_function.__self__ is detector


def test_a_detector_without_scoring_stops_fit_before_any_step_changes():
    flat = Flatten(lookback_win=7)
    est = WindowAD([("flatten", flat), ("det", Neither())], lookback_win=2)
    with pytest.raises(Exception, match="The Estimator does not have decision_function or an anomaly_score function"):
        est.fit(ramp(6))
    assert flat.lookback_win == 7 and not hasattr(est, "train_shape_")


def test_a_missing_lookback_with_stored_history_is_refused_before_the_steps_change():
    flat = Flatten(lookback_win=4)
    est = WindowAD([("flatten", flat), ("det", MeanDetector())])
    with pytest.raises(TypeError, match="lookback_win must be an integer"):
        est.fit(ramp(6))
    assert flat.lookback_win == 4 and not hasattr(est, "train_shape_")


def test_the_shared_names_are_pushed_once_per_step_and_pred_win_zero_into_window_steps():
    flat, rec = Flatten(pred_win=1, feature_columns=[5]), Recording(lookback_win=9)
    est = WindowAD([("s", Silent()), ("rec", rec), ("flatten", flat), ("det", MeanDetector())], pred_win=3)
    est._set_steps_for_fit()
    assert rec.lookback_win is None
    assert flat.pred_win == 0 and flat.feature_columns is None and flat.target_columns is None
    assert flat.lookback_win is None and flat.time_column is None


class PredWinStep(Recording):
    def __init__(self, lookback_win=None, pred_win=4):
        self.lookback_win = lookback_win
        self.pred_win = pred_win


def test_steps_of_other_types_keep_their_pred_win():
    step = PredWinStep()
    WindowAD([("p", step), ("det", MeanDetector())], lookback_win=2, pred_win=3)._set_steps_for_fit()
    assert step.pred_win == 4 and step.lookback_win == 2


def test_fit_pads_the_training_scores_to_one_row_per_training_row():
    X = np.random.default_rng(0).normal(size=(100, 1))
    est = model(lookback=10).fit(X, y=np.ones(100))
    te = est.training_error_
    assert te.shape == (100, 1) and np.isnan(te[:9]).all() and not np.isnan(te[9:]).any()
    windows = np.lib.stride_tricks.sliding_window_view(X[:, 0], 10)
    np.testing.assert_allclose(te[9:, 0], windows.mean(axis=1))
    assert est.steps[-1][1].fit_y_ is None and est.train_shape_ == (100, 1)


class WithTrainingError(MeanDetector):
    def __init__(self, error=None):
        self.error = error

    def get_training_error(self):
        return self.error


def test_get_training_error_is_used_and_none_falls_back_to_the_scoring_method():
    est = WindowAD([("flatten", Flatten()), ("det", WithTrainingError(np.arange(6.0)))], lookback_win=2, **COLS).fit(ramp(6))
    np.testing.assert_array_equal(est.training_error_, np.arange(6.0).reshape(-1, 1))
    est = WindowAD([("flatten", Flatten()), ("det", WithTrainingError(None))], lookback_win=2, **COLS).fit(ramp(6))
    np.testing.assert_array_equal(est.training_error_[1:, 0], np.arange(5) + 0.5)


def test_set_anomaly_scoring_params_changes_only_the_two_settings():
    est = model().fit(ramp(10))
    before, fn = est.training_error_.copy(), est.anomaly_function
    assert est.set_anomaly_scoring_params("Q-Score", 3) is None
    assert (est.scoring_method, est.scoring_threshold) == ("Q-Score", 3)
    np.testing.assert_array_equal(est.training_error_, before)
    assert est.anomaly_function == fn


# ------------------------------------------------------------------ look-back history and transformation

def test_lookback_rows_are_stored_and_joined():
    X = np.arange(200.0).reshape(100, 2)
    est = model(lookback=5).fit(X)
    np.testing.assert_array_equal(est.lookback_data_X_, X[96:])
    new = np.arange(20.0).reshape(10, 2)
    joined = est._add_lookback_history_to_X(new)
    assert joined.shape == (14, 2)
    np.testing.assert_array_equal(joined, np.vstack([X[96:], new]))
    est._store_lookback_history_X(X[:3])
    np.testing.assert_array_equal(est.lookback_data_X_, X[:3])
    one = model(lookback=1).fit(X)
    assert one.lookback_data_X_ is None and one._add_lookback_history_to_X(new) is new


def test_lookback_errors():
    est = model(lookback=5).fit(ramp(10))
    with pytest.raises(Exception, match="X needs to be a numpy array"):
        model(store_lookback_history=False)._add_lookback_history_to_X([[1.0]])
    with pytest.raises(Exception, match="Lookback information is not stored inside model"):
        model(store_lookback_history=False)._add_lookback_history_to_X(ramp(3))
    with pytest.raises(Exception, match="Lookback information is not stored inside model"):
        model(store_lookback_history=False)._store_lookback_history_X(ramp(3))
    assert est.lookback_data_X_.shape == (4, 1)


def test_only_a_transformer_that_declares_lookback_win_receives_the_added_rows():
    rec = Recording()
    est = WindowAD([("rec", rec), ("flatten", Flatten()), ("det", MeanDetector())], lookback_win=5, **COLS).fit(ramp(20))
    est.anomaly_score(ramp(10), prediction_type="sliding")
    assert rec.seen_ == 4
    single = WindowAD([("det", MeanDetector())], lookback_win=1).fit(ramp(4))
    X = ramp(3)
    assert single._forward_fit_data_transformation(X) is X
    out = single._forward_data_transformation(X, False, 0)
    assert out is not X and np.array_equal(out, X)


# ------------------------------------------------------------------ anomaly scores by prediction type

def test_unknown_prediction_types_are_refused_first():
    est = model().fit(ramp(10))
    for kind in ("Batch", None):
        with pytest.raises(Exception, match="Not supported..."):
            est.anomaly_score(None, prediction_type=kind)


def test_iid_scores_are_row_aligned_and_the_threshold_equals_the_scores():
    est = model().fit(ramp(10))
    s = est.anomaly_score(ramp(10), prediction_type="batch")
    assert s.shape == (10, 1) and np.isnan(s[:2]).all() and s[-1, 0] == 8.0
    a, b = est.anomaly_score(ramp(10), return_threshold=True, prediction_type="training")
    np.testing.assert_array_equal(a, s)
    np.testing.assert_array_equal(b, s)
    assert est.anomaly_score(ramp(10)).shape == (1,)
    assert est.anomaly_score(ramp(10), prediction_type="sliding").shape == (10,)
    assert model(store_lookback_history=False).fit(ramp(10)).anomaly_score(
        ramp(10), prediction_type="sliding").shape == (8,)


def test_post_processed_scores_with_no_table():
    est = model(scoring_method="Chi-Square").fit(ramp(30) % 7)
    s, t = est.anomaly_score(None, return_threshold=True, prediction_type="batch")
    assert s.shape == (30, 1) and t.shape == (30, 1)
    recent = est.anomaly_score(None, prediction_type="recent")
    te = est.training_error_
    expected = _window_detect.chi_square_score(np.vstack([te, te]), 10, 10)[0][-1:]
    np.testing.assert_array_equal(recent, expected)


def test_contextual_segments_are_spread_with_both_ends_and_the_later_one_wins(monkeypatch):
    monkeypatch.setattr(_window_detect, "contextual_score",
                        lambda e, scoring_threshold, observation_window: [(2, 4, 0.7), (4, 5, 0.9)])
    est = WindowAD([("det", MeanDetector())], lookback_win=1, scoring_method="Contextual-Anomaly").fit(ramp(6))
    np.testing.assert_array_equal(est.anomaly_score(ramp(6), prediction_type="batch").ravel(),
                                  [0, 0, 0.7, 0.7, 0.9, 0.9])
    s, t = est.anomaly_score(ramp(6), return_threshold=True, prediction_type="recent")
    assert s.shape == (1,) and t.shape == (6,) and not t.any()
    np.testing.assert_array_equal(est.predict(ramp(6), prediction_type="batch").ravel(), [1, 1, -1, -1, -1, -1])
    assert est._predict_empty_test(None, "recent", -1).shape == (6, 1)


def fixed_scores(monkeypatch, scores, thresholds):
    monkeypatch.setattr(_window_detect, "window_score", lambda e, w, t: (np.asarray(scores, float).copy(),
                                                                        np.asarray(thresholds, float)))


@pytest.mark.parametrize("scores, thresholds, labels", [
    ([[1.0], [3.0], [2.0]], [[2.0], [2.0], [2.0]], [1, -1, 1]),
    ([[2.0], [2.0], [6.0]], [[5.0], [1.0], [5.0]], [1, -1, -1]),
    ([[np.nan], [-1.0], [4.0]], [[0.0], [-1.0], [np.nan]], [1, 1, 1]),
])
def test_prediction_routes_label_strictly_above_the_threshold(monkeypatch, scores, thresholds, labels):
    est = WindowAD([("det", MeanDetector())], lookback_win=1, scoring_method="Sliding-Window").fit(ramp(3))
    fixed_scores(monkeypatch, scores, thresholds)
    np.testing.assert_array_equal(est.predict(None, prediction_type="batch").ravel(), labels)
    np.testing.assert_array_equal(est.predict(ramp(3), prediction_type="sliding").ravel(), labels)


def test_sliding_flattens_a_column_only_against_a_flat_threshold(monkeypatch):
    est = WindowAD([("det", MeanDetector())], lookback_win=1, scoring_method="Sliding-Window").fit(ramp(3))
    fixed_scores(monkeypatch, [[1.0], [3.0], [2.0]], [2.0, 2.0, 2.0])
    assert est.predict(ramp(3), prediction_type="sliding").shape == (3,)
    fixed_scores(monkeypatch, [[1.0], [3.0], [2.0]], [[2.0], [2.0], [2.0]])
    assert est.predict(ramp(3), prediction_type="sliding").shape == (3, 1)


def test_iid_routes_use_the_detectors_own_predictions():
    est = model(lookback=4).fit(ramp(20))
    X = ramp(10) + 20
    assert est.predict(X, prediction_type="sliding").shape == (10,)
    assert model(lookback=4, store_lookback_history=False).fit(ramp(20)).predict(
        X, prediction_type="sliding").shape == (7,)
    batch = est.predict(ramp(10), prediction_type="batch")
    assert batch.shape == (10, 1) and np.isnan(batch[:3]).all()
    np.testing.assert_array_equal(batch[3:, 0], np.where(np.arange(3, 10) - 1.5 > 5, -1, 1))
    np.testing.assert_array_equal(est.predict(None, prediction_type="recent"), est.training_error_[-1:])
    assert est._predict_batch(ramp(10), prediction_type="recent") is None
    with pytest.raises(Exception, match="Unsupported prediction type"):
        est.predict(ramp(10), prediction_type="later")


def test_scoring_leaves_the_training_error_alone():
    est = model(scoring_method="Q-Score", scoring_threshold=1e-5).fit(ramp(30) % 5)
    before = est.training_error_.copy()
    for kind in ("recent", "sliding", "batch"):
        est.predict(ramp(8), prediction_type=kind)
        est.predict(None, prediction_type=kind)
    np.testing.assert_array_equal(est.training_error_, before)


def test_label_methods_give_no_threshold_from_anomaly_score():
    est = model(scoring_method="std_label").fit(ramp(10))
    with pytest.raises(ValueError, match="label methods compute their thresholds in predict"):
        est.anomaly_score(ramp(5), return_threshold=True, prediction_type="batch")
    with pytest.raises(Exception, match="Wrong option for scoring method"):
        est._post_process_anomaly(ramp(5), False)


# ------------------------------------------------------------------ adjustment and aggregation

def stretch_reference(col, W):
    n = len(col)
    return np.array([np.nanmean(col[k:k + W]) if not np.isnan(col[k:k + W]).all() else np.nan for k in range(n)])


@pytest.mark.parametrize("W, col, expected", [
    (3, [1, 2, 3, 4, 5], [2, 3, 4, 4.5, 5]),
    (3, [np.nan, np.nan, 3, 4], [3, 3.5, 3.5, 4]),
    (3, [np.nan, np.nan, np.nan, 6], [np.nan, 6, 6, 6]),
    (1, [1, np.nan, 3], [1, np.nan, 3]),
    (2, [1, np.nan, 3], [1, 3, 3]),
    (2, [np.nan, np.nan], [np.nan, np.nan]),
])
def test_adjust_and_aggregate_are_forward_stretch_means(W, col, expected):
    est = model(lookback=W)
    scores = np.column_stack([col, np.arange(len(col))]).astype(float)
    np.testing.assert_array_equal(est._adjust_anomaly_score(scores), expected)
    agg = est._aggregate_ad_score(scores)
    assert agg.shape == (len(col), 2)
    np.testing.assert_array_equal(agg[:, 0], expected)
    assert est._adjust_anomaly_score(np.empty((0, 1))).shape == (0,)


def test_stretch_means_match_nanmean_on_a_long_series():
    rng = np.random.default_rng(3)
    col = rng.normal(1e6, 1.0, size=3000)
    col[rng.random(3000) < 0.2] = np.nan
    est = model(lookback=17)
    np.testing.assert_allclose(est._adjust_anomaly_score(col.reshape(-1, 1)), stretch_reference(col, 17),
                               rtol=1e-12)


@pytest.mark.parametrize("W, labels, expected", [
    (3, [1, 1, -1, 1, 1, 1], [1, 1, -1, 1, 1, 1]),
    (4, [1, -1, 1, 1, -1, 1], [1, -1, 1, 1, 1, 1]),
    (2, [1, -1, 1, -1], [1, -1, -1, -1]),
    (1, [1, -1, 1, 1], [1, -1, -1, -1]),
])
def test_label_votes(W, labels, expected):
    out = model(lookback=W)._aggregate_ad_labels(np.array(labels).reshape(-1, 1))
    assert out.shape == (len(labels), 1) and out.dtype.kind == "i"
    np.testing.assert_array_equal(out.ravel(), expected)
    ones = np.ones((4, 1), dtype=int)
    assert model(lookback=W)._aggregate_ad_labels(ones) is ones


# ------------------------------------------------------------------ labels and thresholds

def labelled(train_scores, **kw):
    """A pipeline whose detector scores a row by its value (look-back 1)."""
    est = WindowAD([("det", MeanDetector())], lookback_win=1, **kw)
    return est.fit(np.asarray(train_scores, float).reshape(-1, 1))


def test_a_score_equal_to_the_threshold_is_labelled_and_recent_takes_one_row():
    est = labelled([1, 2, 3], scoring_method="max_oneshot_label", scoring_threshold=1)
    np.testing.assert_array_equal(est.predict(np.array([[3.0]])), [[-1]])
    np.testing.assert_array_equal(est.predict(np.array([[2.0], [3.0], [np.nan]]), prediction_type="batch").ravel(),
                                  [1, -1, 1])
    with pytest.raises(Exception, match="Wrong value"):
        est.predict(np.array([[1.0], [2.0]]))


def test_the_noise_gate():
    X = np.array([[1.0], [5.0]])
    est = labelled([1, 2, 3], scoring_method="max_label", scoring_threshold=0.5, scoring_noise_adjustment=5.0)
    assert (est.predict(X, prediction_type="batch") == 1).all()
    est.scoring_noise_adjustment = 4.9
    np.testing.assert_array_equal(est.predict(X, prediction_type="batch").ravel(), [1, -1])
    est.scoring_noise_adjustment = 0.0
    out = est.predict(np.full((2, 1), np.nan), prediction_type="batch")
    assert out.shape == (2, 1) and (out == 1).all()


def test_one_shot_references_ignore_new_rows_and_global_ones_take_them_in():
    train = np.arange(20.0)
    X = np.array([[17.0], [1e6], [2e6]])
    for name in ("std_oneshot_label", "conformal_anomaly_label"):
        est = labelled(train, scoring_method=name, scoring_threshold=0.9 if "conformal" in name else 1.0)
        expected = est._get_threshold(est.training_error_)
        assert est._get_threshold(np.vstack([est.training_error_, X])) != expected or name == "conformal_anomaly_label"
        np.testing.assert_array_equal(est.predict(X, prediction_type="batch").ravel(),
                                      np.where(X.ravel() >= expected, -1, 1))
    est = labelled(train, scoring_method="otsu_global_label")
    t = AnomalyPipeline()._otsu_threshold(np.concatenate([train, X.ravel()]))
    np.testing.assert_array_equal(est.predict(X, prediction_type="batch").ravel(), np.where(X.ravel() >= t, -1, 1))
    est = labelled(train, scoring_method="std_global_label")
    np.testing.assert_array_equal(est.predict(X, prediction_type="batch").ravel(), [1, 1, -1])


def test_kmean_global_cuts_at_the_smallest_score_of_the_higher_cluster():
    est = labelled([1.0, 1.1, 0.9, 1.2, 9.0, 9.5], scoring_method="kmean_global_label")
    assert est._get_threshold(est.training_error_) == 9.0
    np.testing.assert_array_equal(est.predict(np.array([[1.0], [9.2]]), prediction_type="batch").ravel(), [1, -1])


@pytest.mark.parametrize("name", ["qfunction_label", "qfunction_oneshot_label"])
def test_a_nan_threshold_is_refused_instead_of_labelling_every_row_normal(name):
    est = labelled(np.arange(10.0), scoring_method=name)
    assert np.isnan(est._get_threshold(est.training_error_))
    with pytest.raises(ValueError, match="scoring_method 'qfunction.*scoring_threshold 10"):
        est.predict(np.array([[3.0]]))


def test_contamination_label_with_the_default_setting_stops_with_the_percentile_error():
    est = labelled(np.arange(10.0), scoring_method="contamination_label")
    with pytest.raises(ValueError, match="Percentiles must be in the range"):
        est.predict(np.array([[3.0]]))


def test_unknown_names_and_leading_nan_rows():
    est = WindowAD([("flatten", Flatten()), ("det", MeanDetector())], lookback_win=3, **COLS,
                   scoring_method="whatever_label").fit(np.array([[5.0], [0.0], [1.0], [0.0], [1.0]]))
    assert np.isnan(est.training_error_[:2]).all()
    assert est._get_threshold(est.training_error_) == 2.0
    X = np.array([[3.0], [0.0], [0.0], [7.0], [0.0], [0.0]])
    np.testing.assert_array_equal(est.predict(X, prediction_type="batch").ravel(), [1, 1, 1, -1, -1, -1])


class PerRow(WindowAD):
    """Same thresholds through an override: the labelling calls it per row."""

    def _get_threshold(self, anomaly_scores):
        return WindowAD._get_threshold(self, anomaly_scores)


def per_row_reference(train, new, threshold, remove, W=1, reverse=False):
    """The labelling loop transcribed with numpy."""
    ref = np.concatenate([train, new])
    if reverse:
        ref = stretch_reference(ref, W)
    keep = np.ones(len(ref), bool)
    out = []
    for i, s in enumerate(new):
        cut = len(train) + i + 1
        part = ref[:cut][keep[:cut]] if remove else ref[:cut]
        t = threshold(part[~np.isnan(part)])
        hit = t <= s
        out.append(-1 if hit else 1)
        if hit:
            keep[cut - 1] = False
    return np.array(out)


CASES = [("std_label", 1.5, lambda x: x.mean() + 1.5 * x.std()),
         ("medianabsolutedev_label", 2.0,
          lambda x: np.median(x) + 2.0 * np.median(np.abs(x - np.median(x))) / 0.6745),
         ("max_label", 0.9, lambda x: 0.9 * x.max()),
         ("plain_label", 10, lambda x: x.max())]


def series(seed, rows, ties=False, nan=True):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=rows)
    if ties:
        x = np.round(x, 1)
    if nan:
        x[rng.random(rows) < 0.05] = np.nan
    x[rng.integers(0, rows, 4)] += 6.0
    return x


@pytest.mark.parametrize("name, setting, formula", CASES)
@pytest.mark.parametrize("remove", [True, False])
@pytest.mark.parametrize("ties", [True, False])
def test_expanding_labels_equal_the_per_row_loop(name, setting, formula, remove, ties):
    train, new = series(1, 60, ties), series(2, 80, ties)
    kw = dict(scoring_method=name, scoring_threshold=setting, remove_past_ad_score=remove)
    fast = labelled(train, **kw).predict(new.reshape(-1, 1), prediction_type="batch").ravel()
    slow = PerRow([("det", MeanDetector())], lookback_win=1, **kw).fit(train.reshape(-1, 1))
    np.testing.assert_array_equal(fast, slow.predict(new.reshape(-1, 1), prediction_type="batch").ravel())
    np.testing.assert_array_equal(fast, per_row_reference(train, new, formula, remove))
    assert (fast == -1).any() and (fast == 1).any()


@pytest.mark.parametrize("name, setting", [("otsu_label", 0), ("contamination_label", 0.1),
                                           ("adaptivecontamination_label", 0.1), ("qfunction_label", 0.05),
                                           ("std_label", 1.0)])
@pytest.mark.parametrize("remove, reverse", [(True, False), (False, True), (True, True)])
def test_expanding_kernel_equals_the_override_for_every_family(name, setting, remove, reverse):
    train, new = series(5, 50, ties=True, nan=False), series(6, 60, nan=False)
    X = np.concatenate([train, new]).reshape(-1, 1)
    kw = dict(scoring_method=name, scoring_threshold=setting, remove_past_ad_score=remove,
              reverse_windowing=reverse, lookback_win=3, **COLS)
    fast = WindowAD([("flatten", Flatten()), ("det", MeanDetector())], **kw).fit(X[:50])
    slow = PerRow([("flatten", Flatten()), ("det", MeanDetector())], **kw).fit(X[:50])
    a = fast._predict_anomaly_label(X[50:], "batch")
    np.testing.assert_array_equal(a, slow._predict_anomaly_label(X[50:], "batch"))
    if name == "std_label" and reverse and not remove:
        scores = fast.anomaly_score(X[50:], prediction_type="batch").ravel()
        formula = lambda x: x.mean() + x.std()
        np.testing.assert_array_equal(a.ravel(), per_row_reference(fast.training_error_.ravel(), scores, formula,
                                                                   remove, W=3, reverse=True))


def test_removed_anomalies_leave_the_later_references():
    train = np.zeros(10)
    train[::2] = 1.0
    new = np.array([5.0, 5.0, 5.0, 0.5])
    got = {r: labelled(train, scoring_method="max_label", scoring_threshold=1, remove_past_ad_score=r).predict(
        new.reshape(-1, 1), prediction_type="batch").ravel() for r in (True, False)}
    np.testing.assert_array_equal(got[True], [-1, -1, -1, 1])
    np.testing.assert_array_equal(got[False], [-1, -1, -1, 1])
    got = labelled(train, scoring_method="std_label", scoring_threshold=2, remove_past_ad_score=False).predict(
        np.array([[5.0], [5.0], [5.0], [5.0]]), prediction_type="batch").ravel()
    assert (got[:1] == -1).all() and (got[-1:] == 1).all()


def test_label_smoothing_runs_only_past_a_lookback_of_one():
    est = labelled(np.zeros(5), scoring_method="max_oneshot_label", scoring_threshold=1, aggregate_ad_labels=True)
    np.testing.assert_array_equal(est.predict(np.array([[0.0], [1.0], [0.0]]), prediction_type="batch").ravel(),
                                  [-1, -1, -1])


# ------------------------------------------------------------------ the window road end to end

@pytest.fixture(scope="module")
def spiked():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(260, 1))
    X[249, 0] += 8.0
    return X


def road(**kw):
    return WindowAD([("flatten", Flatten()), ("det", GeneralizedAnomalyModel(NearestNeighborAnomalyModel()))],
                    feature_columns=[0], target_columns=[0], lookback_win=5, time_column=None,
                    scoring_method="Chi-Square", observation_window=10, scoring_threshold=10, **kw)


def test_the_window_road_flags_the_spike_in_every_prediction_type(spiked):
    est = road().fit(spiked[:200])
    new = spiked[200:250]
    assert est.predict(new)[-1].item() == -1
    assert est.anomaly_score(new).shape == (1, 1)
    sliding = est.predict(new, prediction_type="sliding").ravel()
    assert sliding[-1] == -1 and (sliding == -1).mean() < 0.2
    batch = est.predict(spiked[200:], prediction_type="batch").ravel()
    assert batch[49] == -1 and (batch == -1).mean() <= 0.1
    whole = road().fit(spiked)
    training = whole.predict(None, prediction_type="batch").ravel()
    assert training.shape == (260,) and training[249] == -1 and (training == -1).mean() < 0.05
    s, t = whole.anomaly_score(None, return_threshold=True, prediction_type="training")
    assert s.shape == t.shape == (260, 1)


@pytest.mark.parametrize("name, setting", [("max_label", 1), ("std_oneshot_label", 3.0),
                                           ("max_global_label", 0), ("conformal_anomaly_label", 0.99)])
def test_a_label_method_of_each_family_labels_the_spike(spiked, name, setting):
    est = road().fit(spiked[:200])
    est.set_anomaly_scoring_params(name, setting)
    labels = est.predict(spiked[200:], prediction_type="batch").ravel()
    assert labels[49] == -1 and (labels == -1).mean() < 0.2
