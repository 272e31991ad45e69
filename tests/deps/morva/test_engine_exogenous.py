"""The exogenous family through the client, called as the ARIMAX builders and the engine
forecaster call it: the two constructor forms, `update_model(values, exog_rows)`,
`forecast_ahead(steps, row)`, the complete-row rule, refusals, reset and pickling."""
import math
import pickle

import numpy as np
import pandas as pd
import pytest
from statsmodels.tsa.arima.model import ARIMA

from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingAlgorithm import ForecastingAlgorithm
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage

NAMES = ["ARIMAXAlgorithm", "ARIMAXPALRAlgorithm", "ARIMAXRARAlgorithm", "ARIMAXRSARAlgorithm", "DMLRAlgorithm"]
# (difference_all_data, disable_difference, diff_eta) as the builders receive them
FORMS = [(True, False, True), (False, False, True), (True, False, False), (None, None, None), (True, True, True)]


def build(name, difference_all_data=True, disable_difference=False, diff_eta=True):
    """The ARIMAX builders' procedure: one argument when disable_difference is true, else two."""
    ctx = _get_context()
    cls = getattr(ctx.packages.time_series.forecasting.algorithms.arimax, name)
    engine = cls(disable_difference) if disable_difference else cls(difference_all_data, diff_eta)
    return ForecastingAlgorithm(ctx, engine)


def linear_data(n, noise=0.0, seed=0):
    rng = np.random.default_rng(seed)
    x = np.cumsum(rng.standard_normal((n, 2)), axis=0)
    y = 1 + 2 * x[:, 0] - x[:, 1] + noise * rng.standard_normal(n)
    return y, x


@pytest.mark.parametrize("form", FORMS, ids=["diff-all", "diff-target", "diff-no-eta", "none-flags", "disabled"])
@pytest.mark.parametrize("name", NAMES)
def test_noise_free_relations_forecast_exactly_for_any_row(name, form):
    y, x = linear_data(60)
    model = build(name, *form)
    model.update_model(list(y[:30]), [list(r) for r in x[:30]])   # lists of lists, as training passes them
    model.update_model(y[30:], x[30:])                             # and a 2-D array: appended, refitted on all
    assert model.is_initialized() and model.last_time_updated == 59 and model.average_interval == 1.0
    for row in ([0.0, 0.0], [5.0, -2.0], np.array([100.0, 3.0])):
        for steps in (1, 3, 250):
            assert model.forecast_ahead(steps, row) == pytest.approx(1 + 2 * row[0] - row[1], abs=1e-9)


def test_constructor_forms_and_flag_conversion():
    ctx = _get_context()
    cls = ctx.packages.time_series.forecasting.algorithms.arimax.ARIMAXAlgorithm
    assert cls(1).settings()["disable_difference"] is True                   # the value itself, unconverted
    two = cls(None, 0).settings()                                            # None and 0 count as false
    assert (two["disable_difference"], two["difference_all_data"], two["diff_eta"]) == (False, False, False)
    assert cls(True, True).settings()["differences_data"] is True
    with pytest.raises(TypeError):
        cls(True, True, True)
    with pytest.raises(TypeError):
        cls()
    for name in NAMES:   # every class is at its package path and is its own engine type
        engine = getattr(ctx.packages.time_series.forecasting.algorithms.arimax, name)(True)
        assert type(engine).__name__ == name


@pytest.mark.parametrize("name", ["DMLRAlgorithm", "ARIMAXRARAlgorithm", "ARIMAXRSARAlgorithm"])
@pytest.mark.parametrize("disable", [True, False])
def test_regression_coefficients_equal_numpy_least_squares(name, disable):
    """DMLR's regression and the first stage of the two-stage models are plain least squares."""
    y, x = linear_data(200, noise=0.8, seed=4)
    model = build(name, disable_difference=disable)
    model.update_model(y, x)
    described = model._j_algorithm.describe()
    if disable:
        design, target = np.column_stack([np.ones(len(y)), x]), y
    else:
        design, target = np.column_stack([np.ones(len(y) - 1), np.diff(x, axis=0)]), np.diff(y)
    coef = np.linalg.lstsq(design, target, rcond=None)[0]
    np.testing.assert_allclose([described["intercept"], *described["beta"]], coef, rtol=0, atol=1e-9)
    if name != "DMLRAlgorithm":
        return
    row = [0.5, -1.5]
    expected = coef[0] + coef[1:] @ row if disable else y[-1] + 4 * coef[0] + coef[1:] @ (np.array(row) - x[-1])
    assert model.forecast_ahead(4, row) == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("disable", [True, False])
