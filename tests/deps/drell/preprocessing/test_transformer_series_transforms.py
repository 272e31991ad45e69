"""Series function transforms and min-max scalers of the forecasting stage lists."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

import zentra_ts_libs.deps.drell.preprocessing.transformer as tr
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
from zentra_ts_libs.deps.drell.time_series.pipeline import Forecaster

FUNCTIONS = ["Anscombe", "Fisher", "Log", "MeanDivision", "MeanDivisionLog", "MeanSubtraction",
             "MeanSubtractionLog", "Reciprocal", "Sqrt"]
SCALERS = FUNCTIONS + ["TSMinMaxScaler"]


@pytest.fixture
def series():
    t = np.arange(80.0)
    return np.column_stack([50 + 0.5 * t + 3 * np.sin(t / 3), 10 + 0.1 * t])


@pytest.mark.parametrize("name", SCALERS)
def test_round_trip_and_protocol(name, series):
    est = getattr(tr, name)()
    assert isinstance(est, tr.DualTransformer) and est.get_params() == {"feature_columns": None,
                                                                        "target_columns": None}
    Z = est.fit_transform(series)
    assert Z.shape == series.shape and np.isfinite(Z).all() and not np.allclose(Z, series)
    # forecasts in P blocks of T targets map back with each target's own statistics
    est.set_params(target_columns=[0, 1])
    blocks = np.hstack([Z[:5], Z[5:10]])
    np.testing.assert_allclose(est.inverse_transform(blocks), np.hstack([series[:5], series[5:10]]), rtol=1e-9)
    np.testing.assert_allclose(est.inverse_transform(Z[:, 0]), series[:, 0], rtol=1e-9)
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.transform(series), Z)
    assert type(clone(est)) is type(est)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_only_the_feature_and_target_columns_change(name, series):
    table = np.column_stack([series, np.arange(80.0) - 40])  # a column outside any domain, left alone
    est = getattr(tr, name)(feature_columns=[0], target_columns=[1]).fit(table)
    Z = est.transform(table)
    np.testing.assert_array_equal(Z[:, 2], table[:, 2])
    assert est.columns_ == [0, 1]


@pytest.mark.parametrize("name, bad", [("Log", -2.0), ("Sqrt", -0.5), ("Reciprocal", -1.0), ("Anscombe", -1.0),
                                       ("MeanSubtractionLog", -3.0), ("MeanDivisionLog", -300.0)])
def test_values_outside_the_domain_are_refused_at_fit(name, bad, series):
    table = series.copy()
    table[3, 0] = bad
    with pytest.raises(ValueError, match=name):
        getattr(tr, name)().fit(table)


def test_edges_of_the_domains():
    zero = np.array([[0.0], [1.0], [np.nan], [4.0]])
    out = tr.Reciprocal().fit_transform(zero)
    assert out[0, 0] == 1.0 and np.isnan(out[2, 0])  # finite at 0, NaN passes through
    with pytest.raises(ValueError, match="mean"):
        tr.MeanDivision().fit(np.array([[1.0], [-1.0]]))
    fisher = tr.Fisher().fit(np.array([[5.0], [10.0]]))
    assert np.isfinite(fisher.transform(np.array([[0.0]]))).all()  # the pipeline's placeholder rows
    with pytest.raises(ValueError, match="Fisher"):
        fisher.transform(np.array([[100.0]]))


@pytest.mark.parametrize("name", SCALERS)
def test_a_forecaster_forecasts_on_the_series_scale(name, series):
    X = series[:, :1]
    f = Forecaster([("t", getattr(tr, name)()), ("flatten", Flatten()), ("m", LinearRegression())],
                   feature_columns=[0], target_columns=[0], lookback_win=5, pred_win=2)
    pred = np.asarray(f.fit(X).predict(X[-10:]), dtype=float)
    assert pred.shape == (2, 1) and abs(pred[-1, 0] - X[-1, 0]) < 5


def test_min_max_scaler_scales_its_feature_columns_only(series):
    table = np.column_stack([np.arange(80.0), series])
    est = tr.TSMinMaxScaler(feature_columns=[1, 2]).fit(table)
    Z = est.transform(table)
    assert isinstance(Z, np.ndarray) and Z.ndim == 2
    np.testing.assert_array_equal(Z[:, 0], table[:, 0])
    assert Z[:, 1:].min() == 0.0 and Z[:, 1:].max() == 1.0


def test_xy_scaler(series):
    est = tr.MinMaxXYScaler()
    assert isinstance(est, tr.XYScaler) and isinstance(est, tr.DualTransformer)
    assert not hasattr(est, "fit_transform")
    X, y = series, series[:, 0] * 2
    Xs, ys = est.fit(X, y).transform(X, y)
    assert Xs.min() == 0.0 and Xs.max() == 1.0 and ys.shape == y.shape and ys.max() == 1.0
    np.testing.assert_array_equal(est.transform(X), Xs)
    np.testing.assert_allclose(est.inverse_transform(ys), y)
    with pytest.raises(ValueError, match="target"):
        tr.MinMaxXYScaler().fit(X).inverse_transform(ys)
