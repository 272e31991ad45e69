import logging
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from zentra_ts_libs.utils.forecast_series_pipe import TSPipeline

LOGGER = "zentra_ts_libs.utils.forecast_series_pipe"
NAN = np.nan


class Recorder(BaseEstimator):
    """A final step that records what fit, predict and _adjust_indices receive."""

    def __init__(self, fail_fit=False):
        self.fail_fit = fail_fit

    def fit(self, X, y=None):
        if self.fail_fit:
            raise RuntimeError("fit failed")
        self.fitted_with_ = np.array(X)
        return self

    def predict(self, X=None, **kwargs):
        self.seen_ = (X, kwargs)
        return "forecast"

    def _adjust_indices(self, target_columns, feature_columns):
        self.adjusted_ = (target_columns, feature_columns)


class FakeEnsembler(Recorder):
    def __init__(self, future=False):
        self.future = future

    @property
    def is_future_exogenous_pipeline_(self):
        return self.future


def exogenous(h=3, final=None, state=(7.0, 9.0)):
    return TSPipeline([("f", final or Recorder())], feature_columns=[0, 1, 2], target_columns=[0],
                      prediction_horizon=h, exogenous_state_=None if state is None else np.array(state))


# ------------------------------------------------------------------ construction and state

@pytest.mark.parametrize("features, targets, want_features, exo, idx", [
    (-1, [2, 0], [2, 0], False, []),
    ([1, 0], [0, 1], [1, 0], False, []),
    ([0, 1, 2], [0], [0, 1, 2], True, [1, 2]),
    ([0, 3, 1], [1], [0, 3, 1], True, [0, 3]),
    ([], [0], [], True, []),
])
def test_construction(features, targets, want_features, exo, idx):
    p = TSPipeline([("f", Recorder())], feature_columns=features, target_columns=targets, memory=None)
    assert p.feature_columns == want_features and p.is_exogenous_pipeline_ is exo
    assert p._get_exogenous_indices() == idx
    assert p.future_exogenous_cache_ is None and p.exogenous_state_ is None
    assert type(p.default_exogenous_model_).__name__ == "previous"
    assert p.default_exogenous_model_.default_value == 0
    assert set(p.get_params(deep=False)) == {"steps", "feature_columns", "target_columns", "prediction_horizon",
                                             "exogenous_state_"}


def test_clone_starts_from_the_state():
    p = exogenous()
    p.fit(np.array([[1.0, 2.0, 3.0], [5.0, 7.0, 8.0]]))
    q = clone(p)
    np.testing.assert_array_equal(q.exogenous_state_, [7.0, 8.0])
    assert q.is_exogenous_pipeline_ and q.future_exogenous_cache_ is None
    assert q.default_exogenous_model_ is not p.default_exogenous_model_
    assert q.predict(None) == "forecast"


@pytest.mark.parametrize("table, state", [
    ([[1, 1, 1], [2, 3, 4], [5, 7, 9]], [7, 9]),
    ([[1, 2, 1], [2, 4, 4], [5, NAN, 9]], [4, 9]),
    ([[1, NAN, 1], [2, NAN, 4], [5, NAN, 9]], [0, 9]),
    ([[NAN, NAN, NAN], [2, 3, NAN], [5, 7, 9]], [7, 9]),
])
def test_fit_saves_the_state(table, state):
    p = exogenous(state=None)
    p.fit(np.array(table, dtype=float))
    assert p.exogenous_state_.dtype == np.float64
    np.testing.assert_array_equal(p.exogenous_state_, state)
    np.testing.assert_array_equal(p.steps[0][1].fitted_with_, np.array(table, dtype=float))


def test_complete_last_row_leaves_the_imputer_alone(monkeypatch):
    p = exogenous(state=None)
    monkeypatch.setattr(p.default_exogenous_model_, "transform", lambda X: pytest.fail("imputer ran"), raising=False)
    p.fit(np.array([[NAN, NAN, NAN], [5.0, 7.0, 9.0]]))
    np.testing.assert_array_equal(p.exogenous_state_, [7, 9])


