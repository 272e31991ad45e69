"""ReconstructAD: window reconstruction errors, prediction modes, scores and the estimator protocol."""
import inspect
import logging
import pickle
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone

from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series import pipeline as package
from zentra_ts_libs.deps.drell.time_series.pipeline import _reconstruct_detect as mod
from zentra_ts_libs.deps.drell.time_series.pipeline._reconstruct_detect import ReconstructAD

ORDER = ["feature_columns", "target_columns", "lookback_win", "time_column", "pred_win", "store_lookback_history",
         "distance_metric", "observation_window", "scoring_method", "scoring_threshold", "steps",
         "scoring_noise_adjustment", "reverse_windowing"]
DEFAULTS = {"feature_columns": None, "target_columns": None, "lookback_win": None, "time_column": None,
            "pred_win": 0, "store_lookback_history": True, "distance_metric": None, "observation_window": 10,
            "scoring_method": "iid", "scoring_threshold": 10, "scoring_noise_adjustment": None,
            "reverse_windowing": False}


class Offset(BaseEstimator):
    """Reconstructs every window as the window less `offset` (0: exactly); flat=True drops a last axis of 1."""

    def __init__(self, offset=0.0, flat=False):
        self.offset = offset
        self.flat = flat

    def fit(self, X, y=None):
        self.fit_args_ = (np.shape(X), y)
        return self

    def predict(self, X):
        R = np.asarray(X, dtype=float) - self.offset
        return R.reshape(R.shape[0], R.shape[1]) if self.flat else R


class Zeros(BaseEstimator):
    """Reconstructs every window as zeros: the error is the window's mean."""

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        return np.zeros(np.shape(X))


class DeepModel(BaseEstimator):
    def __init__(self, input_dimension=None):
        self.input_dimension = input_dimension

    def fit(self, X, y=None, val_data=None):
        self.seen_ = (np.shape(X), np.shape(y), None if val_data is None else np.shape(val_data))
        return self

    def predict(self, X):
        return np.asarray(X, dtype=float)


class Windows3D(BaseEstimator, TransformerMixin):
    """Three-dimensional look-back windows (windows x rows x columns), one per end row."""

    def __init__(self, width=3, rank=3):
        self.width = width
        self.rank = rank

    def fit(self, X, y=None):
        return self

    def transform(self, X, y=None):
        X = np.asarray(X, dtype=float)
        W = np.stack([X[i - self.width + 1:i + 1] for i in range(self.width - 1, len(X))])
        return (W[..., None] if self.rank == 4 else W), None


class Recorder(BaseEstimator, TransformerMixin):
    def __init__(self, lookback_win=1, time_column="t", pred_win=7):
        self.lookback_win = lookback_win
        self.time_column = time_column
        self.pred_win = pred_win

    def set_params(self, **kw):
        self.__dict__.setdefault("calls_", []).append(kw)
        return super().set_params(**kw)

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


def ramp_pipe(threshold=20.5, store=True, **kw):
    """1-column ramp 0..19, windows of 3 rows scored by their mean (so training_error_ row i is i - 1)."""
    est = ReconstructAD([("w", Flatten()), ("m", Zeros())], feature_columns=[0], target_columns=[0], lookback_win=3,
                        scoring_threshold=threshold, store_lookback_history=store, **kw)
    return est.fit(np.arange(20.0).reshape(-1, 1))


NEW = np.arange(20.0, 25.0).reshape(-1, 1)


def table(rows=100, cols=3, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, cols))


# ------------------------------------------------------------------ construction and protocol

