"""RelationshipAD: fit, prediction modes, scores, labels and the estimator protocol."""
import inspect
import logging
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.preprocessing import MinMaxScaler

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.translation_residual_detector import (
    Translation_residual_detector)
from zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline import AnomalyPipeline
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series import pipeline as package
from zentra_ts_libs.deps.drell.time_series.pipeline import _relationship_detect as mod
from zentra_ts_libs.deps.drell.time_series.pipeline._relationship_detect import RelationshipAD

ORDER = ["feature_columns", "target_columns", "lookback_win", "time_column", "pred_win", "store_lookback_history",
         "observation_window", "scoring_method", "scoring_threshold", "distance_metric", "steps",
         "scoring_noise_adjustment", "reverse_windowing"]
DEFAULTS = {"feature_columns": None, "target_columns": None, "lookback_win": None, "time_column": None,
            "pred_win": 0, "store_lookback_history": True, "distance_metric": None, "observation_window": 10,
            "scoring_method": "iid", "scoring_threshold": 10, "scoring_noise_adjustment": None,
            "reverse_windowing": False}


class Scorer(BaseEstimator):
    """Scores each row by its last value (columns=2: also twice that); predict gives 10x the score."""

    def __init__(self, columns=1):
        self.columns = columns

    def fit(self, X, y=None):
        self.fit_args_ = (np.shape(X), None if y is None else np.shape(y))
        return self

    def anomaly_score(self, X):
        s = np.asarray(X, dtype=float)[:, -1]
        return s if self.columns == 1 else np.column_stack([s, 2 * s])

    def predict(self, X):
        return 10 * np.asarray(X, dtype=float)[:, -1]


class Windowed(Scorer):
    columns = 1

    def __init__(self, sliding_window_size=50, sliding_window=None):
        self.sliding_window_size = sliding_window_size
        self.sliding_window = sliding_window


class NoScore(BaseEstimator):
    def __init__(self, anomaly_score=None):
        self.anomaly_score = anomaly_score

    def fit(self, X, y=None):
        return self


class Identity(BaseEstimator, TransformerMixin):
    def fit(self, X, y=None):
        self.fit_y_ = y
        return self

    def transform(self, X):
        return np.asarray(X, dtype=float)


class LookbackOnly(Identity):
    def transform(self, X, lookback_win=None):
        self.got_ = lookback_win
        return np.asarray(X, dtype=float)


class Recorder(BaseEstimator, TransformerMixin):
    def __init__(self, lookback_win=1, time_column="t"):
        self.lookback_win = lookback_win
        self.time_column = time_column

    def set_params(self, **kw):
        self.__dict__.setdefault("calls_", []).append(kw)
        return super().set_params(**kw)

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


class PairTaker(Translation_residual_detector):
    def fit(self, X, y=None):
        self.fit_got_ = X
        return self

    def anomaly_score(self, X):
        self.score_got_ = X
        return np.asarray(X[0], dtype=float)[:, -1]


def table(rows=100, cols=3, seed=0):
    return np.abs(np.random.default_rng(seed).normal(size=(rows, cols)))


def flat_pipe(detector=None, **kw):
    return RelationshipAD([("w", Flatten()), ("d", detector or Scorer())], feature_columns=[0, 1, 2],
                          target_columns=[0], lookback_win=5, **kw)


def row_pipe(lookback=2, detector=None, **kw):
    """Rows scored one by one (identity step): row i of the training error is the row's last value."""
    return RelationshipAD([("id", Identity()), ("d", detector or Scorer())], lookback_win=lookback, **kw)


TRAIN = table(40, 2)
NEW = table(6, 2, seed=1)


# ------------------------------------------------------------------ construction and protocol

def test_parameters_order_imports_and_protocol():
    est = RelationshipAD([("d", Scorer())])
    params = est.get_params(deep=False)
    assert len(params) == 13 and {k: v for k, v in params.items() if k != "steps"} == DEFAULTS
    assert list(vars(est))[:13] == ORDER and est.memory is None and est.verbose is False
    sig = inspect.signature(RelationshipAD.__init__).parameters
    assert [p.kind for n, p in sig.items() if n not in ("self", "steps")] == [inspect.Parameter.KEYWORD_ONLY] * 12
    with pytest.raises(TypeError):
        RelationshipAD([("d", Scorer())], None)
    assert package.RelationshipAD is RelationshipAD
    assert mod.LOGGER.name == mod.__name__ and isinstance(mod.LOGGER, logging.Logger)
    assert clone(est).get_params(deep=False).keys() == params.keys() and "RelationshipAD(" in repr(est)