def test_state_failures_fit_no_step():
    class Identity(BaseEstimator):
        def transform(self, X):
            return np.asarray(X, dtype=float)

    p = exogenous()
    p.default_exogenous_model_ = Identity()
    with pytest.raises(ValueError, match="Unable to properly save state for exogenous features"):
        p.fit(np.array([[1.0, 2.0, 3.0], [4.0, NAN, 6.0]]))
    np.testing.assert_array_equal(p.exogenous_state_, [7, 9])
    assert not hasattr(p.steps[0][1], "fitted_with_")
    with pytest.raises(ValueError, match="needs the training table X"):
        exogenous().fit(None)
    # a step failing after the state was taken keeps the new state
    q = exogenous(final=Recorder(fail_fit=True))
    with pytest.raises(RuntimeError, match="fit failed"):
        q.fit(np.array([[1.0, 2.0, 3.0]]))
    np.testing.assert_array_equal(q.exogenous_state_, [2, 3])


def test_non_exogenous_fit_keeps_the_state():
    p = TSPipeline([("f", Recorder())], feature_columns=-1, target_columns=[2, 0])
    p.fit(np.ones((3, 3)))
    assert p.exogenous_state_ is None


def test_adjust_indices():
    p = exogenous()
    with pytest.raises(RuntimeError, match="Should not call adjust_indices on an exogenous pipeline"):
        p._adjust_indices(target_columns=[3], feature_columns=[3])
    assert (p.target_columns, p.feature_columns) == ([0], [0, 1, 2])
    hookless = FunctionTransformer()
    hookless._adjust_indices = "not callable"
    q = TSPipeline([("a", hookless), ("b", LinearRegression()), ("f", Recorder())], feature_columns=[0],
                   target_columns=[0])
    q._adjust_indices(target_columns=[3], feature_columns=[3, 4])
    assert (q.target_columns, q.feature_columns, q.is_exogenous_pipeline_) == ([3], [3, 4], False)
    assert q.steps[-1][1].adjusted_ == ([3], [3, 4])
    q._adjust_indices()
    assert (q.target_columns, q.feature_columns) == ([], [])


# ------------------------------------------------------------------ future exogenous rows

@pytest.mark.parametrize("X, supplied, want", [
    (None, None, [[7, 9]] * 3),
    (None, [[1, 2]], [[1, 2]] * 3),
    (None, [[1, NAN], [NAN, 5]], [[1, 9], [1, 5], [1, 5]]),
    (None, np.zeros((0, 2)), [[7, 9]] * 3),
    (None, np.zeros((2, 0)), [[7, 9]] * 3),
    ([[0, 3, 8, 0], [0, 4, NAN, 0]], None, [[4, 8]] * 3),
    ([[0, 3, 8, 0], [0, 4, NAN, 0]], [[NAN, 1]], [[4, 1]] * 3),
])
def test_future_rows(X, supplied, want, caplog):
    p = exogenous()
    X = None if X is None else np.array(X, dtype=float)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert p.predict(X, supporting_features=supplied) == "forecast"
    got = p.steps[0][1].seen_[1]["supporting_features"]
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(p.future_exogenous_cache_, want)
    assert got.dtype == np.float64 and not caplog.records
    np.testing.assert_array_equal(p.exogenous_state_, [7, 9])


def test_future_rows_cut_and_refused(caplog):
    p = exogenous()
    five = np.arange(10, dtype=float).reshape(5, 2)
    five[1, 0] = NAN
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        p.predict(supporting_features=five)
    assert [r.getMessage() for r in caplog.records] == ["Using the first 3 rows of provided future exogenous."]
    np.testing.assert_array_equal(p.future_exogenous_cache_, [[0, 1], [0, 3], [4, 5]])
    cache = p.future_exogenous_cache_
    with pytest.raises(ValueError, match="Provided future exogenous value must be None or have 2 columns."):
        p.predict(supporting_features=np.ones((2, 3)))
    assert p.future_exogenous_cache_ is cache
    with pytest.raises(ValueError):
        p.predict(supporting_features=np.ones(2))  # one-dimensional: the array check refuses it
    with pytest.raises(ValueError, match="no exogenous state"):
        exogenous(state=None).predict()


def test_verbose_is_logged_and_kept_back(caplog):
    p = exogenous()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        p.predict(None, verbose=True, prediction_type="forecast")
    messages = [r.getMessage() for r in caplog.records]
    assert len(messages) == 2 and messages[0].startswith("Future exogenous in: ")
    assert messages[1].startswith("Future exogenous out: ") and messages[1].endswith("dtype: float64")
    assert set(p.steps[0][1].seen_[1]) == {"supporting_features", "prediction_type"}