def test_parameters_order_imports_and_protocol():
    est = ReconstructAD([("w", Flatten()), ("m", Offset())])
    params = est.get_params(deep=False)
    assert len(params) == 13 and {k: v for k, v in params.items() if k != "steps"} == DEFAULTS
    assert list(vars(est))[:13] == ORDER and est.memory is None and est.verbose is False
    sig = inspect.signature(ReconstructAD.__init__).parameters
    assert [p.kind for n, p in sig.items() if n not in ("self", "steps")] == [inspect.Parameter.KEYWORD_ONLY] * 12
    with pytest.raises(TypeError):
        ReconstructAD([("m", Offset())], None)
    assert package.ReconstructAD is ReconstructAD
    assert mod.LOGGER.name == mod.__name__ and isinstance(mod.LOGGER, logging.Logger)
    assert list(inspect.signature(ReconstructAD.set_anomaly_scoring_params).parameters) == [
        "self", "scoring_method", "scoring_threshold"]
    twin = clone(est)
    assert twin.get_params(deep=False).keys() == params.keys() and "ReconstructAD(" in repr(est)
    est.set_anomaly_scoring_params("Q-Score", 3)
    assert (est.scoring_method, est.scoring_threshold, est.observation_window) == ("Q-Score", 3, 10)


def test_fit_history_and_training_error_through_flatten():
    X = table()
    est = ReconstructAD([("w", Flatten()), ("m", Offset())], feature_columns=[0, 1, 2], target_columns=[0],
                        lookback_win=5)
    assert est.fit(X, y=np.ones(100)) is est
    np.testing.assert_array_equal(est.lookback_data_X_, X[95:])
    assert est.training_error_.shape == (100, 1)
    assert np.isnan(est.training_error_[:4]).all() and (est.training_error_[4:] == 0).all()
    assert est.steps[-1][1].fit_args_ == ((96, 15), None)  # fitted with the windows alone
    shifted = clone(est).set_params(m=Offset(0.5)).fit(X)
    np.testing.assert_allclose(shifted.training_error_[4:], 0.5)


@pytest.mark.parametrize("lookback, kept", [(0, None), (150, 100)])
def test_history_edges(lookback, kept):
    X = table()
    est = ReconstructAD([("m", Offset())], lookback_win=lookback).fit(X)
    if kept is None:
        assert est.lookback_data_X_ is None
        assert est._add_lookback_history_to_X(X) is X and est._add_lookback_history_to_X(None) is None
    else:
        np.testing.assert_array_equal(est.lookback_data_X_, X)
    # the final step alone works on the raw rows: one error per row, no NaN row
    assert est.training_error_.shape == (100, 1) and not np.isnan(est.training_error_).any()


def test_history_not_stored_and_lookback_checks():
    est = ReconstructAD([("m", Offset())], lookback_win=2, store_lookback_history=False).fit(table())
    assert not hasattr(est, "lookback_data_X_")
    for op in (est._store_lookback_history_X, est._add_lookback_history_to_X):
        with pytest.raises(Exception, match="^Lookback information is not stored inside model$"):
            op(table())
    with pytest.raises(TypeError):
        ReconstructAD([("m", Offset())]).fit(table())  # lookback_win None with the history stored


def test_window_parameters_pushed_none_included_and_pred_win_zero():
    rec, plain, flat = Recorder(), Offset(), Flatten(pred_win=4)
    est = ReconstructAD([("r", rec), ("f", flat), ("m", plain)], lookback_win=2, feature_columns=[0, 1, 2],
                        target_columns=[0], pred_win=9)
    est.fit(table(30))
    assert rec.calls_ == [{"lookback_win": 2, "time_column": None}]  # one call, None pushed, pred_win untouched
    assert rec.pred_win == 7 and flat.pred_win == 0 and flat.time_column is None
    assert flat.lookback_win == 2 and flat.feature_columns == [0, 1, 2]


