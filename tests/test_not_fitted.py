"""Forecasters used before fit raise scikit-learn's NotFittedError (a ValueError and an
AttributeError) naming their class, not an incidental error of the first fitted value they read;
the errors the documented behaviour fixes for an unfitted forecaster stay as they are."""
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

import zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators as fe
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster import TrendToResidualForecaster
from zentra_ts_libs.deps.drell.time_series.models.difference_ensembler_model import (
    DifferenceFlattenAutoEnsembler as SeriesDifferenceEnsembler)
from zentra_ts_libs.deps.drell.time_series.pipeline import Forecaster, PredAD
from zentra_ts_libs.drell.estimators.time_series.models.TrendToResidualForecaster import (
    TrendToResidualForecaster as TargetTrendToResidual)
from zentra_ts_libs.sklearn.compact_window_transformers import SmallDataWindowTransformer
from zentra_ts_libs.sklearn.windowed_target_regressors import ZentraWindowTransformedTargetRegressor
from zentra_ts_libs.sklearn.windowed_wrapped_regressors import ZentraWindowedWrappedRegressor
from zentra_ts_libs.utils.messages.messages import Messages

X = np.column_stack([np.arange(30.0), np.sin(np.arange(30.0))])


def window_regressor():
    inner = Pipeline([("window", SmallDataWindowTransformer(3, True)), ("impute", SimpleImputer()),
                      ("lr", LinearRegression())])
    return ZentraWindowTransformedTargetRegressor(regressor=inner, lookback_window=5, prediction_horizon=2)


def series_forecaster(cls=Forecaster):
    return cls([("flatten", Flatten()), ("lr", LinearRegression())], feature_columns=[0], target_columns=[0],
               lookback_win=3, pred_win=1, store_lookback_history=True)


MULTI = dict(multistep_prediction_strategy="multioutput")
ENSEMBLERS = [
    lambda **kw: fe.FlattenAutoEnsembler([0, 1], [0], 3, 1, **MULTI, **kw),
    lambda **kw: fe.DifferenceFlattenAutoEnsembler([0], [0], 3, 1, **MULTI, **kw),
    lambda **kw: fe.LocalizedFlattenAutoEnsembler([0], [0], 3, 1, **MULTI, **kw),
]

CASES = [
    *[(make, call) for make in ENSEMBLERS for call in (
        lambda f: f.predict(X),
        lambda f: f.predict(X, prediction_type="sliding_window"),
        lambda f: f.predict_sliding_window(X),
        lambda f: f.predict_multi_step_sliding_window(X),
        lambda f: f.score(X),
        lambda f: f.predict_proba(X),
    )],
    (lambda: ENSEMBLERS[0](store_lookback_history=True), lambda f: f.predict()),
    (lambda: ENSEMBLERS[0](store_lookback_history=True), lambda f: f.predict(X)),
    (lambda: fe.DRELLTimeSeriesEstimator([("flatten", Flatten()), ("lr", LinearRegression())], [0], [0]),
     lambda f: f._display_transformations(X)),
    (window_regressor, lambda f: f.predict(X, prediction_type="rowwise")),
    (window_regressor, lambda f: f.predict(X, prediction_type="rowwise_2d")),
    (window_regressor, lambda f: f.predict_rowwise(X)),
    (window_regressor, lambda f: f.predict_rowwise_2d(X)),
    (lambda: ZentraWindowedWrappedRegressor(LinearRegression()), lambda f: f.predict(X)),
    (TrendToResidualForecaster, lambda f: f.predict()),
    (TrendToResidualForecaster, lambda f: f.predict(X)),
    (TrendToResidualForecaster, lambda f: f.predict(X, prediction_type="sliding")),
    (TrendToResidualForecaster, lambda f: f.predict_sliding_window(X)),
    (TrendToResidualForecaster, lambda f: f.predict_multi_step_sliding_window(X, 2)),
    (TrendToResidualForecaster, lambda f: f.predict_interval()),
    (TargetTrendToResidual, lambda f: f.predict()),
    (TargetTrendToResidual, lambda f: f.predict_sliding_window(X)),
    (TargetTrendToResidual, lambda f: f.predict_multi_step_sliding_window(X, 2)),
    (TargetTrendToResidual, lambda f: f.predict_interval()),
    (series_forecaster, lambda f: f.predict(None)),
    (series_forecaster, lambda f: f.predict(X, prediction_type="sliding")),
    (lambda: series_forecaster(PredAD), lambda f: f.predict(X)),
    (lambda: SeriesDifferenceEnsembler(feature_columns=[0], target_columns=[0], lookback_win=3, pred_win=1,
                                       store_lookback_history=True), lambda f: f.predict(None)),
]


@pytest.mark.parametrize("make, call", CASES)
def test_an_unfitted_forecaster_raises_not_fitted_error(make, call):
    model = make()
    with pytest.raises(NotFittedError, match=f"^This {type(model).__name__} instance is not fitted yet"):
        call(model)


def test_the_documented_errors_of_an_unfitted_forecaster_stay():
    model = window_regressor()
    assert model.predict() is None and model.predict_forecast() is None  # no stored forecast yet
    with pytest.raises(Exception) as failure:
        model.predict(X)
    # the general error of a window that cannot be joined, telling why
    assert type(failure.value) is Exception
    not_fitted = ("This ZentraWindowTransformedTargetRegressor instance is not fitted yet. Call 'fit' with "
                  "appropriate arguments before using this estimator.")
    assert str(failure.value) == Messages.get_message(not_fitted, message_id="VERERIVEZIRU0055E")
    assert isinstance(failure.value.__cause__, NotFittedError)