def test_warnings(caplog):
    from zentra_ts_libs.utils.messages.messages import Messages
    text10 = Messages.get_message(message_id="VERERIVEZIRU0010W")
    text11 = Messages.get_message(message_id="VERERIVEZIRU0011W")
    assert text10 and text11

    def warnings_of(p, **kw):
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            p.predict(None, **kw)
        return [r.getMessage() for r in caplog.records]

    plain = TSPipeline([("f", Recorder())], feature_columns=[0], target_columns=[0])
    assert warnings_of(plain, supporting_features=None, verbose=True) == [text11]
    assert plain.steps[0][1].seen_[1] == {"supporting_features": None, "verbose": True}
    assert warnings_of(plain) == []
    assert warnings_of(exogenous(final=FakeEnsembler()), supporting_features=None) == [text10]
    assert warnings_of(exogenous(final=FakeEnsembler()), prediction_type="forecast") == []
    assert warnings_of(exogenous(final=FakeEnsembler(future=True)), supporting_features=None) == []
    assert warnings_of(exogenous(), supporting_features=[[1, 2]]) == []


def test_no_exogenous_columns_hand_over_none():
    p = TSPipeline([("f", Recorder())], target_columns=[0], prediction_horizon=2)
    p.fit(np.ones((3, 2)))
    assert p.exogenous_state_.shape == (0,)
    p.predict(np.ones((1, 2)))
    assert p.steps[0][1].seen_[1] == {"supporting_features": None}
    assert p.future_exogenous_cache_.shape == (2, 0)


@pytest.mark.parametrize("h, error", [(0, ValueError), (-1, ValueError), (1.5, TypeError)])
def test_bad_horizon(h, error):
    with pytest.raises(error, match="prediction_horizon"):
        exogenous(h=h).predict()


# ------------------------------------------------------------------ restore

class OldForecaster(BaseEstimator):
    def __init__(self, target_column_indices=None, prediction_win=None):
        self.target_column_indices = target_column_indices
        self.prediction_win = prediction_win

    def fit(self, X, y=None):
        return self


def old_state(final, drop):
    p = TSPipeline([("f", final)], feature_columns=[5], target_columns=[5], prediction_horizon=3)
    state = p.__getstate__()
    for key in drop:
        state.pop(key)
    restored = TSPipeline.__new__(TSPipeline)
    return restored, state


OLD_KEYS = ("is_exogenous_pipeline_", "feature_columns", "target_columns", "prediction_horizon",
            "exogenous_state_")


def test_restore_infers_settings(caplog):
    restored, state = old_state(OldForecaster([2], 12), OLD_KEYS)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        restored.__setstate__(state)
    assert (restored.feature_columns, restored.target_columns, restored.prediction_horizon) == ([2], [2], 12)
    assert restored.is_exogenous_pipeline_ is False and restored.exogenous_state_ is None
    assert caplog.records[0].getMessage() == "Inferring parameters" and len(caplog.records) == 2
    # stored attributes are never overwritten
    restored, state = old_state(OldForecaster([2], 12), ("is_exogenous_pipeline_",))
    restored.__setstate__(state)
    assert (restored.feature_columns, restored.prediction_horizon) == ([5], 3)


def test_restore_without_target_positions_warns(caplog):
    class Bare(BaseEstimator):
        pred_win = 4

        def fit(self, X, y=None):
            return self

    restored, state = old_state(Bare(), OLD_KEYS)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        restored.__setstate__(state)
    assert "Encounter an issue inferring parameters" in [r.getMessage() for r in caplog.records
                                                         if r.levelno == logging.WARNING]
    assert (restored.feature_columns, restored.target_columns, restored.prediction_horizon) == ([], [], 4)


def test_restore_with_flag_only_fills_the_state(caplog):
    restored, state = old_state(OldForecaster([2], 12), ("exogenous_state_",))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        restored.__setstate__(state)
    assert restored.exogenous_state_ is None and not caplog.records


# ------------------------------------------------------------------ the service's forecasters

def ramp(rows=40):
    t = np.arange(rows, dtype=float)
    return np.column_stack([2 * t + 1, 100 - 3 * t, np.sin(t)])