def test_fit_through_windows_and_score_columns():
    X = table()
    est = flat_pipe().fit(X, y=np.ones(96))
    assert est.train_shape_ == (100, 3)
    np.testing.assert_array_equal(est.lookback_data_X, X[95:])
    assert est.training_error_.shape == (100, 1) and np.isnan(est.training_error_[:4]).all()
    np.testing.assert_array_equal(est.training_error_[4:, 0], X[4:, 2])  # a window's last value, row aligned
    assert est.steps[-1][1].fit_args_ == ((96, 15), (96,))  # y reaches the final step
    two = flat_pipe(Scorer(columns=2)).fit(X)
    assert two.training_error_.shape == (100, 2) and np.isnan(two.training_error_[:4]).all()
    rows = RelationshipAD([("s", MinMaxScaler()), ("d", Scorer())], lookback_win=3).fit(X)
    assert rows.training_error_.shape == (100, 1) and not np.isnan(rows.training_error_).any()
    assert X.shape == (100, 3) and np.array_equal(X, table())  # the caller's table untouched


@pytest.mark.parametrize("detector", [NoScore(), NoScore(anomaly_score=3)])
def test_final_step_needs_anomaly_score(detector):
    rec = Recorder()
    est = RelationshipAD([("r", rec), ("d", detector)], lookback_win=2)
    with pytest.raises(Exception, match="^The Estimator does not have anomaly_score function$"):
        est.fit(TRAIN)
    assert est.train_shape_ == (40, 2) and not hasattr(rec, "calls_")


def test_window_parameters_pushed_unless_none_and_transform_keywords():
    rec, flat = Recorder(), Flatten(pred_win=3, time_column=None)
    est = RelationshipAD([("r", rec), ("w", flat), ("d", Scorer())], lookback_win=3, feature_columns=[0, 1],
                         target_columns=[0], pred_win=7)
    est.fit(TRAIN)
    assert rec.calls_ == [{"lookback_win": 3}] and rec.time_column == "t"
    assert flat.pred_win == 0 and flat.lookback_win == 3
    only = LookbackOnly()
    pipe = RelationshipAD([("l", only), ("i", Identity()), ("d", Scorer())], lookback_win=2).fit(TRAIN)
    pipe._forward_data_transformation(NEW, True, 4)
    assert only.got_ == 4
    assert pipe.steps[1][1].fit_y_ is None  # the transformers are fitted without a target


def test_history_operations():
    est = row_pipe(lookback=0).fit(TRAIN)
    assert est.lookback_data_X is None
    assert est._add_lookback_history_to_X(NEW) is NEW and est._add_lookback_history_to_X(None) is None
    kept = row_pipe(lookback=3, store_lookback_history=False).fit(TRAIN)
    assert not hasattr(kept, "lookback_data_X")
    for op in (kept._store_lookback_history_X, kept._add_lookback_history_to_X):
        with pytest.raises(Exception, match="^Lookback information is not stored inside model$"):
            op(NEW)
    with pytest.raises(TypeError):
        RelationshipAD([("d", Scorer())]).fit(TRAIN)


def test_translation_residual_detector_gets_the_pair():
    taker = PairTaker()
    est = RelationshipAD([("w", Flatten()), ("d", taker)], feature_columns=[0, 1], target_columns=[0, 1],
                         lookback_win=3).fit(TRAIN)
    assert isinstance(taker.fit_got_, tuple) and len(taker.fit_got_) == 2
    est.anomaly_score(NEW, prediction_type="sliding")
    assert isinstance(taker.score_got_, tuple)
    # a plain array goes on unchanged; the real detector fits behind a scaler
    real = RelationshipAD([("s", MinMaxScaler()), ("d", Translation_residual_detector())], target_columns=[0, 1],
                          lookback_win=2).fit(TRAIN)
    assert real.training_error_.shape == (40, 1)
    with pytest.raises(ValueError, match="Translation_residual_detector receives the pair"):
        RelationshipAD([("w", Flatten()), ("d", Translation_residual_detector())], feature_columns=[0, 1],
                       target_columns=[0, 1], lookback_win=3).fit(TRAIN)


# ------------------------------------------------------------------ prediction modes

def test_iid_modes_return_the_final_steps_values():
    est = row_pipe().fit(TRAIN)
    np.testing.assert_array_equal(est.predict(NEW, "batch"), 10 * NEW[:, 1])
    np.testing.assert_array_equal(est.predict(NEW, "training"), 10 * NEW[:, 1])
    np.testing.assert_array_equal(est.predict(NEW, "recent"), [10 * NEW[-1, 1]])
    np.testing.assert_array_equal(est.predict(NEW, "sliding"), 10 * NEW[:, 1])  # the history rows dropped
    out = est.predict(None, "batch")
    np.testing.assert_array_equal(out, est.training_error_)
    assert out is not est.training_error_
    np.testing.assert_array_equal(est.predict(None, "recent"), est.training_error_[-1:])
    assert est._predict_batch(None, prediction_type="recent") is None
    windows = flat_pipe(store_lookback_history=False).fit(table())
    assert windows.predict(table(8, seed=2), "sliding").shape == (4,)  # fewer windows than rows


