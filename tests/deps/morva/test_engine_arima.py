"""ARIMA and ARMA engine models through the client, called as the builders call them:
construction, the required training count, retries with shrinking sizes, forecasts and
bounds against numpy references and statsmodels, pickling."""
import math
import pickle
import warnings

import numpy as np
import pytest
from statsmodels.tsa.arima.model import ARIMA
from statsmodels.tsa.arima_process import arma_generate_sample
from statsmodels.tsa.stattools import kpss

from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage

Z95 = 1.959963984540054


def arima(error_horizon_length=1, use_full_error_history=True, force_model=False, min_training_data=-1, p_min=0,
          p_max=-1, d=-1, q_min=0, q_max=-1, interpolator=None):
    ctx = _get_context()
    algorithm = ctx.packages.time_series.forecasting.algorithms.arima.RegularARIMAAlgorithm(
        error_horizon_length, use_full_error_history, force_model, min_training_data, p_min, p_max, d, q_min, q_max)
    return ForecastingModel(ctx, algorithm, interpolator=interpolator)


def arma(min_training_data=-1, p_min=0, p_max=5, q_min=0, q_max=5, interpolator=None):
    ctx = _get_context()
    algorithm = ctx.packages.time_series.forecasting.algorithms.arima.RegularARMAAlgorithm(
        min_training_data, p_min, p_max, q_min, q_max)
    return ForecastingModel(ctx, algorithm, interpolator=interpolator)


def arma_series(n, ar=(), ma=(), mean=0.0, seed=0, d=0):
    rng = np.random.default_rng(seed)
    x = arma_generate_sample(np.r_[1, -np.asarray(ar, float)], np.r_[1, np.asarray(ma, float)], n,
                             distrvs=rng.standard_normal, burnin=200) + mean
    for _ in range(d):
        x = np.cumsum(x)
    return x


def arima_init_size(trial, n):
    """The sizes the retries of the engine forecasters ask for (capped length less quarters)."""
    cap = min(n, 300000)
    return -1 if trial == 4 else cap - (trial * cap) // 4


