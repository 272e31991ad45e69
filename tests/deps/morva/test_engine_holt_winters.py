"""Holt-Winters of the engine, built through the client's package tree and builder."""
import itertools
import math

import numpy as np
import pytest

from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage

S12 = np.array([3, 5, 2, -1, -4, -6, -3, 0, 1, 2, 4, -3], dtype=float)


def noise_free(n, multiplicative):
    t = np.arange(n)
    return (10 + 0.5 * t) * (1 + 0.05 * S12[t % 12]) if multiplicative else 10 + 0.5 * t + S12[t % 12]


@pytest.mark.parametrize("algorithm_type", ["additive", "multiplicative"])
@pytest.mark.parametrize("limit", [True, False])
def test_noise_free_series_forecast_exactly(hws, algorithm_type, limit):
    mult = algorithm_type == "multiplicative"
    y = noise_free(100, mult)
    model = hws(samples_per_season=12, initial_training_seasons=4, algorithm_type=algorithm_type,
                limit_parameter_search=limit)
    for t in range(48):
        model.update_model(t, float(y[t]))
    for t in range(48, 70):
        np.testing.assert_allclose([model.forecast_at(t - 1 + h) for h in range(1, 31)], y[t:t + 30], rtol=0, atol=1e-9)
        lo, hi = model.bounds_at(t + 3, 0.95)
        assert hi - lo == pytest.approx(0.0, abs=1e-6)
        model.update_model(t, float(y[t]))


@pytest.mark.parametrize(
    "kw, mult",
    [
        ({"samples_per_season": 12, "initial_training_seasons": 5}, False),
        ({"samples_per_season": 12, "initial_training_seasons": 5, "algorithm_type": "multiplicative"}, True),
        ({"samples_per_season": 12, "initial_training_seasons": 5, "damp": True}, False),
        ({"is_season_length": False, "number_of_samples": 60}, False),
    ],
)
def test_numpy_recursion_from_the_described_parameters_reproduces_the_engine(hws, series, reference, kw, mult):
    hw_reference, hw_forecast = reference
    y = series(90, noise=0.5) + 5
    model = hws(**kw)
    for t in range(60):
        model.update_model(t, float(y[t]))
    d = model._j_fm.describe()
    assert d["season_length"] == 12
    in_sample, state = hw_reference(y[:60], d, mult)
    assert model.forecast_at(59) == pytest.approx(in_sample[-1], abs=1e-9)
    np.testing.assert_allclose(d["seasonal"], np.roll(state[2], -state[3]), atol=1e-9)
    assert (d["level"], d["trend"]) == pytest.approx(state[:2], abs=1e-9)
    for h in (1, 5, 12, 30):
        assert model.forecast_at(59 + h) == pytest.approx(hw_forecast(state, d["phi"], h, mult), abs=1e-9)
    predictions, _ = hw_reference(y, d, mult)
    for t in range(60, 90):
        model.update_model(t, float(y[t]))
        assert model.forecast_at(t) == pytest.approx(predictions[t], abs=1e-9)


def brute_force(y, d, values, metric, hw_reference, threshold=1.0):
    """The grid choice in numpy: the best score, then the smallest V_m within the threshold."""
    m = int(d["season_length"])
    candidates = list(itertools.product(values, values, values))
    scores = []
    for a, b, g in candidates:
        predictions, _ = hw_reference(y, dict(d, alpha=a, beta=b, gamma=g, phi=1.0))
        e = y[m:] - predictions[m:]
        scores.append(np.mean(e ** 2) if metric == "MSE" else np.mean(np.abs(e)))
    scores = np.array(scores)
    eligible = np.flatnonzero(scores <= scores.min() + abs(scores.min()) * threshold / 100)

    def v(a, b, g):
        return 1 + sum((a + a * b * j + (1 - a) * g * (j % m == 0)) ** 2 for j in range(1, m))

    return candidates[min(eligible, key=lambda i: (v(*candidates[i]), i))]