def test_arx_coefficients_equal_numpy_least_squares_at_the_chosen_order(disable):
    """PALR: one joint least-squares fit of y on its own lags (order chosen by AIC) and the current x."""
    rng = np.random.default_rng(9)
    n = 300
    x = rng.standard_normal((n, 2))
    y = np.zeros(n)
    for t in range(2, n):
        y[t] = 0.5 + 0.6 * y[t - 1] - 0.3 * y[t - 2] + 2 * x[t, 0] - x[t, 1] + 0.5 * rng.standard_normal()
    model = build("ARIMAXPALRAlgorithm", disable_difference=disable)
    model.update_model(y, x)
    d = model._j_algorithm.describe()
    z, u = (y, x) if disable else (np.diff(y), np.diff(x, axis=0))
    p = np.size(d["own_ar"])
    assert 1 <= p <= 5
    design = np.column_stack([np.ones(len(z) - p)] + [z[p - i:len(z) - i] for i in range(1, p + 1)] + [u[p:]])
    coef = np.linalg.lstsq(design, z[p:], rcond=None)[0]
    np.testing.assert_allclose([d["intercept"], *np.atleast_1d(d["own_ar"]), *d["beta"]], coef, rtol=0, atol=1e-9)


def test_arimax_matches_statsmodels_regression_with_arma_errors():
    rng = np.random.default_rng(7)
    n = 2000
    x = rng.standard_normal((n, 2))
    e = rng.standard_normal(n)
    eta = np.zeros(n)
    for t in range(1, n):
        eta[t] = 0.6 * eta[t - 1] + e[t] + 0.3 * e[t - 1]
    y = 3 + 2 * x[:, 0] - x[:, 1] + eta
    model = build("ARIMAXAlgorithm", disable_difference=True)
    model.update_model(y, x)
    d = model._j_algorithm.describe()
    res = ARIMA(y, exog=x, order=(1, 0, 1), trend="c").fit()
    # the joint CSS fit reaches the exact likelihood's coefficients far closer than least squares (off by 0.03)
    assert d["beta"] == pytest.approx(res.params[1:3], abs=0.005)
    assert 1 <= np.size(d["error_ar"]) <= 2 and np.size(d["error_ma"]) <= 2    # the order is ours to choose (AICc)
    row = np.array([0.4, -0.2])
    ours = [model.forecast_ahead(h, row) for h in (1, 2, 10)]
    theirs = res.forecast(10, exog=np.tile(row, (10, 1)))[[0, 1, 9]]
    np.testing.assert_allclose(ours, theirs, atol=0.1)


@pytest.mark.parametrize("name", NAMES)
def test_without_regressors_row_may_be_none_or_empty(name):
    y = 5 + 0.5 * np.arange(30.0)
    model = build(name)
    model.update_model(list(y), [])
    assert model.is_initialized()
    assert model.forecast_ahead(3, None) == model.forecast_ahead(3, []) == pytest.approx(5 + 0.5 * 32, abs=1e-9)
    with pytest.raises(TSErrorWithMessage, match=r"^exogenous row has 1 values, the model was trained with 0$"):
        model.forecast_ahead(1, [1.0])


def test_complete_rows_decide_the_fit_and_the_k_plus_10_count():
    y, x = linear_data(14)
    model = build("ARIMAXAlgorithm")
    assert math.isnan(model.forecast_ahead(1, [0.0, 0.0]))     # nothing yet
    model.update_model(y[:11], x[:11])
    assert not model.is_initialized()                           # 11 < 2 + 10
    y[11], x[12, 1] = math.nan, math.nan                        # a missing value and a missing regressor
    model.update_model(y[11:13], x[11:13])
    assert not model.is_initialized() and model.last_time_updated == 12
    assert math.isnan(model.forecast_ahead(2, [1.0, 1.0]))
    model.update_model(y[13:], x[13:])
    assert model.is_initialized() and model._j_algorithm.describe()["complete_rows"] == 12
    assert model.forecast_ahead(2, [1.0, 1.0]) == pytest.approx(2.0, abs=1e-9)
    assert all(math.isfinite(v) for v in model._j_algorithm.describe()["beta"])


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("args", [(True,), (True, True), (False, False)])
def test_degenerate_data_gives_finite_forecasts_or_none(name, args):
    ns = _get_context().packages.time_series.forecasting.algorithms.arimax
    x = np.random.default_rng(1).standard_normal(50)
    collinear = pd.DataFrame({"a": x, "b": x, "one": 1.0})          # repeated and constant regressors
    model = ForecastingAlgorithm(_get_context(), getattr(ns, name)(*args))
    model.update_model(1 + 2 * x, collinear)
    assert model.forecast_ahead(3, [0.5, 0.5, 1.0]) == pytest.approx(2.0, abs=1e-9)
    constant = ForecastingAlgorithm(_get_context(), getattr(ns, name)(*args))
    constant.update_model([3.0] * 50, [])
    assert constant.forecast_ahead(5, None) == pytest.approx(3.0, abs=1e-9)
    missing = ForecastingAlgorithm(_get_context(), getattr(ns, name)(*args))
    missing.update_model([math.nan] * 50, collinear.to_numpy())
    assert not missing.is_initialized() and math.isnan(missing.forecast_ahead(1, [0.0, 0.0, 1.0]))


