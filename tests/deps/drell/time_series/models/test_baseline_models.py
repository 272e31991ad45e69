"""The zero, mean and moving-average baseline forecasters and the empty model modules."""
import importlib
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone

from zentra_ts_libs.deps.drell.time_series.models.base import StateSpaceEstimator
from zentra_ts_libs.deps.drell.time_series.models.mean import MeanModel
from zentra_ts_libs.deps.drell.time_series.models.moving_mean_model import MovingAverageModel
from zentra_ts_libs.deps.drell.time_series.models.zero import ZeroModel

TABLE = np.arange(30, dtype=float).reshape(10, 3)  # row r holds 3r, 3r+1, 3r+2


@pytest.mark.parametrize("cls, doc, params", [
    (ZeroModel, "A base line prediction model : predict what you know",
     ["time_column", "feature_columns", "target_columns", "lookback_win", "pred_win"]),
    (MeanModel, "A base line prediction model : predict training mean",
     ["time_column", "feature_columns", "target_columns", "pred_win"]),
    (MovingAverageModel, "A baseline prediction model : predicts mean of the lookback window",
     ["time_column", "feature_columns", "target_columns", "lookback_win", "pred_win"]),
])
def test_class_form(cls, doc, params):
    assert cls.__mro__[1:3] == (StateSpaceEstimator, BaseEstimator)
    assert cls.__doc__.startswith(doc)
    assert list(inspect.signature(cls).parameters) == params
    est = cls()
    assert est.get_params()["target_columns"] == [0] and est.pred_win == 1
    assert cls().target_columns is not est.target_columns
    # the windowed pipelines push their window parameters through set_params
    pushed = {k: v for k, v in dict(feature_columns=[0, 1], target_columns=[1], lookback_win=4, pred_win=2,
                                    time_column=[0]).items() if k in params}
    assert clone(est.set_params(**pushed)).get_params() == {**est.get_params(), **pushed}


@pytest.mark.parametrize("name", ["theta", "holt"])
def test_empty_modules_define_nothing(name):
    module = importlib.import_module(f"zentra_ts_libs.deps.drell.time_series.models.{name}")
    assert [k for k in vars(module) if not k.startswith("__")] == []


@pytest.mark.parametrize("lookback, row", [(1, 9), (3, 7), (10, 0), (20, 0)])
def test_zero_model_keeps_the_row_lookback_places_from_the_end(lookback, row):
    est = ZeroModel(target_columns=[0, 2], lookback_win=lookback).fit(TABLE)
    np.testing.assert_array_equal(est._last_known_value, TABLE[row, [0, 2]])
    np.testing.assert_array_equal(est.predict(), [TABLE[row, [0, 2]]])


def test_zero_model_horizon_and_prediction_types():
    est = ZeroModel(target_columns=[0, 2]).fit(TABLE)
    a, b = TABLE[9, 0], TABLE[9, 2]
    est.pred_win = 3  # read at predict
    np.testing.assert_array_equal(est.predict(), [[a, b, a, b, a, b]])
    sliding = est.predict(TABLE, prediction_type="sliding")
    assert sliding.shape == (8, 6) and (sliding == [a, b, a, b, a, b]).all()
    for other in ("training", "Sliding", "rolling", None):
        assert est.predict(TABLE, prediction_type=other).shape == (1, 6)
    assert est.predict(TABLE[:2], prediction_type="sliding").shape == (0, 6)


@pytest.mark.parametrize("X, text", [
    (None, "X cannot be None for this option"),
    (TABLE[:1], "X must be > pred_win for this option"),
])
def test_zero_model_refuses_sliding_without_enough_rows(X, text):
    est = ZeroModel(pred_win=3).fit(TABLE)
    with pytest.raises(Exception, match=text) as info:
        est.predict(X, prediction_type="sliding")
    assert type(info.value) is Exception


def test_mean_model_means_and_prediction_types():
    X = TABLE.copy()
    X[4, 2] = np.nan
    est = MeanModel(target_columns=[0, 2], pred_win=3).fit(X)
    assert est._mean.shape == (1, 2)
    assert est._mean[0, 0] == TABLE[:, 0].mean() and np.isnan(est._mean[0, 1])
    assert est.predict().shape == (1, 6)
    assert est.predict(TABLE, prediction_type="sliding").shape == (8, 6)
    assert est.predict(TABLE[:3], prediction_type="sliding").shape == (1, 6)
    assert est.predict(TABLE[:7], prediction_type="training").shape == (7, 6)
    assert est.predict(None, prediction_type="Training").shape == (1, 6)


@pytest.mark.parametrize("X, kind, text", [
    (None, "sliding", "X cannot be None for this option"),
    (None, "training", "X cannot be None for this option"),
    (TABLE[:2], "sliding", "X must be > pred_win for this option"),
])
def test_mean_model_errors(X, kind, text):
    est = MeanModel(pred_win=3).fit(TABLE)
    with pytest.raises(Exception, match=text) as info:
        est.predict(X, prediction_type=kind)
    assert type(info.value) is Exception


