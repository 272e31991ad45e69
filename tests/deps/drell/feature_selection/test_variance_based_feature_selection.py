import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.deps.drell.feature_selection.variance_based_feature_selection import (
    LowVarianceFeatureElimination)


def test_drops_the_columns_that_hardly_vary():
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.normal(size=50), np.full(50, 3.0), 1.0 + 1e-4 * rng.normal(size=50),
                         rng.uniform(size=50)])
    sel = LowVarianceFeatureElimination()
    assert LowVarianceFeatureElimination.__mro__[1:3] == (BaseEstimator, TransformerMixin)
    assert sel.get_params() == {} and repr(sel) == "LowVarianceFeatureElimination()"
    with pytest.raises(NotFittedError):
        sel.transform(X)
    assert sel.fit(X, np.zeros(50)) is sel
    np.testing.assert_array_equal(sel.transform(X), X[:, [0, 3]])
    np.testing.assert_array_equal(clone(sel).fit_transform(X), X[:, [0, 3]])
    with pytest.raises(ValueError):
        sel.transform(X[:, :3])  # other width than the fit's


def test_a_table_without_varying_columns_is_refused():
    with pytest.raises(ValueError):
        LowVarianceFeatureElimination().fit(np.ones((10, 3)))
