import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.ensemble import RandomForestRegressor
from sklearn.impute import SimpleImputer
from sklearn.impute._base import _BaseImputer
from sklearn.linear_model import LinearRegression

from zentra_ts_libs.deps.drell.imputation.model_based_imputer import PredictiveImputer
from zentra_ts_libs.drell.imputers import model_based_imputer as alias
from zentra_ts_libs.drell.imputers.interpolators import LinearImputer, PreMLImputer

NAN = np.nan


def series(rows=60):
    t = np.arange(float(rows))
    return np.column_stack([np.sin(t / 5), np.cos(t / 5), t / rows])


def gappy(rows=60):
    X = series(rows)
    X[[3, 10, 20, 33, 41], 0] = NAN
    X[[5, 6], 1] = NAN
    return X


class Recorder(BaseEstimator, RegressorMixin):
    """Linear regression that records its fits."""

    fits = []

    def fit(self, X, y):
        Recorder.fits.append(X.shape)
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X)


def test_defaults_clone_and_alias():
    a, b = PredictiveImputer(), PredictiveImputer()
    assert isinstance(a, _BaseImputer) and alias.PredictiveImputer is PredictiveImputer
    assert (a.time_column, a.enable_fillna, a.order, a.max_iter, a.tol) == (-1, True, -1, 10, 0.001)
    assert isinstance(a.base_imputer, SimpleImputer) and a.base_imputer is not b.base_imputer
    assert isinstance(a.base_model, RandomForestRegressor)
    assert a.base_model.get_params()["n_estimators"] == 10 and a.base_model.random_state == 33
    assert a.base_model.n_jobs == -1
    assert set(a.get_params(deep=False)) == {"time_column", "missing_values", "enable_fillna", "order", "max_iter",
                                            "tol", "base_imputer", "base_model"}
    c = clone(PredictiveImputer(max_iter=3, base_model=LinearRegression()))
    assert c.max_iter == 3 and isinstance(c.base_model, LinearRegression)
    assert repr(c).startswith("PredictiveImputer(")


@pytest.mark.parametrize("base", [SimpleImputer(), None])
def test_fills_every_gap_and_keeps_present_cells(base):
    X = gappy()
    before = X.copy()
    kw = {} if base is None else {"base_imputer": base}
    imp = PredictiveImputer(max_iter=3, **kw).fit(X)
    out = imp.transform(X)
    np.testing.assert_array_equal(X, before)
    assert out.dtype == np.float64 and not np.isnan(out).any()
    np.testing.assert_array_equal(out[~np.isnan(X)], X[~np.isnan(X)])
    assert np.abs(out - series()).max() < 0.5
    assert len(imp.estimators_) == 3
    np.testing.assert_array_equal(imp.most_by_nan, [0, 1, 2])


def test_lag_matrix_path_with_a_curve_imputer():
    X = gappy()
    base = PreMLImputer()
    imp = PredictiveImputer(order=3, base_imputer=base, base_model=LinearRegression(), max_iter=2)
    out = imp.fit(X).transform(X)
    assert out.shape == X.shape and not np.isnan(out).any()
    np.testing.assert_allclose(out[~np.isnan(X)], X[~np.isnan(X)], rtol=0, atol=1e-12)
    assert len(imp.estimators_) == 9  # order 3 x 3 columns
    assert np.abs(out - series()).max() < 0.1
    again = pickle.loads(pickle.dumps(imp))
    np.testing.assert_array_equal(again.transform(X), out)


def test_short_tables_on_the_lag_path():
    imp = PredictiveImputer(order=5, base_imputer=LinearImputer(), base_model=LinearRegression(), max_iter=1)
    imp.fit(gappy())
    short = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(imp.transform(short), short)
    short[1, 0] = NAN
    with pytest.raises(Exception, match="^imputation transformation is not supported$"):
        imp.transform(short)


def test_marker_and_skip_fit():
    X = gappy()
    marked = np.nan_to_num(X, nan=-999)
    marked[0, 2] = NAN  # NaN cells are missing whatever the marker
    imp = PredictiveImputer(missing_values=-999, base_model=LinearRegression(), max_iter=2)
    out = imp.fit(marked).transform(marked)
    assert not np.isnan(out).any() and (out != -999).all()
    fresh = PredictiveImputer()
    assert fresh.fit(X, skip_fit=True) is fresh and not hasattr(fresh, "estimators_")
    assert PredictiveImputer().transform(None) is None


def test_every_column_model_refits_each_iteration_and_the_loop_stops_on_tol():
    Recorder.fits = []
    X = series()  # no gaps: the change measure is 0 in every iteration
    imp = PredictiveImputer(base_model=Recorder(), max_iter=10, tol=0.5).fit(X)
    assert len(Recorder.fits) == 6 and Recorder.fits[0] == (60, 2)  # two iterations of three columns
    np.testing.assert_array_equal(imp.transform(X), X)
    Recorder.fits = []
    PredictiveImputer(base_model=Recorder(), max_iter=4, tol=0).fit(gappy())
    assert len(Recorder.fits) == 12
    Recorder.fits = []
    PredictiveImputer(base_model=Recorder(), max_iter=0).fit(gappy())
    assert Recorder.fits == []


class Sequence(BaseEstimator, RegressorMixin):
    """Predicts VALUES[k] at its k-th prediction."""

    VALUES = []
    calls = 0

    def fit(self, X, y):
        return self

    def predict(self, X):
        Sequence.calls += 1
        return np.full(len(X), Sequence.VALUES[Sequence.calls - 1])


def gamma(v):
    col = np.array([1.0, v, 3.0, v, 5.0])
    return 2 * (v - 3.0) ** 2 / (1e-6 + col.var()) / (1e-6 + 2)


@pytest.mark.parametrize("margin,iterations", [(1e-9, 2), (-1e-9, 3)])
def test_change_measure_decides_the_stop(margin, iterations):
    X = np.array([[1.0, 0.0], [NAN, 1.0], [3.0, 2.0], [NAN, 3.0], [5.0, 4.0]])
    Sequence.VALUES, Sequence.calls = [0.0, 0.5, 0.7, 0.9], 0
    tol = abs(gamma(0.5) - gamma(0.0)) + margin
    PredictiveImputer(base_model=Sequence(), max_iter=5, tol=tol).fit(X)
    assert Sequence.calls == iterations


def test_transform_checks_the_width():
    imp = PredictiveImputer(order=1, base_imputer=LinearImputer(), base_model=LinearRegression(), max_iter=1).fit(gappy())
    with pytest.raises(ValueError, match="columns"):
        imp.transform(gappy()[:, :2])
