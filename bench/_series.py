"""Seeded series and engine models shared by the engine benchmarks."""
import numpy as np

SEED = 42
SEASON = 24
Z95 = 1.959963984540054


def s1(n, seed=SEED):
    """50 + 0.01 t + 10 sin(2 pi t / 24) + 5 sin(2 pi t / 168) + AR(1) noise (phi 0.5, sigma 1)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    w = rng.normal(0.0, 1.0, n)
    e = np.zeros(n)
    for i in range(1, n):
        e[i] = 0.5 * e[i - 1] + w[i]
    return 50 + 0.01 * t + 10 * np.sin(2 * np.pi * t / 24) + 5 * np.sin(2 * np.pi * t / 168) + e


def s2(n, seed=SEED):
    """A random walk (steps N(0, 1)) plus noise N(0, 1), from level 100."""
    rng = np.random.default_rng(seed)
    return 100.0 + np.cumsum(rng.normal(0.0, 1.0, n)) + rng.normal(0.0, 1.0, n)


S1_TEXT = ("S1: 50 + 0.01 t + 10 sin(2 pi t / 24) + 5 sin(2 pi t / 168) + AR(1) noise (phi 0.5, sigma 1), "
           f"seed {SEED}")
S2_TEXT = f"S2: a random walk (steps N(0, 1)) plus noise N(0, 1) from level 100, seed {SEED}"


def context():
    from zentra_ts_libs.deps.morva import _get_context
    return _get_context()


def forecasting_model(algorithm):
    from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
    return ForecastingModel(context(), algorithm, interpolator=None)


def hw_model(samples, multiplicative, season=SEASON):
    """Holt-Winters with season `season`, fitted once `samples` points have arrived (all of
    them), the engine's default grid and tie rule, one-step errors over the full history."""
    hw = context().packages.time_series.forecasting.algorithms.HW
    b = hw.HWSAlgorithmBuilder()
    b.setErrorHorizonLength(1).setUseFullErrorHistory(True).setNumHeldOut(0)
    b.setSamplesPerSeason(season)
    b.setMultiplicative(multiplicative).setTrainingSeasonCount(max(2, samples // season))
    b.setTrainingSampleCount(samples)
    b.setForcedInitialization(True).setDamped(hw.HWSAlgorithm.DEFAULT_IS_DAMPED)
    alg = hw.HWSAlgorithm
    b.setVarianceScaleOptimizationThresholdPercent(alg.DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT)
    b.setTrainingErrorMetric(hw.HWSAlgorithm.DEFAULT_TRAINING_ERROR_METRIC)
    b.setLimitParameterSearch(hw.HWSAlgorithm.DEFAULT_LIMIT_PARAMETER_GRID_SEARCH)
    return forecasting_model(b.build())


def arima_model(samples, p, d, q, force=True):
    """ARIMA fitted once `samples` points have arrived: orders p_min..p_max = p (an int or a
    (min, max) pair), d fixed, q likewise; CSS fit, AICc over the candidates."""
    alg = context().packages.time_series.forecasting.algorithms.arima.RegularARIMAAlgorithm
    p_min, p_max = (p, p) if isinstance(p, int) else p
    q_min, q_max = (q, q) if isinstance(q, int) else q
    return forecasting_model(alg(1, True, force, samples, p_min, p_max, d, q_min, q_max))


def describe(model):
    return dict(model._j_fm.describe())


def copy_model(model):
    from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
    return ForecastingModel(model._tsc, None, type(model._j_fm).from_bytes(model._j_fm.to_bytes()))


def fit_forecast(model, y, horizon):
    """Feeds y, then the h-step forecasts and 95 % bounds for h = 1..horizon."""
    model.update_model(np.arange(len(y)), y)
    last = model.last_time_updated
    forecast = np.array([model.forecast_at(last + h) for h in range(1, horizon + 1)])
    bounds = np.array([model.bounds_at(last + h, 0.95) for h in range(1, horizon + 1)])
    return forecast, bounds


def rolling_coverage(model, y, origins):
    """Share of the last `origins` points inside the model's 95 % one-step interval: the model
    trained on the points before them and updated after each origin."""
    n = len(y)
    train = n - origins
    model.update_model(np.arange(train), y[:train])
    inside = 0
    for t in range(train, n):
        lo, hi = model.bounds_at(t, 0.95)
        inside += lo <= y[t] <= hi
        model.update_model(t, float(y[t]))
    return inside / origins


def running_coverage(y, f, start, score_from, relative):
    """Coverage of the one-step intervals f +- z sigma_t over y[start:], sigma_t^2 the mean
    squared one-step error from `score_from` up to t - 1 (relative errors scale by |f|): the
    interval rule of the engine, applied to another model's one-step forecasts f."""
    e = (y - f) / f if relative else y - f
    e2 = np.where(np.arange(len(y)) >= score_from, e * e, 0.0)
    counts = np.maximum(np.arange(len(y)) - score_from, 0)
    csum = np.concatenate([[0.0], np.cumsum(e2)])[:-1]  # sum over indices < t
    var = np.divide(csum, counts, out=np.full(len(y), np.nan), where=counts > 0)
    sd = np.sqrt(var) * (np.abs(f) if relative else 1.0)
    lo, hi = f - Z95 * sd, f + Z95 * sd
    return float(np.mean((y[start:] >= lo[start:]) & (y[start:] <= hi[start:])))