def test_window_size_guard_and_adjustment():
    guarded = row_pipe(lookback=0, detector=Windowed(sliding_window_size=50)).fit(table(60, 2))
    guarded.predict(table(30, 2), "recent")
    assert guarded.steps[-1][1].sliding_window_size == 29
    guarded.predict(table(30, 2), "sliding")
    assert guarded.steps[-1][1].sliding_window_size == 29  # kept for later calls
    exact = row_pipe(lookback=0, detector=Windowed(sliding_window_size=50)).fit(table(60, 2))
    exact.predict(table(50, 2), "recent")
    assert exact.steps[-1][1].sliding_window_size == 50
    for start, after in [(10, 99), (100, 100), (150, 150)]:
        est = row_pipe(lookback=0, detector=Windowed(sliding_window=start)).fit(table(120, 2))
        est.anomaly_score(table(100, 2), prediction_type="batch")
        assert est.steps[-1][1].sliding_window == after


@pytest.fixture
def recorded(monkeypatch):
    seen = []

    def fake(errors, window, threshold):
        seen.append(np.array(errors))
        return np.asarray(errors), np.full(np.shape(errors), 0.5)

    for name in ("chi_square_score", "q_score", "window_score", "adaptive_window_score"):
        monkeypatch.setattr(mod, name, fake)
    return seen


def test_score_function_inputs_by_type(recorded):
    est = row_pipe().fit(TRAIN)
    est.set_anomaly_scoring_params("Q-Score", 3)
    s, t = est.anomaly_score(NEW, return_threshold=True, prediction_type="sliding")
    assert recorded[-1].shape == (48, 1)  # training error, then the history and new rows
    np.testing.assert_array_equal(s[:, 0], NEW[:, 1])
    assert t.shape == (6, 1)
    batch = est.anomaly_score(NEW, prediction_type="batch")
    np.testing.assert_array_equal(batch, est.training_error_)  # the same whatever X holds
    np.testing.assert_array_equal(est.anomaly_score(table(3, 2, seed=5), prediction_type="training"), batch)
    np.testing.assert_array_equal(est.anomaly_score(None), est.training_error_[-1:])
    assert recorded[-1].shape == (80, 1)  # without X the training error twice
    assert est.anomaly_score(None, prediction_type="sliding").shape == (80, 1)
    labels = est.predict(NEW, "sliding")
    np.testing.assert_array_equal(labels[:, 0], np.where(NEW[:, 1] > 0.5, -1.0, 1.0))
    assert est.predict(None, "batch").shape == (40,)


def test_contextual_rows_after_prepending(monkeypatch):
    monkeypatch.setattr(mod, "contextual_score",
                        lambda errors, scoring_threshold=None, observation_window=None: [(1, 3, 4.0), (7, 20, 1.0)])
    est = row_pipe(scoring_method="Contextual-Anomaly").fit(TRAIN)
    s, t = est.anomaly_score(NEW, return_threshold=True, prediction_type="sliding")
    np.testing.assert_array_equal(s, [4, 4, 0, 0, 0, 1.0])  # 8 rows: 2 history rows, then the 6 given
    np.testing.assert_array_equal(t, np.zeros(8))
    np.testing.assert_array_equal(est.predict(NEW, "recent"), [-1.0])
    np.testing.assert_array_equal(est.predict(NEW, "batch"), [1, -1, -1, -1, 1, 1.0])
    labels = est.predict(None, "recent")
    assert labels.shape == (40, 1) and set(labels[:, 0]) == {-1.0}


def test_error_texts():
    est = row_pipe().fit(TRAIN)
    with pytest.raises(Exception, match="^Unsupported prediction type$"):
        est.predict(NEW, "forecast")
    for kind in ("forecast", "sliding_window"):
        with pytest.raises(Exception, match=r"^Not supported\.\.\.$"):
            est.anomaly_score(None, prediction_type=kind)
    est.set_anomaly_scoring_params("std_label", 2)
    with pytest.raises(Exception, match=r"^Not supported\.\.\.$"):
        est.predict(NEW, "forecast")
    with pytest.raises(Exception, match="^Wrong value$"):
        est.predict(NEW, "recent")
    with pytest.raises(ValueError, match="label method"):
        est.anomaly_score(NEW, return_threshold=True, prediction_type="sliding")
    est.set_anomaly_scoring_params("otsu", 2)
    with pytest.raises(Exception, match="^Wrong option for scoring method$"):
        est.anomaly_score(NEW, prediction_type="sliding")


# ------------------------------------------------------------------ labels

