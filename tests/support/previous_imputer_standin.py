"""A test-only stand-in for the catalogue imputer `previous` of zentra_ts_libs.transforms.imputers.

Installed into sys.modules only while the real module is absent from the build: it fills each NaN
with the last valid value above it in its column, and with `default_value` where there is none,
as the engine's "prev" interpolator does.
"""
import functools
import importlib
import sys
import types

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_array

MODULE = "zentra_ts_libs.transforms.imputers"


class previous(TransformerMixin, BaseEstimator):  # noqa: N801 - the catalogue's class name
    def __init__(self, default_value=0.0):
        self.default_value = default_value

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        out = check_array(X, dtype=np.float64, force_all_finite=False, copy=True)
        for col in out.T:
            last = float(self.default_value)
            for i, v in enumerate(col):
                if np.isnan(v):
                    col[i] = last
                else:
                    last = v
        return out


@functools.lru_cache(maxsize=None)
def real_module_missing():
    try:
        importlib.import_module(MODULE)
    except ModuleNotFoundError as e:
        return e.name is not None and MODULE.startswith(e.name)
    return False


def install(monkeypatch):
    """Puts the stand-in under MODULE when the real module is absent; returns whether it did."""
    if not real_module_missing():
        return False
    module = types.ModuleType(MODULE)
    module.previous = previous
    monkeypatch.setitem(sys.modules, MODULE, module)
    return True
