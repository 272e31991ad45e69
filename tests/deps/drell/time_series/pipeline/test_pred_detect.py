"""PredAD: residual tables, scores, labels and the estimator protocol."""
import inspect
import logging
import pickle

import numpy as np
import pytest
from scipy.special import erfcinv
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline import AnomalyPipeline
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series import pipeline as package
from zentra_ts_libs.deps.drell.time_series.pipeline import _pred_detect
from zentra_ts_libs.deps.drell.time_series.pipeline._forecaster import Forecaster
from zentra_ts_libs.deps.drell.time_series.pipeline._pred_detect import PredAD

PARAMS = {"feature_columns": None, "target_columns": None, "lookback_win": None, "pred_win": 1,
          "time_column": None, "store_lookback_history": False, "distance_metric": "mse", "observation_window": 10,
          "scoring_method": "Chi-Square", "scoring_threshold": 10, "scoring_noise_adjustment": None,
          "reverse_windowing": False}


def steps():
    return [("flatten", Flatten()), ("lr", LinearRegression())]


def ramp(rows=10):
    return np.arange(rows, dtype=float).reshape(-1, 1)


def noisy(rows=60, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows, dtype=float)
    return np.column_stack([np.sin(t / 4) + 0.1 * rng.normal(size=rows), np.cos(t / 6) + 0.1 * rng.normal(size=rows)])


def model(**kw):
    params = dict(feature_columns=[0], target_columns=[0], lookback_win=3)
    params.update(kw)
    return PredAD(steps(), **params)


# ------------------------------------------------------------------ construction and protocol

def test_parameters_defaults_epsilon_and_import_paths():
    est = PredAD(steps())
    params = est.get_params(deep=False)
    assert sorted(params) == sorted(["steps", *PARAMS])
    assert {k: v for k, v in params.items() if k != "steps"} == PARAMS
    assert est.EPSILON == 1e-10 and isinstance(est.EPSILON, float)
    assert est.id_column is None and est.pred_interval_regressor is None
    sig = inspect.signature(PredAD.__init__).parameters
    assert [p.kind for n, p in sig.items() if n not in ("self", "steps")] == [inspect.Parameter.KEYWORD_ONLY] * 12
    with pytest.raises(TypeError):
        PredAD(steps(), None)
    assert package.PredAD is PredAD and package.Forecaster is _pred_detect.Forecaster
    assert issubclass(PredAD, Forecaster)
    assert _pred_detect.LOGGER.name == _pred_detect.__name__ and isinstance(_pred_detect.LOGGER, logging.Logger)
    assert PredAD.score is Forecaster.score  # kept, see the class documentation


def test_clone_repr_and_pickle_of_an_unfitted_path():
    est = model(store_lookback_history=True, scoring_method="std_label", scoring_threshold=2)
    twin = clone(est)
    assert twin.get_params(deep=False).keys() == est.get_params(deep=False).keys()
    assert twin.scoring_method == "std_label" and twin.EPSILON == 1e-10
    assert repr(est).startswith("PredAD(")
    restored = pickle.loads(pickle.dumps(est))
    assert restored.get_params(deep=False)["lookback_win"] == 3


# ------------------------------------------------------------------ residual tables

def test_ground_truth_blocks():
    X = np.arange(10.0).reshape(5, 2)
    gt = model()._generate_ground_truth(X, [0], 2)
    np.testing.assert_array_equal(gt, [[0, 2], [2, 4], [4, 6], [6, 8]])
    gt2 = model()._generate_ground_truth(X, [1, 0], 2)
    np.testing.assert_array_equal(gt2[0], [1, 0, 3, 2])
    with pytest.raises(ValueError, match="pred_win must be at least 1"):
        model()._generate_ground_truth(X, [0], 0)
    with pytest.raises(TypeError, match="pred_win must be an integer"):  # an array is no count (it crashed)
        model()._generate_ground_truth(X, [0], np.arange(2))
    with pytest.raises(OverflowError):
        model()._generate_ground_truth(X, [0], 2 ** 64)


