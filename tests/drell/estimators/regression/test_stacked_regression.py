"""Stacking of regressors over their in-sample predictions."""
import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, Ridge

from zentra_ts_libs.drell.estimators.regression.stacked_regression import StackRegressor

RNG = np.random.default_rng(3)
X = RNG.normal(size=(30, 3))
Y = X @ np.array([1.0, -2.0, 0.5]) + 0.1 * RNG.normal(size=30)


class Recorder(BaseEstimator, RegressorMixin):
    """A meta model that remembers the columns it was trained on."""

    def fit(self, X, y):
        self.seen_ = X
        self.model_ = LinearRegression().fit(X.toarray() if sp.issparse(X) else X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X.toarray() if sp.issparse(X) else X)


class TwoOutputs(BaseEstimator, RegressorMixin):
    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.column_stack([np.zeros(len(X)), np.ones(len(X))])


@pytest.mark.parametrize(
    "base, flag, columns",
    [
        ([LinearRegression(), Ridge()], True, 5),  # input columns, then one per base model
        ([LinearRegression(), Ridge()], False, 2),
        ((LinearRegression(), TwoOutputs()), False, 3),  # two outputs give two adjacent columns
    ],
)
def test_meta_model_input(base, flag, columns):
    model = StackRegressor(base, Recorder(), use_meta_features_only=flag)
    assert model.fit(X, Y) is model
    seen = model.meta_model_.seen_
    assert seen.shape == (30, columns)
    first_meta = 3 if flag else 0
    if flag:
        assert np.array_equal(seen[:, :3], X)
    assert np.allclose(seen[:, first_meta], model.base_models_[0].predict(X))
    assert type(model.base_models_) is type(base)
    assert np.allclose(model.predict(X), model.meta_model_.predict(seen))  # same layout in predict


def test_refit_trains_clones_or_the_given_objects():
    base, meta = [LinearRegression()], LinearRegression()
    copies = StackRegressor(base, meta).fit(X, Y)
    assert copies.base_models_[0] is not base[0] and not hasattr(base[0], "coef_") and not hasattr(meta, "coef_")
    same = StackRegressor(base, meta, refit=False).fit(X, Y)
    assert same.base_models_ is base and same.meta_model_ is meta and hasattr(base[0], "coef_")
    assert same.score(X, Y) > 0.95


def test_sparse_input_stays_sparse():
    Xs = sp.csr_matrix(X)
    model = StackRegressor([LinearRegression()], Recorder()).fit(Xs, Y)
    assert sp.issparse(model.meta_model_.seen_) and model.meta_model_.seen_.shape == (30, 4)
    assert np.allclose(model.meta_model_.seen_.toarray()[:, :3], X)


@pytest.mark.parametrize("call", ["predict", "_generate_meta_features"])
def test_unfitted_model_raises_not_fitted(call):
    with pytest.raises(NotFittedError, match="StackRegressor is not fitted"):
        getattr(StackRegressor([LinearRegression()], LinearRegression()), call)(X)


def test_empty_base_models_cannot_be_stacked():
    with pytest.raises(ValueError):
        StackRegressor([], LinearRegression()).fit(X, Y)


@pytest.mark.parametrize("value, keeps_inputs", [("yes", True), (1, True), (None, False), (0, False), ([], False)])
def test_flags_are_tested_by_their_truth(value, keeps_inputs):
    model = StackRegressor([LinearRegression()], LinearRegression(), use_meta_features_only=value, refit=value)
    model.fit(X, Y)
    assert model.meta_model_.n_features_in_ == (X.shape[1] + 1 if keeps_inputs else 1)
    assert (model.meta_model_ is not model.meta_model) is keeps_inputs  # refit clones