def test_deep_learning_branch_sets_input_dimension(monkeypatch):
    monkeypatch.setattr(mod, "check_model_type_is_dl", lambda model: isinstance(model, DeepModel))
    flat = ReconstructAD([("w", Flatten()), ("m", DeepModel())], feature_columns=[0, 1, 2], target_columns=[0],
                         lookback_win=4)
    flat.fit(table(50), val_data=table(20, seed=1))
    model = flat.steps[-1][1]
    assert model.input_dimension == 12 and model.seen_ == ((47, 12), (47, 12), (17, 12))
    deep = ReconstructAD([("w", Windows3D(width=10)), ("m", DeepModel())], lookback_win=3).fit(table(50))
    assert deep.steps[-1][1].input_dimension == (10, 3) and deep.steps[-1][1].seen_[2] is None
    # not a deep-learning wrapper: input_dimension kept, fitted with the windows alone
    monkeypatch.setattr(mod, "check_model_type_is_dl", lambda model: False)
    kept = ReconstructAD([("w", Flatten()), ("m", DeepModel(5))], feature_columns=[0], target_columns=[0],
                         lookback_win=4).fit(table(30, 1), val_data=table(10, 1))
    assert kept.steps[-1][1].input_dimension == 5 and kept.steps[-1][1].seen_ == ((27, 4), (), None)


@pytest.mark.parametrize("model, expected", [(Offset(flat=True), 0.0), (Offset(0.25, flat=True), 0.25),
                                             (Offset(-1.0), -1.0)])
def test_three_dimensional_windows_and_reshape(model, expected):
    est = ReconstructAD([("w", Windows3D(width=4)), ("m", model)], lookback_win=2).fit(table(30, 1))
    assert est.training_error_.shape == (30, 1) and np.isnan(est.training_error_[:3]).all()
    np.testing.assert_allclose(est.training_error_[3:], expected)


def test_unsupported_rank_and_quiet_empty_windows():
    with pytest.raises(Exception, match="^Reshape input data$"):
        ReconstructAD([("w", Windows3D(width=2, rank=4)), ("m", Offset())], lookback_win=2).fit(table(10, 2))
    X = np.arange(12.0).reshape(-1, 1)
    X[3:6] = np.nan  # the window ending at row 5 holds no value
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        est = ReconstructAD([("w", Windows3D(width=3)), ("m", Zeros())], lookback_win=2).fit(X)
    err = est.training_error_[:, 0]
    assert np.isnan(err[5]) and err[6] == 6.0 and err[4] == 2.0  # a partly missing window: mean of the others


# ------------------------------------------------------------------ prediction modes

def test_iid_modes_with_rows():
    est = ramp_pipe()  # windows of the history 17..19 and rows 20..24: means 18 .. 23
    expected = np.array([1, 1, 1, -1, -1, -1.0])
    np.testing.assert_array_equal(est.predict(NEW, "sliding"), expected)
    np.testing.assert_array_equal(est.predict(NEW, "batch"), expected)
    np.testing.assert_array_equal(est.predict(NEW, "training"), expected)
    np.testing.assert_array_equal(est.predict(NEW), [-1.0])
    # no history: 3 windows of the new rows alone; an (n, 1) threshold array compares window by window
    plain = ramp_pipe(threshold=np.array([[21.0], [30.0], [22.0]]), store=False)
    np.testing.assert_array_equal(plain.predict(NEW, "sliding"), [1, 1, -1.0])
    zero_d = ramp_pipe(threshold=np.float64(22.0))
    np.testing.assert_array_equal(zero_d.predict(NEW, "batch"), [1, 1, 1, 1, 1, -1.0])
    with pytest.raises(TypeError, match="scoring_threshold"):
        ramp_pipe(threshold="high").predict(NEW)


def test_empty_test_answers_and_batch_type_check():
    est = ramp_pipe()
    out = est.predict(None, "batch")
    np.testing.assert_array_equal(out, est.training_error_)
    assert out is not est.training_error_
    np.testing.assert_array_equal(est.predict(None, "recent"), [[18.0]])
    np.testing.assert_array_equal(est.predict(None, "sliding"), est.training_error_)
    assert est._predict_batch(None, prediction_type="recent") is None
    assert est._predict_batch(NEW, prediction_type="forecast") is None
    est.set_anomaly_scoring_params("Contextual-Anomaly", 3)
    labels = est.predict(None, "recent")
    assert labels.shape == (20, 1) and (labels[:2] == 1).all() and (labels[2:] == -1).all()
    before = est.training_error_.copy()
    est.predict(None, "batch")
    np.testing.assert_array_equal(est.training_error_, before)