@pytest.mark.parametrize("targets, metric, F, G, expected", [
    ([0], "mse", [[1.0, 2.0]], [[1.0, 4.0]], [[1e-10, 4.0]]),              # floor, one column per step
    ([0], "mse", [[1.0], [np.nan]], [[3.0], [1.0]], [[4.0], [np.nan]]),   # NaN is not floored
    ([0, 1], "mse", [[0.0, 0.0]], [[0.0, 5.0]], [[(0 + 2 * 5 / (5 + 1e-10)) / 2]]),
    ([0], "euclidean", [[1.0], [4.0]], [[3.0], [1.0]], [[2.0], [3.0]]),   # neither squared nor floored
    ([0, 1], "euclidean", [[0.0, 0.0]], [[3.0, 4.0]], [[5.0]]),
    ([0], "mse", [[1.0]], [[9.0], [7.0], [1.0]], [[1e-10]]),               # aligned on the last rows
])
def test_residual_formulas(targets, metric, F, G, expected):
    res = model(target_columns=targets)._compute_residuals(np.array(F), np.array(G), metric)
    np.testing.assert_allclose(res, expected, rtol=1e-12)
    assert res.dtype == np.float64 and res.ndim == 2


def test_unknown_metric_is_refused_before_anything_is_fitted():
    est = model(distance_metric="")
    with pytest.raises(Exception, match=r"^Allowed distance metrics in PredAD are \['mse'\]$"):
        est.fit(ramp())
    assert not hasattr(est.steps[1][1], "coef_") and not hasattr(est, "training_error_")
    with pytest.raises(Exception, match=r"Allowed distance metrics in PredAD are \['mse'\]"):
        model()._compute_residuals(np.zeros((1, 1)), np.zeros((1, 1)), "mae")


@pytest.mark.parametrize("columns", [{}, {"feature_columns": [0], "target_columns": [0]}])
def test_lookback_is_required(columns):
    est = PredAD(steps(), **columns)
    with pytest.raises(Exception, match="^Set the lookback window to integer value$") as err:
        est.fit(ramp())
    assert type(err.value) is Exception and not hasattr(est, "training_error_")


@pytest.mark.parametrize("pred_win, nan_rows", [(1, 3), (3, 5)])
def test_training_error_on_a_ramp(pred_win, nan_rows):
    est = model(pred_win=pred_win).fit(ramp())
    te = est.training_error_
    assert te.shape == (10, pred_win)
    assert np.isnan(te[:nan_rows]).all()
    np.testing.assert_array_equal(te[nan_rows:], 1e-10)  # perfect forecasts hit the floor exactly


def test_training_error_rows_hold_the_forecast_ending_there():
    X = noisy()
    est = model(pred_win=3).fit(X)
    forecasts = Forecaster.predict(est, X, prediction_type="training")
    # row 5 holds the forecast made from rows 0..2 for rows 3, 4, 5
    np.testing.assert_allclose(est.training_error_[5], (X[3:6, 0] - forecasts[0]) ** 2)
    np.testing.assert_allclose(est.training_error_[-1], (X[-3:, 0] - forecasts[-1]) ** 2)


@pytest.mark.parametrize("store, rows", [(True, 6), (False, 3)])
def test_prediction_error_rows(store, rows):
    X = ramp(16)
    est = model(store_lookback_history=store).fit(X[:10])
    assert est.prediction_error(X[10:]).shape == (rows, 1)
    appended = est.prediction_error(X[10:], append_training_error=True)
    assert appended.shape == (10 + rows, 1)
    np.testing.assert_array_equal(appended[:10], est.training_error_)


@pytest.mark.parametrize("targets, metric, nan_cells", [
    ([0], "mse", [(3, 0), (2, 1)]),                   # one element per covering horizon step
    ([0, 1], "mse", [(3, 0), (2, 0)]),                # the whole residual of each covering forecast
    ([0], "euclidean", [(3, 0), (2, 0)]),
])
def test_nan_in_the_observed_values_reaches_the_covering_forecasts_only(targets, metric, nan_cells):
    X = noisy(8)
    X[3, 0] = np.nan
    est = model(target_columns=targets, pred_win=2, distance_metric=metric)
    gt = est._generate_ground_truth(X, targets, 2)
    res = est._compute_residuals(np.zeros_like(gt), gt, metric)
    assert sorted(zip(*np.nonzero(np.isnan(res)))) == sorted(nan_cells)