@pytest.mark.parametrize("values, rows, text", [
    ([1.0, 2.0, 3.0, 4.0], [[1.0, 2.0]] * 3, r"^exogenous rows and values differ in length \(3 != 4\)$"),
    ([1.0, 2.0], [[1.0, 2.0], [1.0]], r"^exogenous row has 1 values, the model was trained with 2$"),
    ([1.0, 2.0], [[1.0], [2.0]], r"^exogenous row has 1 values, the model was trained with 2$"),
    ([1.0, 2.0], [], r"^exogenous row has 0 values, the model was trained with 2$"),
])
def test_refused_rows_take_nothing(values, rows, text):
    y, x = linear_data(20)
    model = build("ARIMAXRARAlgorithm")
    model.update_model(y, x)
    before = model.forecast_ahead(5, [1.0, 1.0])
    with pytest.raises(TSErrorWithMessage, match=text):
        model.update_model(values, rows)
    assert model.last_time_updated == 19 and model.forecast_ahead(5, [1.0, 1.0]) == before


@pytest.mark.parametrize("steps, row, error, text", [
    (1, [1.0, 2.0, 3.0], TSErrorWithMessage, r"^exogenous row has 3 values, the model was trained with 2$"),
    (1, None, TSErrorWithMessage, r"^exogenous row has 0 values, the model was trained with 2$"),
    (0, [1.0, 2.0], TSErrorWithMessage, r"^steps must be at least 1 \(got 0\)$"),
    (10 ** 7, [1.0, 2.0], TSErrorWithMessage, r"^steps must be at most 1000000 \(got 10000000\)$"),
    ("2", [1.0, 2.0], TypeError, r"argument 'steps' must be int, not str"),
])
def test_forecast_refusals(steps, row, error, text):
    y, x = linear_data(20)
    model = build("ARIMAXPALRAlgorithm")
    model.update_model(y, x)
    with pytest.raises(error, match=text):
        model.forecast_ahead(steps, row)


@pytest.mark.parametrize("name", NAMES)
def test_reset_and_pickling(name):
    y, x = linear_data(80, noise=0.5, seed=2)
    model = build(name, difference_all_data=False)
    untrained = pickle.loads(pickle.dumps(model))
    assert not untrained.is_initialized() and untrained.last_time_updated == -1
    model.update_model(y[:60], x[:60])
    expected = [model.forecast_ahead(h, [0.3, 0.1]) for h in (1, 24, 1000)]
    copy = pickle.loads(pickle.dumps(model))
    assert type(copy._j_algorithm) is type(model._j_algorithm)
    assert [copy.forecast_ahead(h, [0.3, 0.1]) for h in (1, 24, 1000)] == expected
    copy.update_model(y[60:], x[60:])                            # the copy is independent
    assert copy.last_time_updated == 79 and model.last_time_updated == 59
    assert [model.forecast_ahead(h, [0.3, 0.1]) for h in (1, 24, 1000)] == expected
    model.reset_model()
    assert not model.is_initialized() and model.last_time_updated == -1
    model.update_model(y[:15], [])                               # a reset model takes another width
    assert model.is_initialized()


def test_states_are_checked():
    ctx = _get_context()
    arimax = ctx.packages.time_series.forecasting.algorithms.arimax
    state = arimax.DMLRAlgorithm(True).to_bytes()
    with pytest.raises(TSErrorWithMessage):
        arimax.ARIMAXAlgorithm.from_bytes(state)                 # another kind
    with pytest.raises(TSErrorWithMessage, match="truncated engine state"):
        arimax.DMLRAlgorithm.from_bytes(state[:-2])
    with pytest.raises(TSErrorWithMessage):
        arimax.DMLRAlgorithm.from_bytes(b"ZTEN" + state[4:8] + b"\x00" * 4)


def test_long_horizons_stay_linear():
    """13.108 asks every step up to thousands for each window: the cache makes this cheap."""
    y, x = linear_data(300, noise=1.0, seed=6)
    model = build("ARIMAXAlgorithm", difference_all_data=False)
    model.update_model(y, x)
    row = list(x[-1])
    forecasts = [model.forecast_ahead(h, row) for h in range(1, 5001)]
    assert all(math.isfinite(f) for f in forecasts)
    fresh = build("ARIMAXAlgorithm", difference_all_data=False)
    fresh.update_model(y, x)
    assert fresh.forecast_ahead(4321, row) == forecasts[4320]
