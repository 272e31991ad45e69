"""ModelbasedFeatureGenerator: predictions, class probabilities, then the table."""
import pickle

import joblib
import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.multioutput import MultiOutputRegressor
from sklearn.svm import SVC
from sklearn.tree import DecisionTreeRegressor

from zentra_ts_libs.deps.drell.feature_engineering.model_feature_generator import ModelbasedFeatureGenerator

RNG = np.random.default_rng(3)
X = RNG.normal(size=(40, 4))
Y = (X[:, 0] + X[:, 1] > 0).astype(int) + (X[:, 2] > 1).astype(int)  # three classes


class ProbaRegressor(DecisionTreeRegressor):
    def predict_proba(self, X):  # not a classifier: never used
        raise AssertionError("called")


class FailingLookup(ClassifierMixin, BaseEstimator):
    def fit(self, X, y):
        self.classes_ = np.unique(y)
        return self

    def predict(self, X):
        return np.zeros(len(X))

    @property
    def predict_proba(self):
        raise RuntimeError("no probabilities here")


@pytest.mark.parametrize("estimator, width", [(LinearRegression(), 1 + 4), (LogisticRegression(), 1 + 3 + 4),
                                              (SVC(), 1 + 4), (ProbaRegressor(), 1 + 4), (FailingLookup(), 1 + 4)])
def test_columns_left_to_right(estimator, width):
    g = ModelbasedFeatureGenerator(estimator)
    assert g.fit(X, Y) is g and g.y_shape == 1
    out = g.transform(X)
    assert out.shape == (40, width)
    np.testing.assert_array_equal(out[:, 0], estimator.predict(X))
    np.testing.assert_array_equal(out[:, -4:], X)
    if width == 8:
        np.testing.assert_allclose(out[:, 1:4], estimator.predict_proba(X))


def test_target_width_frames_and_fitting_in_place():
    est = MultiOutputRegressor(LinearRegression())
    g = ModelbasedFeatureGenerator(estimator=est)
    Y3 = np.column_stack([X[:, 0], X[:, 1] * 2, X[:, 2] - 1])
    out = g.fit(pd.DataFrame(X), Y3).transform(pd.DataFrame(X))
    assert g.y_shape == 3 and out.shape == (40, 7) and g.estimator is est
    np.testing.assert_allclose(out[:, :3], Y3, atol=1e-8)
    g.fit(X, Y3[:, :1])
    assert g.y_shape == 1
    prefit = LinearRegression().fit(X, X[:, 3])
    assert ModelbasedFeatureGenerator(prefit).transform(X).shape == (40, 5)
    assert clone(g).y_shape == 1 and "y_shape" not in g.get_params()
    with pytest.raises(AttributeError):
        ModelbasedFeatureGenerator(LinearRegression()).fit(X, list(X[:, 0]))


def test_errors_pass_through():
    with pytest.raises(TypeError):
        ModelbasedFeatureGenerator()
    with pytest.raises(TypeError):
        ModelbasedFeatureGenerator(LinearRegression()).fit(X)
    with pytest.raises(NotFittedError):
        ModelbasedFeatureGenerator(LogisticRegression()).transform(X)
    bad = X.copy()
    bad[0, 0] = np.nan
    with pytest.raises(ValueError):
        ModelbasedFeatureGenerator(LinearRegression()).fit(X, X[:, 0]).transform(bad)


def test_text_forms_pickling_and_processes():
    class Sub(ModelbasedFeatureGenerator):
        pass
    assert str(Sub(LinearRegression())) == repr(Sub(LinearRegression())) == "Sub(estimator=LinearRegression())"
    g = ModelbasedFeatureGenerator(LogisticRegression()).fit(X, Y)
    restored = pickle.loads(pickle.dumps(g))
    np.testing.assert_array_equal(restored.transform(X), g.transform(X))
    remote = joblib.Parallel(n_jobs=2, backend="loky")(joblib.delayed(lambda m: m.fit(X, Y).transform(X))(clone(g))
                                                       for _ in range(2))
    np.testing.assert_array_equal(remote[0], g.transform(X))