def kpss_statistic(x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # p-value interpolation warnings
        return kpss(x, regression="c", nlags="legacy")[0]


def vec(d, key):
    return np.atleast_1d(np.asarray(d[key], dtype=float))


def test_algorithms_in_the_package_tree(ctx):
    arima_pkg = ctx.packages.time_series.forecasting.algorithms.arima
    defaults = arima_pkg.RegularARIMAAlgorithm(1, True, False, -1, 0, -1, -1, 0, -1).settings()
    assert defaults == {"error_horizon_length": 1, "use_full_error_history": True, "force_model": False,
                        "min_training_data": -1, "p_min": 0, "p_max": -1, "d": -1, "q_min": 0, "q_max": -1,
                        "required_count": 32}
    s = arima_pkg.RegularARMAAlgorithm(-1, 0, 5, 0, 5).settings()
    assert (s["d"], s["force_model"], s["use_full_error_history"], s["required_count"]) == (0, False, True, 30)
    # Fractions truncate toward zero: 0.999999 is a non-positive size, so the orders decide.
    assert arima_pkg.RegularARIMAAlgorithm(1, 1, None, 0.999999, 0, 2.7, 1, 0, 1).settings()["required_count"] == 17
    assert arima_pkg.RegularARIMAAlgorithm.MAX_ORDER == 5
    with pytest.raises(TypeError):
        arima_pkg.RegularARIMAAlgorithm(-1, 0, 5, 0, 5)
    with pytest.raises(TypeError):
        arima_pkg.RegularARMAAlgorithm(-1, 0, 5, 0, 5, None)
    with pytest.raises(TSErrorWithMessage):
        arima_pkg.RegularARMAAlgorithm(float("nan"), 0, 5, 0, 5)
    with pytest.raises(TypeError):
        arima_pkg.RegularARMAAlgorithm("10", 0, 5, 0, 5)
    alg = arima_pkg.RegularARMAAlgorithm(7, 1, 2, 0, 3)
    back = pickle.loads(pickle.dumps(alg))
    assert type(back) is type(alg) and back.settings() == alg.settings()


@pytest.mark.parametrize("make, required", [
    (lambda: arima(), 32),
    (lambda: arma(), 30),
    (lambda: arima(min_training_data=45), 45),
    (lambda: arima(min_training_data=0, p_max=2, d=1, q_max=1), 17),
    (lambda: arma(min_training_data=-5, p_max=1, q_max=0), 12),
])
def test_initialised_exactly_at_the_required_count(make, required):
    model = make()
    y = arma_series(required, ar=[0.5], mean=3.0, seed=required)
    assert math.isnan(model.forecast_at(0)) and model.bounds_at(0, 0.95) == [-math.inf, math.inf]
    for t in range(required - 1):
        model.update_model(t, float(y[t]))
    assert not model.is_initialized()
    assert model.bounds_at(required, 0.9) == [-math.inf, math.inf]
    model.update_model(required - 1, float(y[-1]))
    assert model.is_initialized()
    assert model._j_fm.describe()["required_count"] == required


def test_retries_with_shrinking_sizes_until_a_model_trains():
    """The retry loop of the engine forecasters and detectors: sizes n, n - n/4, ..., then -1,
    one fresh model per size fed every row, stopping at the first initialised model.  The
    last quarter of this series explodes, so an AR(1) fitted on all of it is not admissible,
    while one fitted on the first three quarters is and then follows the rest online."""
    n = 60
    y = np.r_[arma_series(45, ar=[0.3], mean=1.0, seed=4), 1.35 ** np.arange(1, 16)]
    tried = []
    for trial in range(5):
        size = arima_init_size(trial, n)
        model = arima(min_training_data=size, p_min=1, p_max=1, d=0, q_max=0)
        for t in range(n):
            model.update_model(t, float(y[t]))
        tried.append(size)
        if model.is_initialized():
            break
    assert tried == [60, 45]
    assert model.last_time_updated == n - 1
    assert abs(vec(model._j_fm.describe(), "ar")[0]) < 1
    # The same series with the model forced: the first size succeeds, inside the admissible region.
    forced = arima(force_model=True, min_training_data=n, p_min=1, p_max=1, d=0, q_max=0)
    forced.update_model(list(range(n)), y)
    assert forced.is_initialized() and forced._j_fm.describe()["forced"] == 1.0
    assert abs(vec(forced._j_fm.describe(), "ar")[0]) < 1


def test_impossible_orders_leave_the_model_uninitialised():
    y = np.random.default_rng(3).normal(size=19)
    model = arima(min_training_data=10, p_min=3, d=0)
    model.update_model(list(range(19)), y)
    assert not model.is_initialized()
    assert math.isnan(model.forecast_at(25))


def test_autoregression_is_the_least_squares_solution():
    y = arma_series(600, ar=[0.5, -0.3, 0.1], mean=7.0, seed=1)
    model = arima(force_model=True, min_training_data=600, p_min=3, p_max=3, d=0, q_max=0)
    model.update_model(np.arange(600), y)
    d = model._j_fm.describe()
    design = np.column_stack([np.ones(597), y[2:-1], y[1:-2], y[:-3]])
    coef = np.linalg.lstsq(design, y[3:], rcond=None)[0]
    ar = vec(d, "ar")
    np.testing.assert_allclose(ar, coef[1:], rtol=0, atol=1e-10)
    assert d["mean"] * (1 - ar.sum()) == pytest.approx(coef[0], abs=1e-10)


@pytest.mark.parametrize("seed", range(6))
def test_kpss_statistic_and_differencing_order(seed):
    """d is the number of differences after which statsmodels' KPSS statistic stops
    exceeding the 5 % critical value 0.463, at most two."""
    walk = np.cumsum(np.random.default_rng(seed).normal(size=300))
    y = [walk, np.cumsum(walk), np.diff(walk)][seed % 3]
    expected, w = 0, y
    while expected < 2 and kpss_statistic(w) > 0.463:
        w, expected = np.diff(w), expected + 1
    model = arima(min_training_data=len(y))
    model.update_model(np.arange(len(y)), y)
    desc = model._j_fm.describe()
    assert desc["kpss"] == pytest.approx(kpss_statistic(y), rel=1e-9)
    assert desc["d"] == expected


def test_forecasts_and_bounds_follow_the_recursion_and_psi_weights():
    n = 400
    y = arma_series(n, ar=[0.6], ma=[0.3], mean=2.0, seed=7)
    model = arma(min_training_data=n, p_min=1, p_max=1, q_min=1, q_max=1)
    model.update_model(np.arange(n), y)
    d = model._j_fm.describe()
    mu, phi, theta, e_last = d["mean"], vec(d, "ar")[0], vec(d, "ma")[0], vec(d, "recent_errors")[0]
    sigma2 = d["error_variance"]
    psi = np.r_[1.0, (phi + theta) * phi ** np.arange(0, 20)]
    for h in range(1, 21):
        expected = mu + phi ** (h - 1) * (phi * (y[-1] - mu) + theta * e_last)
        assert model.forecast_at(n - 1 + h) == pytest.approx(expected, abs=1e-9)
        lo, hi = model.bounds_at(n - 1 + h, 0.95)
        assert (hi - lo) / 2 == pytest.approx(Z95 * math.sqrt(sigma2 * np.sum(psi[:h] ** 2)), rel=1e-9)
    # At the last update time: the one-step prediction made for that observation.
    nxt = model.forecast_at(n)
    model.update_model(n, 10.0)
    assert model.forecast_at(n) == nxt
    with pytest.raises(TSErrorWithMessage, match="is not after the last update"):
        model.update_model(n, 1.0)
    with pytest.raises(TSErrorWithMessage, match="precedes the last update"):
        model.forecast_at(n - 1)


def test_recent_error_window_sets_the_interval_width():
    n, k = 200, 5
    y = arma_series(n + 30, ar=[0.5], seed=9)
    model = arima(error_horizon_length=k, use_full_error_history=False, min_training_data=n, p_min=1, p_max=1,
                  d=0, q_max=0)
    model.update_model(np.arange(n), y[:n])
    errors = []
    for t in range(n, n + 30):
        errors.append(y[t] - model.forecast_at(t))
        model.update_model(t, float(y[t]))
    lo, hi = model.bounds_at(n + 30, 0.95)
    assert (hi - lo) / 2 == pytest.approx(Z95 * math.sqrt(np.mean(np.square(errors[-k:]))), rel=1e-9)


@pytest.mark.parametrize("ar, ma, d, mean, seed", [
    ([0.6], [0.3], 0, 2.0, 0),
    ([0.5, -0.2], [0.4], 0, -1.0, 1),
    ([0.4], [0.3], 1, 0.0, 2),
    ([], [0.5, 0.2], 0, 0.0, 3),
])
def test_agrees_with_statsmodels_on_the_same_order(ar, ma, d, mean, seed):
    """Conditional least squares against statsmodels' exact likelihood: coefficients within
    0.01, 10-step forecasts within 1 % of the series' spread, interval widths within 1 %."""
    n = 2000
    y = arma_series(n, ar, ma, mean, seed, d)
    p, q = len(ar), len(ma)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = ARIMA(y, order=(p, d, q)).fit()
    model = arima(force_model=True, min_training_data=n, p_min=p, p_max=p, d=d, q_min=q, q_max=q)
    model.update_model(np.arange(n), y)
    desc = model._j_fm.describe()
    names = list(res.model.param_names)
    for i in range(p):
        assert vec(desc, "ar")[i] == pytest.approx(res.params[names.index(f"ar.L{i + 1}")], abs=0.01)
    for j in range(q):
        assert vec(desc, "ma")[j] == pytest.approx(res.params[names.index(f"ma.L{j + 1}")], abs=0.01)
    if d == 0:
        assert desc["mean"] == pytest.approx(res.params[names.index("const")], abs=0.05)
    forecast = res.get_forecast(10)
    ours = np.array([model.forecast_at(n - 1 + h) for h in range(1, 11)])
    np.testing.assert_allclose(ours, forecast.predicted_mean, atol=0.01 * np.std(np.diff(y) if d else y))
    widths = np.array([np.diff(model.bounds_at(n - 1 + h, 0.95))[0] for h in range(1, 11)])
    ci = forecast.conf_int(0.05)
    np.testing.assert_allclose(widths, ci[:, 1] - ci[:, 0], rtol=0.01)


def test_estimates_and_coverage_on_a_long_arma_series():
    n, origins = 5000, 500
    y = arma_series(n + origins, ar=[0.6], ma=[0.3], seed=0)
    model = arma(min_training_data=n, p_min=1, p_max=1, q_min=1, q_max=1)
    model.update_model(np.arange(n), y[:n])
    d = model._j_fm.describe()
    assert vec(d, "ar")[0] == pytest.approx(0.6, abs=0.05)
    assert vec(d, "ma")[0] == pytest.approx(0.3, abs=0.05)
    inside = 0
    for t in range(n, n + origins):
        lo, hi = model.bounds_at(t, 0.95)
        inside += lo <= y[t] <= hi
        model.update_model(t, float(y[t]))
    assert 0.93 <= inside / origins <= 0.97


def test_missing_values_and_skipped_ticks_absorb_the_forecast():
    y = arma_series(120, ar=[0.7], mean=4.0, seed=2)
    a = arima(min_training_data=100, p_min=1, p_max=1, d=0, q_max=0)
    b = arima(min_training_data=100, p_min=1, p_max=1, d=0, q_max=0)
    a.update_model(np.arange(100), y[:100])
    b.update_model(np.arange(100), y[:100])
    a.update_model(100, float("nan"))
    a.update_model(101, None)
    a.update_model(102, float(y[102]))
    b.update_model(102, float(y[102]))  # ticks 100 and 101 skipped
    assert a.forecast_at(110) == pytest.approx(b.forecast_at(110), abs=1e-12)


@pytest.mark.parametrize("trained", [False, True])
def test_pickled_models_are_independent_copies(trained):
    y = arma_series(80, ar=[0.5], ma=[0.2], mean=1.0, seed=6)
    model = arima(min_training_data=50)
    cut = 70 if trained else 30
    model.update_model(np.arange(cut), y[:cut])
    copy = pickle.loads(pickle.dumps(model))
    assert copy._tsc is _get_context()
    assert copy.is_initialized() == trained
    for h in range(0, 8):
        a, b = model.forecast_at(cut - 1 + h), copy.forecast_at(cut - 1 + h)
        assert (math.isnan(a) and math.isnan(b)) or a == b
    state = model._j_fm.to_bytes()
    copy.update_model(list(range(cut, 80)), y[cut:])
    assert model._j_fm.to_bytes() == state
    model.update_model(list(range(cut, 80)), y[cut:])
    assert model._j_fm.to_bytes() == copy._j_fm.to_bytes()