def test_set_anomaly_scoring_params_changes_exactly_three_attributes():
    est = model().fit(noisy())
    error, coef = est.training_error_, est.steps[1][1].coef_.copy()
    others = {k: v for k, v in est.get_params(deep=False).items()
              if k not in ("observation_window", "scoring_method", "scoring_threshold")}
    assert est.set_anomaly_scoring_params(5, "Q-Score", 0.00001) is None
    assert (est.observation_window, est.scoring_method, est.scoring_threshold) == (5, "Q-Score", 0.00001)
    assert est.training_error_ is error and (est.steps[1][1].coef_ == coef).all()
    assert all(est.get_params(deep=False)[k] is v for k, v in others.items())


# ------------------------------------------------------------------ scores

class Recorder:
    """Stands in for a score function: records its arguments, returns fixed members."""

    def __init__(self, result):
        self.result, self.calls = result, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result(args[0]) if callable(self.result) else self.result


@pytest.fixture()
def fitted():
    X = noisy(40)
    return model(store_lookback_history=True).fit(X[:30]), X[30:]


@pytest.mark.parametrize("method, name", [("Chi-Square", "chi_square_score"), ("Q-Score", "q_score"),
                                          ("Sliding-Window", "window_score"),
                                          ("Adaptive-Sliding-Window", "adaptive_window_score")])
def test_dispatch_passes_errors_window_and_threshold_by_position(monkeypatch, fitted, method, name):
    est, X = fitted
    rec = Recorder(lambda e: (e * 2, e * 3))
    monkeypatch.setattr(_pred_detect, name, rec)
    est.set_anomaly_scoring_params(7, method, 0.5)
    scores, thr = est.anomaly_score(X, return_threshold=True, prediction_type="sliding")
    (args, kwargs), = rec.calls
    assert kwargs == {} and args[1:] == (7, 0.5)
    np.testing.assert_array_equal(args[0], est.prediction_error(X, append_training_error=True))
    np.testing.assert_array_equal(scores, args[0][-10:] * 2)
    np.testing.assert_array_equal(thr, args[0][-10:] * 3)


def test_a_score_function_must_return_exactly_two_members(monkeypatch, fitted):
    est, X = fitted
    monkeypatch.setattr(_pred_detect, "chi_square_score", Recorder(lambda e: (e, e, e)))
    with pytest.raises(ValueError):
        est.anomaly_score(X)


@pytest.mark.parametrize("kind, X_rows, rows", [("recent", 10, 1), ("sliding", 10, 10), ("sliding", 4, 4),
                                                ("training", None, 30), ("batch", None, 30), ("other", 10, 40)])
def test_start_rows_by_prediction_type(fitted, kind, X_rows, rows):
    est, X = fitted
    est.set_anomaly_scoring_params(10, "iid", 10)
    new = None if X_rows is None else X[:X_rows]
    scores, thr = est.anomaly_score(new, return_threshold=True, prediction_type=kind)
    full = est.training_error_ if new is None else est.prediction_error(new, append_training_error=True)
    np.testing.assert_array_equal(scores, full[len(full) - rows:])
    np.testing.assert_array_equal(thr, scores)


def test_training_and_batch_refuse_rows(fitted):
    est, X = fitted
    for kind in ("training", "batch"):
        with pytest.raises(Exception, match="^X is not used but passed, check the prediction_type argument$"):
            est.anomaly_score(X, prediction_type=kind)


def test_a_method_outside_the_table_gives_raw_rows_and_no_threshold(fitted):
    est, X = fitted
    est.set_anomaly_scoring_params(10, "std", 10)
    np.testing.assert_array_equal(est.anomaly_score(X, prediction_type="sliding"), est.prediction_error(X))
    with pytest.raises(ValueError, match="gives no threshold"):
        est.anomaly_score(X, return_threshold=True)
    with pytest.raises(ValueError, match="gives no threshold"):
        est.predict(X)


