"""A test-only stand-in for the column transformers' module, installed into sys.modules while the
real module is not importable: the base class `TSColumnTransformer` with what the windowed
pipelines read of it (fit_transform appends the generated columns, transform checks the width)."""
import sys
import types

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_array, check_is_fitted

MODULE = "zentra_ts_libs.deps.drell.preprocessing.column_window_transformer"


class TSColumnTransformer(BaseEstimator, TransformerMixin):
    def __init__(self, time_column=None, feature_columns=None, replace=False):
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.replace = replace

    def _check(self, X):
        X[:, self.feature_columns] = check_array(X[:, self.feature_columns], accept_sparse=True, dtype=None)

    def _combine(self, X, generated):
        return generated if self.replace else np.hstack([X, generated])

    def fit_transform(self, X, y=None):
        self._check(X)
        self.n_features_ = X.shape[1]
        generated = self._generate_fit_features(X)
        self.n_features_created_ = generated.shape[1]
        return self._combine(X, generated)

    def fit(self, X, y=None):
        self.fit_transform(X, y)
        return self

    def transform(self, X, y=None):
        check_is_fitted(self, ["n_features_", "n_features_created_"])
        self._check(X)
        if X.shape[1] != self.n_features_:
            raise ValueError("Shape of input is different from what was seenin `fit`")
        return self._combine(X, self._generate_transform_features(X))


def base_class():
    """The real TSColumnTransformer when its module imports, else this stand-in (installed)."""
    try:
        module = __import__(MODULE, fromlist=["TSColumnTransformer"])
        return module.TSColumnTransformer, None
    except ImportError:
        module = types.ModuleType(MODULE)
        module.TSColumnTransformer = TSColumnTransformer
        return TSColumnTransformer, module


def install(monkeypatch):
    cls, module = base_class()
    if module is not None:
        monkeypatch.setitem(sys.modules, MODULE, module)
    return cls