def expanding_reference(est, scores):
    ref = np.concatenate([est.training_error_, scores.reshape(len(scores), -1)])
    n = len(scores)
    out = []
    for i in range(n):
        prefix = ref[:len(ref) - n + i + 1].ravel()
        prefix = prefix[~np.isnan(prefix)]
        pipe = AnomalyPipeline()
        family = est.scoring_method.split("_")[0]
        threshold = {"std": lambda x: pipe._std_threshold(x, est.scoring_threshold),
                     "otsu": lambda x: pipe._otsu_threshold(x),
                     "contamination": lambda x: pipe._contamination_threshold(x, est.scoring_threshold),
                     "medianabsolutedev": lambda x: pipe._medianabsolutedev_threshold(x, est.scoring_threshold),
                     "max": lambda x: pipe._max_threshold(x, est.scoring_threshold)}.get(family, np.max)(prefix)
        row = scores.reshape(n, -1)[i]
        out.append(-1.0 if np.any(~np.isnan(row)) and threshold < np.nanmax(row) else 1.0)
    return np.array(out).reshape(-1, 1)


@pytest.mark.parametrize("method, setting", [("std_label", 1.0), ("otsu_label", 0), ("contamination_label", 0.2),
                                             ("medianabsolutedev_label", 1.5), ("unknown_label", 0)])
def test_expanding_labels_match_prefix_thresholds(method, setting):
    est = row_pipe(scoring_method=method, scoring_threshold=setting).fit(TRAIN)
    new = table(12, 2, seed=3) * 1.5
    labels = est.predict(new, "sliding")
    assert labels.shape == (12, 1)
    np.testing.assert_array_equal(labels, expanding_reference(est, new[:, 1]))


def test_expanding_labels_take_the_rows_nanmax():
    est = row_pipe(detector=Scorer(columns=2), scoring_method="max_label", scoring_threshold=0.5).fit(TRAIN)
    new = table(5, 2, seed=4)
    new[2, 1] = np.nan  # one row scores NaN in both columns
    labels = est.predict(new, "sliding")
    scores = np.column_stack([new[:, 1], 2 * new[:, 1]])
    np.testing.assert_array_equal(labels, expanding_reference(est, scores))
    assert labels[2, 0] == 1.0
    default = row_pipe(scoring_method="max_label").fit(TRAIN)  # factor 10: the row's own score is in its reference
    assert (default.predict(new, "sliding") == 1).all()


def test_oneshot_labels_and_noise_floor():
    est = row_pipe(scoring_method="std_oneshot_label", scoring_threshold=2).fit(TRAIN)
    err = est.training_error_[~np.isnan(est.training_error_)]
    threshold = est._get_threshold(est.training_error_)
    assert threshold == pytest.approx(err.mean() + 2 * err.std())
    new = np.column_stack([np.zeros(4), [threshold - 0.1, threshold, threshold + 0.1, 0.0]])
    np.testing.assert_array_equal(est.predict(new, "sliding")[:, 0], [1, 1, -1, 1])
    np.testing.assert_array_equal(est.predict(new[-1:], "recent"), [[1.0]])
    quiet = row_pipe(scoring_method="std_oneshot_label", scoring_threshold=0, scoring_noise_adjustment=5).fit(TRAIN)
    low = np.column_stack([np.zeros(3), [4.0, 5.0, 1.0]])
    assert (quiet.predict(low, "sliding") == 1).all()
    low[0, 1] = 5.1
    np.testing.assert_array_equal(quiet.predict(low, "sliding")[:, 0], [-1, -1, -1])


def test_pickle_round_trip():
    est = flat_pipe(scoring_method="std_label", scoring_threshold=1).fit(table())
    twin = pickle.loads(pickle.dumps(est))
    new = table(10, seed=7)
    np.testing.assert_array_equal(twin.lookback_data_X, est.lookback_data_X)
    np.testing.assert_array_equal(twin.training_error_, est.training_error_)
    np.testing.assert_array_equal(twin.predict(new, "sliding"), est.predict(new, "sliding"))
    est.set_anomaly_scoring_params("iid", 10)
    twin.set_anomaly_scoring_params("iid", 10)
    np.testing.assert_array_equal(twin.anomaly_score(new, prediction_type="sliding"),
                                  est.anomaly_score(new, prediction_type="sliding"))


def test_run_driver_road():
    est = RelationshipAD([("s", MinMaxScaler()), ("d", Translation_residual_detector())], target_columns=[0, 1],
                         store_lookback_history=False)
    est.fit(TRAIN)
    values = est.predict(TRAIN, "batch")
    assert values.shape == (40,)
    est.set_anomaly_scoring_params(scoring_method="iid", scoring_threshold=2)
    scores, thresholds = est.anomaly_score(X=TRAIN, prediction_type="batch", return_threshold=True)
    np.testing.assert_allclose(scores, values)
    np.testing.assert_array_equal(scores, thresholds)