def windowed(features, targets, horizon, look_ahead):
    from zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators import (
        DRELLTimeSeriesEstimator)
    from zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms import Flatten
    window = Flatten(feature_col_index=features, target_col_index=targets, lookback_win=3, pred_win=horizon,
                     look_ahead_fcol_index=look_ahead)
    return DRELLTimeSeriesEstimator([("window", window), ("lr", LinearRegression())], features, targets,
                                    lookback_win=3, pred_win=horizon, look_ahead_fcolumns=look_ahead)


def trend_residual(features, targets, horizon, look_ahead):
    from zentra_ts_libs.drell.estimators.time_series.models.MultiTrendToResidualForecaster import (
        MultiTrendToResidualForecaster)
    return MultiTrendToResidualForecaster(feature_columns=features, target_columns=targets, lookback_win=4,
                                          prediction_win=horizon, n_jobs=1)


def small_data(features, targets, horizon, look_ahead):
    from sklearn.impute import SimpleImputer
    from zentra_ts_libs.sklearn.compact_window_transformers import SmallDataWindowTransformer
    from zentra_ts_libs.sklearn.windowed_target_regressors import ZentraWindowTransformedTargetRegressor
    inner = Pipeline([("window", SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True)),
                      ("impute", SimpleImputer()), ("lr", LinearRegression())])
    return ZentraWindowTransformedTargetRegressor(feature_columns=features, target_columns=targets, regressor=inner,
                                                  lookback_window=6, prediction_horizon=horizon)


@pytest.mark.parametrize("make", [windowed, trend_residual, small_data])
@pytest.mark.parametrize("features, targets, look_ahead", [([0, 1], [0, 1], []), ([0, 1, 2], [0, 1], [2])])
def test_service_forecasters(make, features, targets, look_ahead, tmp_path):
    X = ramp()
    forecaster = make(features, targets, 2, look_ahead)
    p = TSPipeline([("f", forecaster)], feature_columns=features, target_columns=targets, prediction_horizon=2)
    p.fit(X)
    exo = p.is_exogenous_pipeline_
    kw = {"supporting_features": np.sin(np.arange(40, 42.0)).reshape(2, 1)} if exo else {}
    got = np.asarray(p.predict(X, **kw))
    assert got.shape[-1] == 2 and np.isfinite(got).all()
    if exo:
        np.testing.assert_array_equal(p.future_exogenous_cache_, kw["supporting_features"])
        np.testing.assert_array_equal(p.exogenous_state_, X[-1, 2:])  # the last row's exogenous value, copied
    if make is windowed:
        t = np.arange(40, 42.0)
        np.testing.assert_allclose(got, np.column_stack([2 * t + 1, 100 - 3 * t]), atol=1e-6)
    from zentra_ts_libs.utils.score import Score
    path = str(tmp_path / "pipe.pkl")
    assert Score.save(p, path)
    back = Score.load(path)
    assert type(back) is TSPipeline and back.is_exogenous_pipeline_ == exo
    np.testing.assert_array_equal(np.asarray(back.predict(X, **kw)), got)
    again = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(np.asarray(again.predict(X, **kw)), got)
    assert Score.get_estimator(p) is forecaster


def test_engine_forecaster_takes_the_future_rows():
    from zentra_ts_libs.deps.morva.sklearn_wrappers.forecasters.engine_forecaster_wrappers import TarvoForecaster
    rng = np.random.default_rng(0)
    t = np.arange(200)
    x = 10 + np.sin(2 * np.pi * t / 12) + 0.1 * rng.normal(size=200)
    X = np.column_stack([t, 5 + 2 * x, x])
    f = TarvoForecaster(algorithm="arimax", ts_icol_loc=[0], target_column_indices=[1], feature_column_indices=[1, 2],
                        prediction_horizon=2, log_transform=False)
    p = TSPipeline([("f", f)], feature_columns=[1, 2], target_columns=[1], prediction_horizon=2).fit(X)
    np.testing.assert_array_equal(p.exogenous_state_, [x[-1]])
    forecast = p.predict(supporting_features=np.array([[20.0], [np.nan]]))
    np.testing.assert_array_equal(p.future_exogenous_cache_, [[20.0], [20.0]])
    assert forecast.shape == (2, 1)
    assert forecast[:, 0] == pytest.approx([45.0, 45.0], abs=1.0)
    assert p.predict()[:, 0] == pytest.approx(5 + 2 * x[-1], abs=1.0)