@pytest.mark.parametrize("segments, expected_rows", [
    ([], {}),
    ([(3, 5, 2.0)], {3: 2.0, 4: 2.0, 5: 2.0}),
    ([(1, 4, 1.0), (3, 6, 5.0)], {1: 1.0, 2: 1.0, 3: 5.0, 4: 5.0, 5: 5.0, 6: 5.0}),
    ([(-3, 1, 7.0), (38, 90, 4.0)], {0: 7.0, 1: 7.0, 38: 4.0, 39: 4.0}),
    ([(5, 3, 1.0)], {}),
    ([[2, 2, 3.0, "ignored"]], {2: 3.0}),
])
def test_contextual_segments_are_painted_over_zeros(monkeypatch, fitted, segments, expected_rows):
    est, X = fitted
    rec = Recorder(segments)
    monkeypatch.setattr(_pred_detect, "contextual_score", rec)
    est.set_anomaly_scoring_params(6, "Contextual-Anomaly", 99)
    scores, thr = est.anomaly_score(X, return_threshold=True, prediction_type="other")
    (args, kwargs), = rec.calls
    assert len(args) == 2 and args[1] == 6 and kwargs == {}
    expected = np.zeros((40, 1))
    for r, v in expected_rows.items():
        expected[r] = v
    np.testing.assert_array_equal(scores, expected)
    np.testing.assert_array_equal(thr, np.zeros((40, 1)))
    labels = est.predict(X, prediction_type="other")
    np.testing.assert_array_equal(labels, np.where(expected > 0, -1.0, 1.0))


def test_returned_arrays_do_not_alias_the_training_error(fitted):
    est, X = fitted
    kept = est.training_error_.copy()
    for method in ("iid", "std"):
        est.set_anomaly_scoring_params(10, method, 10)
        est.anomaly_score(None, prediction_type="training")[:] = 123.0
        est.anomaly_score(X, prediction_type="sliding")[:] = 123.0
    est.set_anomaly_scoring_params(10, "iid", 10)
    est.predict(None, prediction_type="batch")
    np.testing.assert_array_equal(est.training_error_, kept)


# ------------------------------------------------------------------ threshold route

def test_threshold_route_strict_comparison_nan_and_iid(monkeypatch, fitted):
    est, X = fitted
    score = np.array([[1.0], [2.0], [np.nan], [5.0]])
    thr = np.array([1.0, 3.0, 0.0, 4.0])  # flat: reshaped to the score's shape
    monkeypatch.setattr(_pred_detect, "q_score", Recorder(lambda e: (score.copy(), thr)))
    est.set_anomaly_scoring_params(10, "Q-Score", 1)
    np.testing.assert_array_equal(est.predict(X, prediction_type="other"), [[1.0], [1.0], [1.0], [-1.0]])
    np.testing.assert_array_equal(est.predict(X, prediction_type="recent"), [[-1.0]])
    est.set_anomaly_scoring_params(10, "iid", 10)
    labels = est.predict(X, prediction_type="sliding")
    assert labels.shape == (10, 1) and (labels == 1).all()
    assert (est.predict(None, prediction_type="training") == 1).all()


# ------------------------------------------------------------------ label route

class Residuals(PredAD):
    """A PredAD whose residuals of new rows are given: prediction_error appends `new_rows`."""

    def prediction_error(self, X, append_training_error=False):
        new = self.new_rows[-len(X):] if len(X) else self.new_rows[:0]
        return np.concatenate([self.training_error_, new]) if append_training_error else new


def residual_model(method, threshold, train, new, noise=None):
    est = Residuals(steps(), scoring_method=method, scoring_threshold=threshold, scoring_noise_adjustment=noise)
    est.training_error_ = np.asarray(train, dtype=float)
    est.new_rows = np.asarray(new, dtype=float)
    return est


def reference_threshold(family, values, setting):
    """The threshold formulas of the anomaly pipeline, in numpy and SciPy."""
    v = values[~np.isnan(values)].ravel()
    if family == "std":
        return v.mean() + setting * v.std()
    if family == "medianabsolutedev":
        m = np.median(v)
        return m + setting * np.median(np.abs(v - m)) / 0.6745
    if family == "contamination":
        return np.nanpercentile(v, (1 - setting) * 100)
    if family == "qfunction":
        return v.mean() + erfcinv(2 * setting) * np.sqrt(2) * v.std()
    if family == "max":
        return np.nanmax(v) * setting
    if family in ("otsu", "adaptivecontamination"):
        return getattr(AnomalyPipeline(), {"otsu": "_otsu_threshold",
                                           "adaptivecontamination": "_adaptive_contamination_threshold"}[family])(
            *((v,) if family == "otsu" else (v, setting)))
    return v.max()


def series_scores(rows, cols=1, seed=3):
    rng = np.random.default_rng(seed)
    s = np.abs(rng.normal(size=(rows, cols)))
    s[::17] *= 5
    return s


