"""The top-level forecasting pipeline."""
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.sklearn.forecast_pipeline_operator import ZentraTSPipeline


class LastValues(BaseEstimator):
    """Forecasts the last rows it was fitted on; new rows replace them."""

    def fit(self, X, y=None):
        self.last_ = np.asarray(X)[-2:]
        return self

    def predict(self, X=None, horizon=1):
        rows = self.last_ if X is None else np.asarray(X)[-2:]
        return np.repeat(rows[-1:], horizon, axis=0)


def test_is_a_scikit_learn_pipeline_that_forecasts_without_new_rows():
    X = np.arange(12.0).reshape(6, 2)
    pipe = ZentraTSPipeline(steps=[("scale", StandardScaler()), ("fc", LastValues())], memory=None, verbose=False)
    assert isinstance(pipe, Pipeline) and pipe[-1] is pipe.steps[-1][1]
    pipe.fit(X)
    scaled_last = StandardScaler().fit_transform(X)[-1:]
    assert np.allclose(pipe.predict(), scaled_last)
    assert np.allclose(pipe.predict(None, horizon=3), np.repeat(scaled_last, 3, axis=0))
    assert np.allclose(pipe.predict(X[:3]), StandardScaler().fit(X).transform(X[:3])[-1:])
    restored = pickle.loads(pickle.dumps(pipe))
    assert type(restored) is ZentraTSPipeline and np.allclose(restored.predict(), scaled_last)
    assert type(clone(pipe)) is ZentraTSPipeline


def test_predict_is_offered_only_when_the_last_step_predicts():
    assert hasattr(ZentraTSPipeline([("lr", LinearRegression())]), "predict")
    assert not hasattr(ZentraTSPipeline([("scale", StandardScaler())]), "predict")
