"""The multi-output wrapped regressor."""
import os
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.ensemble import RandomForestRegressor
from sklearn.linear_model import LinearRegression
from sklearn.multioutput import MultiOutputRegressor

from zentra_ts_libs.sklearn.windowed_wrapped_regressors import ZentraWindowedWrappedRegressor

X = np.arange(40.0).reshape(20, 2)
Y3 = X @ np.array([[1.0, 2, -1], [0.5, 0, 3]])


def test_base_parameters_and_repr():
    assert ZentraWindowedWrappedRegressor.__bases__ == (BaseEstimator,)
    r = ZentraWindowedWrappedRegressor(LinearRegression(), 2)
    assert r.get_params(deep=False) == {"regressor": r.regressor, "n_jobs": 2}
    assert repr(r) == "ZentraWindowedWrappedRegressor(LinearRegression)"
    assert repr(ZentraWindowedWrappedRegressor()) == "ZentraWindowedWrappedRegressor(None)"

    class Sub(ZentraWindowedWrappedRegressor):
        pass
    assert repr(Sub(LinearRegression())) == "Sub(LinearRegression)"


@pytest.mark.parametrize("y", [Y3[:, 0], Y3[:, :1]])
def test_one_column_fits_the_regressor_itself(y):
    inner = LinearRegression()
    r = ZentraWindowedWrappedRegressor(inner)
    assert r.get_estimators == [inner] and not hasattr(r, "regressor_")
    assert r.fit(X, y) is r and r.regressor_ is inner and hasattr(inner, "coef_")
    assert r.get_estimators == [inner]
    np.testing.assert_allclose(r.predict(X), inner.predict(X))


def test_several_columns_fit_one_copy_per_column():
    inner = LinearRegression()
    r = ZentraWindowedWrappedRegressor(inner, n_jobs=2).fit(X, Y3)
    # the count given, capped at the permitted processors
    assert isinstance(r.regressor_, MultiOutputRegressor) and r.regressor_.n_jobs == min(2, len(os.sched_getaffinity(0)))
    assert not hasattr(inner, "coef_")
    copies = r.get_estimators
    assert len(copies) == 3 and all(c is not inner for c in copies)
    np.testing.assert_allclose(r.predict(X), Y3, atol=1e-8)
    np.testing.assert_allclose(copies[2].predict(X), Y3[:, 2], atol=1e-8)
    restored = pickle.loads(pickle.dumps(r))
    np.testing.assert_array_equal(restored.predict(X), r.predict(X))
    # a refit on one column goes back to the regressor itself
    assert r.fit(X, Y3[:, 1]).regressor_ is inner


def test_an_ensemble_regressor_reports_its_members():
    forest = RandomForestRegressor(n_estimators=3, random_state=0)
    r = ZentraWindowedWrappedRegressor(forest).fit(X, Y3[:, 0])
    assert r.get_estimators is forest.estimators_


def test_clone_and_failures():
    r = ZentraWindowedWrappedRegressor(LinearRegression()).fit(X, Y3)
    fresh = clone(r)
    assert not hasattr(fresh, "regressor_") and not hasattr(fresh.regressor, "coef_")
    with pytest.raises(AttributeError):
        fresh.predict(X)
    with pytest.raises(AttributeError):
        ZentraWindowedWrappedRegressor(LinearRegression()).fit(X, list(Y3[:, 0]))