FAMILIES = [("std", 1.5), ("medianabsolutedev", 2.5), ("contamination", 0.1), ("qfunction", 0.05),
            ("max", 0.9), ("otsu", 10), ("adaptivecontamination", 0.05), ("unknown", 10)]


@pytest.mark.parametrize("family, setting", FAMILIES)
@pytest.mark.parametrize("cols", [1, 2])
def test_expanding_labels_match_the_threshold_of_each_prefix(family, setting, cols):
    train = np.vstack([np.full((4, cols), np.nan), series_scores(80, cols)])
    new = series_scores(25, cols, seed=9)
    new[3, 0] = np.nan  # stays 1
    est = residual_model(f"{family}_label", setting, train, new)
    labels = est.predict(np.zeros((25, 1)), prediction_type="sliding")
    ref = np.vstack([train, new])
    expected = np.ones((25, 1))
    for i in range(25):
        thr = reference_threshold(family, ref[:len(train) + i + 1], setting)
        if thr < np.max(new[i]):
            expected[i] = -1
    np.testing.assert_array_equal(labels, expected)
    assert (labels == -1).any() or family in ("max", "unknown")

    class Overridden(Residuals):  # the per-row route through the instance's own method
        def _get_threshold(self, anomaly_scores):
            return super()._get_threshold(anomaly_scores)

    slow = residual_model(f"{family}_label", setting, train, new)
    slow.__class__ = Overridden
    np.testing.assert_array_equal(slow.predict(np.zeros((25, 1)), prediction_type="sliding"), labels)


def test_expanding_labels_with_recent_use_all_training_rows_and_the_one_score():
    train = np.array([[np.nan], [1.0], [2.0], [3.0]])
    est = residual_model("std_label", 0.5, train, [[3.5]])
    # reference 1, 2, 3, 3.5: mean 2.375, std 0.96 -> 2.85 < 3.5
    np.testing.assert_array_equal(est.predict(np.zeros((1, 1)), prediction_type="recent"), [[-1.0]])
    with pytest.raises(Exception, match="^Wrong value$"):
        est.predict(np.zeros((2, 1)), prediction_type="recent")


def test_one_shot_ignores_the_returned_scores_and_train_test_shot_includes_them():
    train = np.array([[np.nan], [1.0], [2.0], [3.0]])
    new = [[2.5], [10.0], [100.0]]
    one = residual_model("max_oneshot_label", 1.0, train, new)
    np.testing.assert_array_equal(one.predict(np.zeros((3, 1)), prediction_type="sliding"), [[1], [-1], [-1]])
    # train-test-shot: one threshold over training and returned scores, family of the first word
    both = residual_model("max_traintestshot_label", 0.5, train, new)
    np.testing.assert_array_equal(both.predict(np.zeros((3, 1)), prediction_type="sliding"), [[1], [1], [-1]])
    wide = residual_model("max_oneshot_label", 1.0, np.ones((3, 2)), np.ones((2, 2)))
    with pytest.raises(ValueError, match="truth value of an array"):
        wide.predict(np.zeros((2, 1)), prediction_type="sliding")


def test_noise_floor_keeps_every_row_normal():
    train = np.array([[np.nan], [1.0], [1.0], [1.1]])
    new = [[5.0], [6.0]]
    assert (residual_model("std_label", 1, train, new).predict(np.zeros((2, 1)), "sliding") == -1).any()
    labels = residual_model("std_label", 1, train, new, noise=6.0).predict(np.zeros((2, 1)), "sliding")
    np.testing.assert_array_equal(labels, [[1.0], [1.0]])


@pytest.mark.parametrize("method, setting, kind, X, error, text", [
    ("qfunction_label", 10, "sliding", np.zeros((2, 1)), ValueError, "strictly between 0 and 1"),
    ("qfunction_oneshot_label", 0, "sliding", np.zeros((2, 1)), ValueError, "strictly between 0 and 1"),
    ("contamination_label", 2, "sliding", np.zeros((2, 1)), ValueError, "Percentiles must be in the range"),
    ("std_label", 1, "training", None, ValueError, "must be 'recent' or 'sliding'"),
    ("std_label", 1, "batch", np.zeros((2, 1)), Exception, "X is not used but passed"),
    ("std_label", 1, "forecast", np.zeros((2, 1)), ValueError, "must be 'recent' or 'sliding'"),
])
def test_label_route_refusals(method, setting, kind, X, error, text):
    est = residual_model(method, setting, [[np.nan], [1.0], [2.0]], [[1.0], [9.0]])
    with pytest.raises(error, match=text):
        est.predict(X, prediction_type=kind)


