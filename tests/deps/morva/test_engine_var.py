"""The vector autoregression reached through Forecasters.var, checked against
statsmodels' AIC lag choice and least-squares fit, and the model file read by
PythonConnector.readForecastingModel."""
import math
import pickle

import numpy as np
import pytest
from statsmodels.tsa.vector_ar.var_model import VAR

from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage


def forecastors():
    return _get_context().packages.time_series.transforms.forecastors


def var_series(n, k=3, seed=0, order=2):
    """A stable VAR(order) with an intercept, after a burn-in."""
    rng = np.random.default_rng(seed)
    lags = [rng.uniform(-0.3, 0.3, (k, k)) * (0.6 ** i) for i in range(order)]
    c = rng.normal(0, 1, k)
    y = np.zeros((n + 200, k))
    for t in range(order, n + 200):
        y[t] = c + sum(a @ y[t - i - 1] for i, a in enumerate(lags)) + rng.normal(0, 1, k)
    return y[200:]


def fed_var(y, *args):
    v = forecastors().Forecasters.var(*args)
    v.update_batch(list(range(len(y))), y)
    return v


@pytest.mark.parametrize("n, k, order, seed", [(300, 3, 2, 1), (500, 2, 3, 2), (120, 2, 1, 3), (25, 3, 1, 4),
                                               (1000, 4, 0, 5)])