@pytest.mark.parametrize("metric", ["MSE", "MAE"])
def test_grid_choice_equals_a_numpy_brute_force(ctx, series, reference, metric):
    """The grid alone: the refinement that follows it by default is switched off (the
    engine's C++ tests check the refinement against the grid's choice)."""
    from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel

    y = series(300, noise=1.0, seed=5)
    f = ctx.packages.time_series.forecasting
    algorithm = f.algorithms.HW.HWSAlgorithmBuilder().setSamplesPerSeason(12).setTrainingSeasonCount(
        25).setTrainingErrorMetric(getattr(f.errors.ErrorMetricBuilder.ErrorMetric, metric)).setRefineFit(False).build()
    model = ForecastingModel(ctx, algorithm)
    for t in range(300):
        model.update_model(t, float(y[t]))
    d = model._j_fm.describe()
    assert (d["alpha"], d["beta"], d["gamma"]) == pytest.approx(
        brute_force(y, d, [0.1, 0.2, 0.3, 0.5, 0.7, 0.9], metric, reference[0]))


def test_interval_widths_follow_the_variance_multiplier(hws, series):
    y = series(120, noise=0.8)
    model = hws(samples_per_season=12, initial_training_seasons=8, damp=True)
    model.update_model(list(range(120)), list(y))
    d = model._j_fm.describe()
    a, b, g, phi, m = d["alpha"], d["beta"], d["gamma"], d["phi"], 12
    widths = [np.diff(model.bounds_at(119 + h, 0.9))[0] for h in range(1, 3 * m + 1)]
    expected = [math.sqrt(1 + sum((a + a * b * sum(phi ** i for i in range(1, j + 1)) + (1 - a) * g * (j % m == 0)) ** 2
                                  for j in range(1, h))) for h in range(1, 3 * m + 1)]
    np.testing.assert_allclose(np.array(widths) / widths[0], expected, rtol=1e-12)
    assert model.bounds_at(119, 0.9)[1] - model.bounds_at(119, 0.9)[0] == pytest.approx(widths[0])


def test_season_is_found_by_the_selector_or_dropped(hws, build_hws, ctx, series):
    from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel

    seasonal = hws(is_season_length=False, number_of_samples=96)
    seasonal.update_model(list(range(96)), list(series(96)))
    assert seasonal._j_fm.describe()["season_length"] == 12
    capped = hws(samples_per_season=10, initial_training_seasons=10, compute_seasonality=True)
    capped.update_model(list(range(100)), list(series(100)))
    assert capped._j_fm.describe()["season_length"] == 1  # the period 12 exceeds the longest season allowed
    noise = np.random.default_rng(1).normal(size=200)
    selector = ctx.packages.time_series.forecasting.util.RegularFFTSeasonSelector(0.0)
    waiting = ForecastingModel(ctx, build_hws(False, 1, True, 0, selector, 0, 0, 50, False, False, 1.0, "mse", True))
    waiting.update_model(list(range(100)), list(noise[:100]))
    assert not waiting.is_initialized()  # no season and no forced initialisation: it waits
    forced = ForecastingModel(ctx, build_hws(False, 1, True, 0, selector, 0, 0, 50, True, False, 1.0, "mse", True))
    forced.update_model(list(range(50)), list(noise[:50]))
    assert forced.is_initialized() and forced._j_fm.describe()["season_length"] == 1


def test_multiplicative_needs_positive_values(hws):
    model = hws(samples_per_season=4, initial_training_seasons=2, algorithm_type="multiplicative")
    for t in range(7):
        model.update_model(t, 0.0 if t == 2 else 1.0 + t)
    with pytest.raises(TSErrorWithMessage, match=r"^multiplicative Holt-Winters needs positive values$"):
        model.update_model(7, 2.0)
    assert not model.is_initialized() and model.last_time_updated == 7


def test_too_short_for_a_grid_uses_the_fixed_parameters(hws):
    model = hws(is_season_length=False, number_of_samples=2)
    model.update_model([0, 1], [1.0, 3.0])
    d = model._j_fm.describe()
    assert (d["alpha"], d["beta"], d["gamma"], d["season_length"]) == (0.5, 0.1, 0.0, 1)
    assert model.forecast_at(3) == pytest.approx(7.0)


def test_engine_constants_and_metric_members(ctx):
    hw = ctx.packages.time_series.forecasting.algorithms.HW.HWSAlgorithm
    metric = ctx.packages.time_series.forecasting.errors.ErrorMetricBuilder.ErrorMetric
    assert (hw.DEFAULT_IS_DAMPED, hw.DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT,
            hw.DEFAULT_LIMIT_PARAMETER_GRID_SEARCH) == (False, 1.0, True)
    assert hw.DEFAULT_TRAINING_ERROR_METRIC is metric.MSE
    assert sorted(metric.__members__) == ["MAE", "MAPE", "MAPES", "MASE", "MSE", "NRMSE", "RMSE", "SMAPE"]