def test_all_nan_reference_fails():
    est = residual_model("std_oneshot_label", 1, [[np.nan], [np.nan]], [[1.0]])
    with pytest.raises(ValueError, match="zero-size array"):
        est.predict(np.zeros((1, 1)), prediction_type="recent")


@pytest.mark.parametrize("family, setting", FAMILIES)
def test_get_threshold_per_family(family, setting):
    scores = np.vstack([[np.nan, np.nan], series_scores(30, 2)])
    est = residual_model(family, setting, scores, scores)
    got = est._get_threshold(scores)
    np.testing.assert_allclose(got, reference_threshold(family, scores, setting), rtol=1e-12)
    for suffix in ("_label", "_oneshot_label"):
        est.scoring_method = family + suffix
        np.testing.assert_allclose(est._get_threshold(scores), got, rtol=1e-12)


def test_get_threshold_builds_a_new_anomaly_pipeline_per_call(monkeypatch):
    made = []

    class Counting(AnomalyPipeline):
        def __init__(self):
            made.append(self)
            super().__init__()

    monkeypatch.setattr(_pred_detect, "AnomalyPipeline", Counting)
    est = residual_model("unknown", 1, [[1.0]], [[1.0]])
    assert est._get_threshold(np.array([[1.0], [np.nan], [4.0]])) == 4.0
    est._get_threshold(np.array([1.0]))
    assert len(made) == 2 and made[0] is not made[1]


# ------------------------------------------------------------------ pickling and the main road

@pytest.mark.parametrize("method", ["Chi-Square", "std_label", "contamination_label"])
def test_fitted_pickle_round_trip_gives_equal_results(method):
    X = noisy(80)
    est = PredAD(steps(), feature_columns=[0, 1], target_columns=[0], lookback_win=4, time_column=None,
                 store_lookback_history=True, pred_win=1, observation_window=10, scoring_method=method,
                 scoring_threshold=0.05 if "contamination" in method else 2).fit(X[:60])
    twin = pickle.loads(pickle.dumps(est))
    for kind, new in (("recent", X[60:61]), ("sliding", X[60:])):
        np.testing.assert_array_equal(twin.predict(new, prediction_type=kind), est.predict(new, prediction_type=kind))
    if "_label" not in method:
        a = est.anomaly_score(X=X[60:], prediction_type="sliding", return_threshold=True)
        b = twin.anomaly_score(X=X[60:], prediction_type="sliding", return_threshold=True)
        assert len(a) == 2
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1], b[1])


@pytest.mark.parametrize("method", ["iid", "Chi-Square", "Q-Score", "Sliding-Window", "Adaptive-Sliding-Window",
                                    "Contextual-Anomaly", "std_label", "medianabsolutedev_oneshot_label"])
@pytest.mark.parametrize("pred_win", [1, 3])
def test_every_method_with_the_real_score_functions(method, pred_win):
    X = noisy(90)
    X[85, 0] += 5.0  # one clear anomaly
    est = model(pred_win=pred_win, store_lookback_history=True, scoring_method=method,
                scoring_threshold=2 if "_label" in method else 1e-5 if method == "Q-Score" else 4).fit(X[:70])
    if "_oneshot" in method and pred_win > 1:  # one score per row is compared as a whole
        with pytest.raises(ValueError, match="truth value of an array"):
            est.predict(X[70:], prediction_type="sliding")
        return
    labels = est.predict(X[70:], prediction_type="sliding")
    assert labels.shape[0] == 20 and set(np.unique(labels)) <= {-1.0, 1.0}
    assert labels[85 - 70 - (pred_win - 1):85 - 70 + 1].min() == -1.0 or method == "iid"
    if "_label" not in method:
        scores, thresholds = est.anomaly_score(X=X[70:], prediction_type="sliding", return_threshold=True)
        assert len(scores) == len(thresholds) == 20
        recent = est.predict(X[70:], prediction_type="recent")
        assert recent.shape[0] == 1