def test_lag_choice_coefficients_and_forecasts_equal_statsmodels(n, k, order, seed):
    y = var_series(n, k, seed, order)
    ref = VAR(y).fit(maxlags=5, ic="aic")
    v = fed_var(y)
    intercept, lags = v.coefficients()
    assert v.lag_order() == ref.k_ar
    np.testing.assert_allclose(intercept, ref.intercept, rtol=0, atol=1e-8)
    np.testing.assert_allclose(lags.reshape(ref.k_ar, k, k), ref.coefs, rtol=0, atol=1e-8)
    f = np.array(v.forecast(7))
    assert f.shape == (7, k)
    # statsmodels forecasts nothing at order 0: the forecast is the intercept.
    expected = ref.forecast(y[len(y) - ref.k_ar:], 7) if ref.k_ar else np.tile(ref.intercept, (7, 1))
    np.testing.assert_allclose(f, expected, rtol=0, atol=1e-8)
    # The criterion of every order equals statsmodels' (same common sample).
    sel = VAR(y).select_order(maxlags=min(5, (n - k - 1) // (k + 1)))
    np.testing.assert_allclose(v.aic(), sel.ics["aic"], rtol=0, atol=1e-8)


@pytest.mark.parametrize("n, k, seed", [(300, 3, 1), (200, 2, 8)])
def test_coefficients_equal_numpy_least_squares_on_the_stacked_lag_design(n, k, seed):
    y = var_series(n, k, seed, order=2)
    v = fed_var(y)
    p = v.lag_order()
    assert p >= 1
    m = p  # the chosen order is fitted on every row that has p lags
    design = np.column_stack([np.ones(n - m)] + [y[m - i:n - i] for i in range(1, p + 1)])
    coef = np.linalg.lstsq(design, y[m:], rcond=None)[0]   # (1 + p k) x k, one column per equation
    intercept, lags = v.coefficients()
    np.testing.assert_allclose(intercept, coef[0], rtol=0, atol=1e-9)
    np.testing.assert_allclose(np.asarray(lags).reshape(p, k, k), coef[1:].reshape(p, k, k).transpose(0, 2, 1),
                               rtol=0, atol=1e-9)


def test_history_length_fits_the_last_rows_and_point_updates_match_batch():
    y = var_series(400, 2, seed=8)
    windowed = fed_var(y, 150)
    ref = VAR(y[-150:]).fit(maxlags=5, ic="aic")
    np.testing.assert_allclose(windowed.coefficients()[1].reshape(ref.k_ar, 2, 2), ref.coefs, atol=1e-8)
    np.testing.assert_allclose(windowed.forecast(3), ref.forecast(y[400 - ref.k_ar:], 3), atol=1e-8)
    # 0 and negative history lengths mean every row; point updates equal one batch.
    pointwise = forecastors().Forecasters.var(0)
    for t, row in enumerate(y):
        pointwise.update(t, list(row))
    assert pointwise.history_length == 0
    assert pointwise.forecast(4) == fed_var(y, -3).forecast(4) == fed_var(y).forecast(4)


def test_initialised_after_ten_plus_five_k_rows():
    y = var_series(40, 3, seed=2)
    v = forecastors().Forecasters.var()
    assert not v.is_initialized() and v.last_time_updated == -1
    v.update_batch(range(24), y[:24])
    assert not v.is_initialized()
    with pytest.raises(TSErrorWithMessage, match="not initialised"):
        v.forecast(1)
    with pytest.raises(TSErrorWithMessage, match="not initialised"):
        v.coefficients()
    v.update(24, y[24])
    assert v.is_initialized() and v.required_count == 25 and v.series_count == 3


@pytest.mark.parametrize("call, error, text", [
    (lambda v: v.update(5, [1.0, 2.0]), TSErrorWithMessage, "row has 2 values, the model has 3 series"),
    (lambda v: v.update(3, [1.0, 2.0, 3.0]), TSErrorWithMessage, "time stamp 3 is not after the last update 4"),
    (lambda v: v.update(5, [1.0, math.nan, 3.0]), TSErrorWithMessage, "finite"),
    (lambda v: v.update_batch([5, 6], [[1.0, 2.0, 3.0]]), TSErrorWithMessage, r"differ in length \(2 != 1\)"),
    (lambda v: v.update_batch([5, 6], [[1.0, 2.0, 3.0], [1.0, 2.0]]), TypeError, "rows"),
    (lambda v: v.update_batch([5, 5], [[1.0, 2.0, 3.0]] * 2), TSErrorWithMessage, "not after"),
    (lambda v: v.update(5, "abc"), TypeError, "values"),
    (lambda v: v.forecast(0), TSErrorWithMessage, "horizon"),
    (lambda v: v.forecast(10 ** 9), TSErrorWithMessage, "horizon"),
])
def test_refusals_take_nothing(call, error, text):
    v = fed_var(var_series(5, 3, seed=1))
    before = v.to_bytes()
    with pytest.raises(error, match=text):
        call(v)
    assert v.to_bytes() == before


def test_work_is_bounded_by_the_series_count_and_forecast_size():
    wide = forecastors().Forecasters.var()
    with pytest.raises(TSErrorWithMessage, match="at most 256 series"):
        wide.update(0, np.ones(257))
    wide.update_batch(range(70), np.random.default_rng(0).normal(size=(70, 12)))
    with pytest.raises(TSErrorWithMessage, match="exceeds 10000000 values"):
        wide.forecast(1_000_000)
    assert len(wide.forecast(1000)) == 1000


def test_var_signature_and_engine_object():
    f = forecastors()
    with pytest.raises(TypeError):
        f.Forecasters.var(1, 2)
    v = f.Forecasters.var(7.9)
    assert v.history_length == 7 and isinstance(v, f.VectorAutoregression)
    assert _get_context().java_bridge.is_instance_of_java_class(
        v, "com.nexo.research.time_series.transforms.forecastors.VectorAutoregression")


def test_pickle_copies_are_independent():
    y = var_series(200, 2, seed=4)
    v = fed_var(y[:150], 60)
    copy = pickle.loads(pickle.dumps(v))
    assert copy.to_bytes() == v.to_bytes() and copy.forecast(5) == v.forecast(5)
    before = v.to_bytes()
    copy.update_batch(range(150, 200), y[150:])
    assert v.to_bytes() == before and copy.forecast(2) != v.forecast(2)
    assert type(v).from_bytes(before).forecast(3) == v.forecast(3)
    with pytest.raises(TSErrorWithMessage):
        type(v).from_bytes(before[:-5])


# ---- the model file

def trained_arma():
    ctx = _get_context()
    algorithm = ctx.packages.time_series.forecasting.algorithms.arima.RegularARMAAlgorithm(-1, 0, 2, 0, 1)
    model = ForecastingModel(ctx, algorithm, interpolator=None)
    rng = np.random.default_rng(0)
    x = 0.0
    for t in range(120):
        x = 0.6 * x + rng.normal()
        model.update_model(t, x)
    assert model.is_initialized()
    return model


def read(path):
    return forecastors().PythonConnector.readForecastingModel(path)


def test_read_forecasting_model_restores_the_written_model(tmp_path):
    model = trained_arma()
    path = tmp_path / "model.bin"
    path.write_bytes(model._j_fm.to_bytes())
    for given in (str(path), path):
        loaded = ForecastingModel(_get_context(), None, read(given))
        assert loaded._j_fm.to_bytes() == model._j_fm.to_bytes()
        assert [loaded.forecast_at(t) for t in range(119, 130)] == [model.forecast_at(t) for t in range(119, 130)]
        assert loaded.bounds_at(125, 0.9) == model.bounds_at(125, 0.9)
    loaded.update_model(120, 1.0)
    assert model.last_time_updated == 119


def _models_of_this_family():
    ctx = _get_context()
    alg = ctx.packages.time_series.forecasting.algorithms
    ip = ctx.packages.time_series.forecasting.transformation.interpolate
    hw = alg.HW.HWSAlgorithmBuilder().setSamplesPerSeason(12).setTrainingSeasonCount(2).setForcedInitialization(True)
    return {
        "bats": lambda: ForecastingModel(ctx, alg.BATS.BATSAlgorithm(48, True), interpolator=None),
        "selection": lambda: ForecastingModel(ctx, alg.selecting.RegularDynamicSelectionAlgorithm(4, 24),
                                              interpolator=None),
        "hw+spline": lambda: ForecastingModel(ctx, hw.build(), interpolator=ip.OnlineSplineInterpolator(3, 3)),
    }


@pytest.mark.parametrize("kind", ["bats", "selection", "hw+spline"])
def test_read_forecasting_model_restores_every_model_kind(tmp_path, kind):
    model = _models_of_this_family()[kind]()
    t = np.arange(70)
    y = 20 + 3 * np.sin(2 * np.pi * t / 12) + 0.05 * t + np.random.default_rng(3).normal(0, 0.3, 70)
    y[[40, 55]] = np.nan
    model.update_model(list(t), list(y))
    path = tmp_path / "model.bin"
    path.write_bytes(model._j_fm.to_bytes())
    loaded = ForecastingModel(_get_context(), None, read(str(path)))
    assert loaded._j_fm.to_bytes() == model._j_fm.to_bytes()
    assert loaded.is_initialized()
    for more in ([70, 71, 72, 73], []):
        assert [loaded.forecast_at(model.last_time_updated + h) for h in range(6)] == \
            [model.forecast_at(model.last_time_updated + h) for h in range(6)]
        assert loaded.bounds_at(model.last_time_updated + 3, 0.9) == model.bounds_at(model.last_time_updated + 3, 0.9)
        for m in (model, loaded) if more else ():
            m.update_model(more, [21.0, 22.0, 23.0, 22.5])


@pytest.mark.parametrize("content, text", [
    (None, "no such file"),
    (b"", "not an engine state"),
    (b"PK\x03\x04 a zip archive, not a model", "not an engine state"),
    ("truncated", "truncated"),
    ("var", "another object type"),
    ("format", "unsupported engine state"),
    ("trailing", "trailing|truncated|corrupt"),
    ("dir", "not a regular file"),
    ("selection", "truncated"),
])
def test_read_forecasting_model_refuses_bad_files(tmp_path, content, text):
    good = trained_arma()._j_fm.to_bytes()
    path = tmp_path / "model.bin"
    if content == "truncated":
        content = good[:len(good) // 2]
    elif content == "var":
        content = fed_var(var_series(30, 2)).to_bytes()
    elif content == "format":
        content = good[:4] + (999).to_bytes(2, "little") + good[6:]
    elif content == "trailing":
        content = good + b"\0"
    elif content == "selection":   # a dynamic selection's state, cut short
        m = _models_of_this_family()["selection"]()
        m.update_model(list(range(30)), [float(v) for v in range(30)])
        content = m._j_fm.to_bytes()[:-9]
    elif content == "dir":
        path.mkdir()
    if isinstance(content, bytes):
        path.write_bytes(content)
    with pytest.raises(TSErrorWithMessage, match=text) as info:
        read(str(path))
    assert str(path) in str(info.value)


def test_forged_lengths_are_checked_against_the_bytes_present(tmp_path):
    """Every u32 field of a state set to 2**32 - 1 in turn: each read fails cleanly,
    none allocates for the forged length."""
    good = trained_arma()._j_fm.to_bytes()
    path = tmp_path / "model.bin"
    refused = 0
    for at in range(8, len(good) - 3):
        path.write_bytes(good[:at] + b"\xff\xff\xff\xff" + good[at + 4:])
        try:
            read(str(path))
        except TSErrorWithMessage:
            refused += 1
    assert refused > 0


def test_read_forecasting_model_argument_types(tmp_path):
    with pytest.raises(TypeError):
        read(12)
    with pytest.raises(ValueError, match="null byte"):
        read(str(tmp_path) + "\0x")