@pytest.mark.parametrize("cls", [ZeroModel, MeanModel, MovingAverageModel])
def test_frames_are_read_by_position_and_integers_give_floats(cls):
    frame = pd.DataFrame(TABLE.astype(int), columns=["c", "b", "a"])
    from_frame = cls(target_columns=[2, 0]).fit(frame).predict()
    from_array = cls(target_columns=[2, 0]).fit(TABLE).predict()
    assert from_frame.dtype == np.float64
    np.testing.assert_array_equal(from_frame, from_array)


@pytest.mark.parametrize("cls", [ZeroModel, MeanModel, MovingAverageModel])
def test_fitted_models_pickle(cls):
    est = cls(target_columns=[0, 1], pred_win=2).fit(TABLE)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(est)).predict(), est.predict())


@pytest.mark.parametrize("window, pred_win, expected", [
    ([1.0, 2.0, 3.0], 3, [2.0, 7 / 3, 22 / 9]),
    ([1.0, np.nan, 3.0], 3, [2.0, 2.5, 2.5]),
    ([1.0, 2.0, 3.0], 1, [2.0]),
    ([1.0, 2.0, 3.0], 0, []),
    ([np.nan, np.nan], 2, [np.nan, np.nan]),
])
def test_moving_average_rolls_the_window(window, pred_win, expected):
    X = np.array(window).reshape(-1, 1)
    est = MovingAverageModel(lookback_win=len(window), pred_win=pred_win).fit(X)
    got = est.predict()
    assert got.shape == (pred_win, 1)
    np.testing.assert_allclose(got.ravel(), expected, rtol=0, atol=1e-15)


def test_moving_average_window_lengths():
    X = np.arange(1.0, 6.0).reshape(-1, 1)
    assert MovingAverageModel(lookback_win=3).fit(X).lookback_X.ravel().tolist() == [3.0, 4.0, 5.0]
    assert MovingAverageModel(lookback_win=9).fit(X).lookback_X.ravel().tolist() == [1, 2, 3, 4, 5]
    empty = MovingAverageModel(lookback_win=0, pred_win=2).fit(X)
    assert empty.lookback_X.shape == (0, 1) and np.isnan(empty.predict()).all()


def test_moving_average_forecast_after_given_rows_uses_all_their_columns():
    est = MovingAverageModel(lookback_win=2, pred_win=2)  # unfitted: X given reads no fitted state
    X = np.array([[1.0, 10.0], [2.0, 20.0], [4.0, 40.0]])
    np.testing.assert_allclose(est.predict(X), [[3.0, 30.0], [3.5, 35.0]])


@pytest.mark.parametrize("rows, lookback, pred_win, expected", [
    (5, 2, 1, [1.5, 2.5, 3.5]),
    (5, 2, 3, [1.5, 2.5, 3.5]),  # pred_win only enters the size check
    (2, 2, 0, []),
])
def test_moving_average_sliding_means(rows, lookback, pred_win, expected):
    X = np.arange(1.0, rows + 1).reshape(-1, 1)
    got = MovingAverageModel(lookback_win=lookback, pred_win=pred_win).predict(X, prediction_type="sliding")
    assert got.shape == (rows - lookback, 1)
    np.testing.assert_allclose(got.ravel(), expected)


def test_moving_average_sliding_matches_nanmean_on_a_large_table():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(3000, 4))
    X[rng.random(X.shape) < 0.1] = np.nan
    got = MovingAverageModel(lookback_win=50).predict(X, prediction_type="sliding")
    expected = np.array([np.nanmean(X[i:i + 50], axis=0) for i in range(len(X) - 50)])
    np.testing.assert_allclose(got, expected, rtol=1e-13)


@pytest.mark.parametrize("X, kind, error, text", [
    (None, "sliding", Exception, "X cannot be None for this option"),
    (np.zeros((3, 1)), "sliding", Exception, "size of X is not enough for this option"),
    (np.zeros((4, 1)), "rolling", ValueError, "'rolling'"),
    (np.zeros((4, 1)), "Forecast", ValueError, "'Forecast'"),
    (np.zeros((4, 1)), None, ValueError, "None"),
    (np.zeros((4, 1)), 3, TypeError, "prediction_type"),
])
def test_moving_average_prediction_type_errors(X, kind, error, text):
    with pytest.raises(error, match=text):
        MovingAverageModel(lookback_win=2, pred_win=2).predict(X, prediction_type=kind)


def test_moving_average_forecast_without_fit_is_a_missing_attribute():
    with pytest.raises(AttributeError, match="lookback_X"):
        MovingAverageModel().predict()
