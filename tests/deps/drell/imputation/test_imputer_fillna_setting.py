"""`enable_fillna` is read when a lag-matrix imputer transforms, so set_params takes effect
on the next call, in the bases and in their presets."""
import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.impute import KNNImputer
from sklearn.preprocessing import FunctionTransformer

from zentra_ts_libs.deps.drell.imputation import base, matrix_factor_imputers as mf, window_flat_imputers as wf


@pytest.fixture()
def table():
    # an identity base fill leaves the empty column without any value
    X = np.random.default_rng(0).normal(size=(30, 3))
    X[:, 2] = np.nan
    X[5, 0] = np.nan
    return X


@pytest.mark.parametrize("make", [
    lambda: mf.PCAImputer(order=3, base_imputer=FunctionTransformer()),
    lambda: wf.FlattenKNNImputer(order=3, base_imputer=FunctionTransformer()),
    lambda: base.DecompositionImputer(order=3, base_imputer=FunctionTransformer(), decomposer=PCA(2)),
    lambda: base.FlattenImputer(order=3, base_imputer=FunctionTransformer(), model_imputer=KNNImputer()),
])
def test_enable_fillna_set_after_construction_decides_the_empty_column(table, make):
    imp = make()
    filled = imp.fit(table).transform(table)
    assert not np.isnan(filled).any()
    imp.set_params(enable_fillna=False)
    left = imp.fit(table).transform(table)
    assert np.isnan(left[:, 2]).all() and not np.isnan(left[:, :2]).any()
    np.testing.assert_allclose(left[:, :2], filled[:, :2])
