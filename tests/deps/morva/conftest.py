"""Fixtures: Holt-Winters models built through the engine client exactly as the builders drive it."""
import numpy as np

from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
from zentra_ts_libs.deps.morva.data_structures.forecasting.SeasonSelector import SeasonSelector

METRIC_CLASS = "com.nexo.research.time_series.forecasting.errors.ErrorMetricBuilder$ErrorMetric"


def build_hws(is_multiplicative, error_history_length, use_full_error_history, num_held_out, season_selector,
              samples_per_season, initial_training_seasons, initial_training_samples, force_initialization,
              is_damp, variance_scale_optimization, training_error_metric, limit_parameter_search):
    ctx = _get_context()
    builder = ctx.packages.time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder()
    builder.setErrorHorizonLength(error_history_length).setUseFullErrorHistory(use_full_error_history).setNumHeldOut(
        num_held_out)
    if season_selector is not None:
        builder.setSeasonSelector(season_selector)
        builder.setMaxSamplesPerSeason(samples_per_season)
    else:
        builder.setSamplesPerSeason(samples_per_season)
    if isinstance(training_error_metric, str):
        training_error_metric = getattr(ctx.java_bridge.jclass(METRIC_CLASS), training_error_metric.upper())
    builder.setMultiplicative(is_multiplicative).setTrainingSeasonCount(initial_training_seasons).setTrainingSampleCount(
        initial_training_samples).setForcedInitialization(force_initialization).setDamped(
        is_damp).setVarianceScaleOptimizationThresholdPercent(variance_scale_optimization).setTrainingErrorMetric(
        training_error_metric).setLimitParameterSearch(limit_parameter_search)
    return builder.build()


def default_selector():
    ctx = _get_context()
    engine = ctx.packages.time_series.forecasting.util.RegularFFTSeasonSelector(0.0, 0)
    return SeasonSelector(ctx, engine)._j_season_selector


def hws(interpolator=None, **kw):
    """The seasons form and the sample-count form of the Holt-Winters builder."""
    ctx = _get_context()
    hw = ctx.packages.time_series.forecasting.algorithms.HW.HWSAlgorithm
    multiplicative = kw.get("algorithm_type", "additive") == "multiplicative"
    damp = kw.get("damp", hw.DEFAULT_IS_DAMPED)
    vso = kw.get("variance_scale_optimization", hw.DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT)
    metric = kw.get("training_error_metric", hw.DEFAULT_TRAINING_ERROR_METRIC)
    if isinstance(metric, str):
        metric = metric.lower()
    limit = kw.get("limit_parameter_search", hw.DEFAULT_LIMIT_PARAMETER_GRID_SEARCH)
    if "samples_per_season" in kw and "initial_training_seasons" in kw:
        sps, its, samples = kw["samples_per_season"], kw["initial_training_seasons"], 0
        ehl, full = kw.get("error_history_length", 1), kw.get("use_full_error_history", True)
        compute = kw.get("compute_seasonality", sps <= 0)
        selector = default_selector() if compute or sps < 0 else None
    elif "is_season_length" in kw and "number_of_samples" in kw:
        ehl, full = 1, True
        if kw["is_season_length"]:
            selector, sps, its, samples = None, kw["number_of_samples"], 2, 0
        else:
            selector, sps, its, samples = default_selector(), 0, 0, kw["number_of_samples"]
    else:
        raise ValueError("must have samples_per_seasons/initial_training_seasons or is_season_length/number_of_samples set")
    algorithm = build_hws(multiplicative, ehl, full, 0, selector, sps, its, samples, True, damp, vso, metric, limit)
    return ForecastingModel(ctx, algorithm, interpolator=interpolator)


def seasonal_series(n, m=12, seed=0, noise=0.3, level=10.0, slope=0.05, amplitude=3.0):
    t = np.arange(n)
    rng = np.random.default_rng(seed)
    return level + slope * t + amplitude * np.sin(2 * np.pi * t / m) + rng.normal(0, noise, n)


def hw_reference(y, d, multiplicative=False):
    """Holt-Winters recursion in numpy from the parameters and initial states a model
    describes: the one-step predictions of y and the final (level, trend, seasonal ring, pos)."""
    a, b, g, phi = d["alpha"], d["beta"], d["gamma"], d["phi"]
    m = int(d["season_length"])
    level, trend = d["initial_level"], d["initial_trend"]
    seasonal = list(np.atleast_1d(d["initial_seasonal"]).astype(float))
    predictions = []
    for t, v in enumerate(y):
        s = seasonal[t % m]
        base = level + phi * trend
        f = base * s if multiplicative else base + s
        predictions.append(f)
        if multiplicative:
            new_level = a * v / s + (1 - a) * base
            trend = b * (new_level - level) + (1 - b) * phi * trend
            if m > 1:
                seasonal[t % m] = g * v / new_level + (1 - g) * s
            level = new_level
        else:
            e = v - f
            level = base + a * e
            trend = phi * trend + a * b * e
            if m > 1:
                seasonal[t % m] = s + (1 - a) * g * e
    return np.array(predictions), (level, trend, seasonal, len(y) % m)


def hw_reference_forecast(state, phi, h, multiplicative=False):
    level, trend, seasonal, pos = state
    m = len(seasonal)
    damp = sum(phi ** i for i in range(1, h + 1))
    s = seasonal[(pos + h - 1) % m]
    return (level + damp * trend) * s if multiplicative else level + damp * trend + s


def feed(model, values, start=0):
    for i, v in enumerate(values):
        model.update_model(start + i, float(v))
    return model


import pytest  # noqa: E402


@pytest.fixture
def ctx():
    return _get_context()


@pytest.fixture(name="hws")
def hws_fixture():
    return hws


@pytest.fixture(name="build_hws")
def build_hws_fixture():
    return build_hws


@pytest.fixture(name="series")
def series_fixture():
    return seasonal_series


@pytest.fixture(name="reference")
def reference_fixture():
    return hw_reference, hw_reference_forecast


@pytest.fixture(name="feed")
def feed_fixture():
    return feed