@pytest.fixture
def recorded(monkeypatch):
    """The score functions replaced by one that records its input and returns (errors, 10 * errors)."""
    seen = []

    def fake(errors, window, threshold):
        seen.append((np.array(errors), window, threshold))
        return np.asarray(errors), 10 * np.asarray(errors)

    for name in ("chi_square_score", "q_score", "window_score", "adaptive_window_score"):
        monkeypatch.setattr(mod, name, fake)
    return seen


@pytest.mark.parametrize("method", ["Chi-Square", "Q-Score", "Sliding-Window", "Adaptive-Sliding-Window"])
def test_score_function_inputs_and_cuts(recorded, method):
    est = ramp_pipe()
    est.set_anomaly_scoring_params(method, 7)
    s, t = est.anomaly_score(NEW, return_threshold=True, prediction_type="sliding")
    errors, window, threshold = recorded[-1]
    assert (window, threshold) == (10, 7) and errors.shape == (26, 1)
    np.testing.assert_array_equal(errors[:20], est.training_error_)
    np.testing.assert_array_equal(errors[20:, 0], np.arange(18.0, 24.0))
    np.testing.assert_array_equal(s[:, 0], np.arange(19.0, 24.0))  # the last len(X) rows
    np.testing.assert_array_equal(t, 10 * s)
    np.testing.assert_array_equal(est.anomaly_score(NEW, prediction_type="recent"), [[23.0]])
    # batch: no history, no training errors before the 3 windows of X
    np.testing.assert_array_equal(est.anomaly_score(NEW, prediction_type="batch")[:, 0], [21.0, 22.0, 23.0])
    # without X: the training errors twice for "recent", once for "batch"
    np.testing.assert_array_equal(est.anomaly_score(None, prediction_type="recent"), [[18.0]])
    assert recorded[-1][0].shape == (40, 1)
    assert est.anomaly_score(None, prediction_type="batch").shape == (20, 1)
    assert est.anomaly_score(None, prediction_type="sliding").shape == (20, 1)  # as many as the training rows
    # an unknown type takes the history and the training errors but cuts nothing
    assert est.anomaly_score(NEW, prediction_type="forecast").shape == (26, 1)


def test_score_function_modes_label_in_place(recorded):
    est = ramp_pipe()
    est.set_anomaly_scoring_params("Chi-Square", 7)
    # thresholds are 10x the (positive) scores: every row stays normal; the shapes follow the mode
    assert est.predict(NEW, "recent").shape == (1, 1)
    sliding = est.predict(NEW, "sliding")
    assert sliding.shape == (5,) and (sliding == 1).all()
    assert est.predict(NEW, "batch").shape == (3,)
    assert est.predict(None, "batch").shape == (20,)


def test_contextual_segments_and_modes(monkeypatch):
    calls = []

    def segments(errors, scoring_threshold=None, observation_window=None):
        calls.append((np.shape(errors), scoring_threshold, observation_window))
        return [(0, 1, 5.0), (3, 10, 2.0), (4, 2, 9.0)]

    monkeypatch.setattr(mod, "contextual_score", segments)
    est = ramp_pipe()
    est.set_anomaly_scoring_params("Contextual-Anomaly", 3)
    np.testing.assert_array_equal(est.anomaly_score(NEW, prediction_type="batch"), [5, 5, 0, 2, 2.0])
    assert calls[-1] == ((3, 1), 3, 10)  # nothing put before the window errors
    s, t = est.anomaly_score(NEW, return_threshold=True)
    np.testing.assert_array_equal(s, [2.0])
    np.testing.assert_array_equal(t, np.zeros(5))
    np.testing.assert_array_equal(est.predict(NEW, "batch"), [-1, -1, 1, -1, -1.0])
    np.testing.assert_array_equal(est.predict(NEW, "recent"), [-1.0])
    np.testing.assert_array_equal(est.predict(NEW, "sliding"), [-1, -1, 1, -1, -1.0])


def test_error_texts_and_router():
    est = ramp_pipe()
    est.set_anomaly_scoring_params("bogus", 3)
    with pytest.raises(Exception, match="^Wrong option for scoring method$"):
        est.anomaly_score(NEW)
    with pytest.raises(Exception, match="^Wrong option for scoring method$"):
        est._post_process_anomaly(np.zeros((3, 1)), True)
    est.set_anomaly_scoring_params("iid", 3)
    with pytest.raises(Exception, match="^Wrong option for scoring method$"):
        est._post_process_anomaly(np.zeros((3, 1)), False)
    with pytest.raises(Exception, match="^Unsupported prediction type$"):
        est.predict(NEW, "forecast")
    s, t = est.anomaly_score(NEW, return_threshold=True, prediction_type="sliding")
    np.testing.assert_array_equal(s, t)
    np.testing.assert_array_equal(NEW, np.arange(20.0, 25.0).reshape(-1, 1))  # the caller's rows untouched


def test_pickle_round_trip():
    est = ramp_pipe()
    twin = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(twin.lookback_data_X_, est.lookback_data_X_)
    np.testing.assert_array_equal(twin.training_error_, est.training_error_)
    np.testing.assert_array_equal(twin.predict(NEW, "sliding"), est.predict(NEW, "sliding"))
    np.testing.assert_array_equal(twin.anomaly_score(NEW, prediction_type="sliding"),
                                  est.anomaly_score(NEW, prediction_type="sliding"))


class Appended(Recorder):
    def transform(self, X, is_lookback_appended=None, lookback_win=None):
        self.got_ = (is_lookback_appended, lookback_win)
        X[0, 0] = -99.0  # works on its own copy
        return X


def test_declared_transform_keywords_and_copies():
    step = Appended()
    est = ReconstructAD([("a", step), ("m", Offset())], lookback_win=2).fit(table(10))
    X = table(4, seed=3)
    before = X.copy()
    est._forward_data_transformation(X, True, 2)
    assert step.got_ == (True, 2)
    est.predict(X, "sliding")
    assert step.got_ == (True, 2)  # the two history rows put before X
    est.predict(X, "batch")
    assert step.got_ == (True, 2)  # "iid" batch keeps the history as well
    est.set_anomaly_scoring_params("Contextual-Anomaly", 3)
    est.anomaly_score(X, prediction_type="batch")
    assert step.got_ == (False, 0)
    np.testing.assert_array_equal(X, before)


def test_run_driver_road():
    est = ReconstructAD([("w", Flatten()), ("m", Offset(0.1))], feature_columns=[0, 1, 2], target_columns=[0, 1, 2],
                        time_column=None, pred_win=None, distance_metric=None, scoring_method="iid",
                        scoring_threshold=10, observation_window=10, store_lookback_history=True)
    est.lookback_win = 4
    X = table(60)
    est.fit(X)
    assert est.predict(X, "batch").shape == (61,)  # "iid" batch windows the 4 history rows and X
    est.set_anomaly_scoring_params(scoring_method="iid", scoring_threshold=0.05)
    scores, thresholds = est.anomaly_score(X=X, prediction_type="batch", return_threshold=True)
    assert scores.shape == thresholds.shape == (57, 1)
    assert (est.predict(X, "batch") == -1).all()  # every error is 0.1, above the float threshold


class Unreadable:
    """A callable whose signature cannot be read."""
    __signature__ = "unreadable"

    def __call__(self, X):
        return X


class Opaque(Recorder):
    def __init__(self):
        self.transform = Unreadable()


def test_a_transform_without_signature_declares_nothing():
    with pytest.raises(TypeError):
        inspect.signature(Unreadable())
    est = ReconstructAD([("o", Opaque()), ("m", Offset())], lookback_win=2).fit(table(10))
    assert est.predict(table(4), "sliding").shape == (6,)
