"""Our forecasting engine against statsmodels on the same seeded series (one run).

Holt-Winters (additive and multiplicative, season 24) fit + 24-step forecast with
95 % bounds, streaming updates with one interval per point, and season detection.
Reports wall times (median of repeated runs after a warm-up), the MAE of the
24-step forecast on the held-out last 24 points and the 95 % interval coverage over
200 rolling one-step origins (the same origins on both sides).  Writes the table to
bench/results/engine_vs_statsmodels.md.
"""
import os
import sys

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(_HERE), "build", "python"))

import statistics  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

warnings.filterwarnings("ignore")

from statsmodels.tsa.arima.model import ARIMA  # noqa: E402
from statsmodels.tsa.exponential_smoothing.ets import ETSModel  # noqa: E402
from statsmodels.tsa.holtwinters import ExponentialSmoothing  # noqa: E402
from statsmodels.tsa.statespace.exponential_smoothing import ExponentialSmoothing as StateSpaceES  # noqa: E402
from statsmodels.tsa.stattools import acf, kpss  # noqa: E402

from zentra_ts_libs.deps.morva import _get_context  # noqa: E402
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel  # noqa: E402
from zentra_ts_libs.deps.morva.data_structures.forecasting.SeasonSelector import SeasonSelector  # noqa: E402

warnings.simplefilter("ignore")  # statsmodels' convergence warnings would bury the table

SEED = 42
HORIZON = 24
ORIGINS = 200
Z95 = 1.959963984540054


def s1(n, seed=SEED):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    w = rng.normal(0.0, 1.0, n)
    e = np.zeros(n)
    for i in range(1, n):
        e[i] = 0.5 * e[i - 1] + w[i]
    return 50 + 0.01 * t + 10 * np.sin(2 * np.pi * t / 24) + 5 * np.sin(2 * np.pi * t / 168) + e


def timed(fn, runs, warmup=True):
    if warmup:
        fn()
    times = []
    result = None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def engine_model(samples, multiplicative):
    """hws(samples_per_season=24, initial_training_seasons=samples // 24) through the client."""
    ctx = _get_context()
    hw = ctx.packages.time_series.forecasting.algorithms.HW
    b = hw.HWSAlgorithmBuilder()
    b.setErrorHorizonLength(1).setUseFullErrorHistory(True).setNumHeldOut(0)
    b.setSamplesPerSeason(24)
    b.setMultiplicative(multiplicative).setTrainingSeasonCount(samples // 24).setTrainingSampleCount(0)
    b.setForcedInitialization(True).setDamped(hw.HWSAlgorithm.DEFAULT_IS_DAMPED)
    b.setVarianceScaleOptimizationThresholdPercent(hw.HWSAlgorithm.DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT)
    b.setTrainingErrorMetric(hw.HWSAlgorithm.DEFAULT_TRAINING_ERROR_METRIC)
    b.setLimitParameterSearch(hw.HWSAlgorithm.DEFAULT_LIMIT_PARAMETER_GRID_SEARCH)
    return ForecastingModel(ctx, b.build(), interpolator=None)


def engine_fit_forecast(y, multiplicative):
    n = len(y)
    model = engine_model(n - n % 24, multiplicative)
    model.update_model(np.arange(n), y)
    last = model.last_time_updated
    forecast = [model.forecast_at(last + h) for h in range(1, HORIZON + 1)]
    bounds = [model.bounds_at(last + h, 0.95) for h in range(1, HORIZON + 1)]
    return np.array(forecast), bounds, model


def rolling_coverage(model, y):
    """Share of the last ORIGINS points inside the model's 95 % one-step interval, the model
    trained on the points before them and updated after each origin."""
    n = len(y)
    train = n - ORIGINS
    model.update_model(np.arange(train), y[:train])
    inside = 0
    for t in range(train, n):
        lo, hi = model.bounds_at(t, 0.95)
        inside += lo <= y[t] <= hi
        model.update_model(t, float(y[t]))
    return inside / ORIGINS


def engine_coverage(y, multiplicative):
    train = len(y) - ORIGINS
    return rolling_coverage(engine_model(train - train % 24, multiplicative), y)


def sm_fit_forecast(y, multiplicative):
    res = ExponentialSmoothing(y, trend="add", seasonal="mul" if multiplicative else "add",
                               seasonal_periods=24).fit()
    return res.forecast(HORIZON)


def sm_coverage(y, multiplicative):
    """ETS fitted on the part before the origins, then one-step intervals at every origin with the
    fitted parameters kept."""
    n = len(y)
    kind = "mul" if multiplicative else "add"
    train = pd.Series(y[: n - ORIGINS])
    res = ETSModel(train, error=kind, trend="add", seasonal=kind, seasonal_periods=24).fit(disp=False)
    full = ETSModel(pd.Series(y), error=kind, trend="add", seasonal=kind, seasonal_periods=24)
    smoothed = full.smooth(res.params)
    frame = smoothed.get_prediction(start=n - ORIGINS, end=n - 1).summary_frame(alpha=0.05)
    lo, hi = frame["pi_lower"].to_numpy(), frame["pi_upper"].to_numpy()
    actual = y[n - ORIGINS:]
    return float(np.mean((actual >= lo) & (actual <= hi)))


def fmt_time(s):
    return f"{s * 1e3:.1f} ms" if s < 1 else f"{s:.2f} s"


def hw_rows(sizes, multiplicative, lines):
    name = "HW multiplicative" if multiplicative else "HW additive"
    for n in sizes:
        y = s1(n + HORIZON)
        train, test = y[:n], y[n:]
        t_eng, (f_eng, bounds, _) = timed(lambda: engine_fit_forecast(train, multiplicative), 5)
        runs = 3 if n <= 20_000 else 1
        t_sm, f_sm = timed(lambda: sm_fit_forecast(train, multiplicative), runs, warmup=n <= 20_000)
        mae_eng = float(np.mean(np.abs(f_eng - test)))
        mae_sm = float(np.mean(np.abs(np.asarray(f_sm) - test)))
        cov_eng = engine_coverage(y[: n], multiplicative)
        if n <= 20_000:
            t0 = time.perf_counter()
            cov_sm = sm_coverage(y[: n], multiplicative)
            t_ets = time.perf_counter() - t0
            cov_sm_text, ets_text = f"{100 * cov_sm:.1f} %", fmt_time(t_ets)
        else:
            cov_sm_text, ets_text = "not run", "not run"
        lines.append(f"| {name}, n = {n:,} | {fmt_time(t_eng)} | {fmt_time(t_sm)} | {t_sm / t_eng:.0f}x "
                     f"| {mae_eng:.3f} | {mae_sm:.3f} | {100 * cov_eng:.1f} % | {cov_sm_text} | {ets_text} |")
        print(lines[-1], flush=True)


def stream_timings(model, res, y, base, points, sm_points):
    """Microseconds per streamed point with one interval per point: the engine on a copy of
    `model` over `points` points, statsmodels' `append(refit=False)` on `res` over `sm_points`."""
    def engine_stream():
        m = ForecastingModel(model._tsc, None, type(model._j_fm).from_bytes(model._j_fm.to_bytes()))
        for t in range(base, base + points):
            m.update_model(t, float(y[t]))
            m.bounds_at(t + 1, 0.95)

    t_eng, _ = timed(engine_stream, 5)
    t0 = time.perf_counter()
    for t in range(base, base + sm_points):
        res = res.append([y[t]], refit=False)
        res.get_forecast(1).conf_int(alpha=0.05)
    t_sm = time.perf_counter() - t0
    return t_eng / points * 1e6, t_sm / sm_points * 1e6


def streaming_row(lines, base=2000, points=1000, sm_points=100):
    y = s1(base + points)
    model = engine_model(base, False)
    model.update_model(np.arange(base), y[:base])
    res = StateSpaceES(y[:base], trend=True, seasonal=24).fit(disp=False)
    per_eng, per_sm = stream_timings(model, res, y, base, points, sm_points)
    lines.append(f"| Streaming HW additive, history {base:,}, one interval per point | {per_eng:.2f} us/point "
                 f"| {per_sm:,.0f} us/point | {per_sm / per_eng:,.0f}x | | | | | |")
    print(lines[-1], flush=True)


def numpy_season(y, max_period):
    """A periodogram peak, refined by the autocorrelation: what a user writes otherwise."""
    x = y - np.polyval(np.polyfit(np.arange(len(y)), y, 1), np.arange(len(y)))
    power = np.abs(np.fft.rfft(x)) ** 2
    k = int(np.argmax(power[1:]) + 1)
    p = len(x) / k
    lags = np.arange(max(2, int(0.9 * p)), min(max_period, int(np.ceil(1.1 * p))) + 1)
    r = acf(x, nlags=int(lags.max()), fft=True)
    return int(lags[np.argmax(r[lags])])


def season_row(lines, n=100_000):
    y = s1(n)
    ctx = _get_context()
    selector = SeasonSelector(ctx, ctx.packages.time_series.forecasting.util.RegularFFTSeasonSelector(0.0, 0))
    t_eng, found = timed(lambda: selector.get_multi_season_length(2, y), 5)
    t_sm, period = timed(lambda: numpy_season(y, n // 2), 5)
    lines.append(f"| Season detection, n = {n:,} (periods 24 and 168) | {fmt_time(t_eng)} -> {found} "
                 f"| {fmt_time(t_sm)} -> [{period}] | {t_sm / t_eng:.1f}x | | | | | |")
    print(lines[-1], flush=True)

# ---------------------------------------------------------------- ARIMA

def s2(n, seed=SEED):
    """A random walk (steps N(0, 1)) plus noise N(0, 1), from level 100."""
    rng = np.random.default_rng(seed)
    return 100.0 + np.cumsum(rng.normal(0.0, 1.0, n)) + rng.normal(0.0, 1.0, n)


def engine_arima(n, fixed):
    """arima(p_min=2, p_max=2, d=1, q_min=1, q_max=1, force_model=True, min_training_data=n), or the
    defaults (orders up to 5, d by KPSS) with min_training_data=n, through the client."""
    ctx = _get_context()
    alg = ctx.packages.time_series.forecasting.algorithms.arima.RegularARIMAAlgorithm
    algorithm = alg(1, True, True, n, 2, 2, 1, 1, 1) if fixed else alg(1, True, False, n, 0, -1, -1, 0, -1)
    return ForecastingModel(ctx, algorithm, interpolator=None)


def engine_arima_fit_forecast(y, fixed):
    model = engine_arima(len(y), fixed)
    model.update_model(np.arange(len(y)), y)
    last = model.last_time_updated
    forecast = [model.forecast_at(last + h) for h in range(1, HORIZON + 1)]
    bounds = [model.bounds_at(last + h, 0.95) for h in range(1, HORIZON + 1)]
    return np.array(forecast), bounds, model


def sm_arima_order(y):
    """What a user writes otherwise: d by KPSS (at most two differences), then the (p, q) grid
    up to 5 by AIC."""
    d, w = 0, y
    while d < 2 and kpss(w, regression="c", nlags="legacy")[0] > 0.463:
        w, d = np.diff(w), d + 1
    best = None
    for p in range(6):
        for q in range(6):
            try:
                res = ARIMA(y, order=(p, d, q)).fit()
            except Exception:  # noqa: BLE001 - a failed candidate is skipped
                continue
            if best is None or res.aic < best[0]:
                best = (res.aic, (p, d, q))
    return best[1]


def sm_arima_fit_forecast(y, order):
    res = ARIMA(y, order=order).fit()
    forecast = res.get_forecast(HORIZON)
    forecast.conf_int(alpha=0.05)
    return np.asarray(forecast.predicted_mean), res


def arima_coverage(y, order, engine_fixed):
    """95 % one-step intervals at the last ORIGINS points, parameters fitted before them."""
    n = len(y)
    train = n - ORIGINS
    engine = rolling_coverage(engine_arima(train, engine_fixed), y)
    res = ARIMA(y[:train], order=order).fit()
    frame = ARIMA(y, order=order).filter(res.params).get_prediction(start=train, end=n - 1).conf_int(alpha=0.05)
    actual = y[train:]
    sm_inside = float(np.mean((actual >= frame[:, 0]) & (actual <= frame[:, 1])))
    return engine, sm_inside


def arima_rows(lines, fixed_sizes=(2_000, 20_000, 200_000), auto_sizes=(2_000, 20_000)):
    for fixed, sizes in ((True, fixed_sizes), (False, auto_sizes)):
        for n in sizes:
            y = s2(n + HORIZON)
            train, test = y[:n], y[n:]
            t_eng, (f_eng, _, model) = timed(lambda: engine_arima_fit_forecast(train, fixed), 5)
            desc = model._j_fm.describe()
            engine_order = (int(desc["p"]), int(desc["d"]), int(desc["q"]))
            if fixed:
                order = (2, 1, 1)
                runs = 3 if n <= 20_000 else 1
                t_sm, (f_sm, _) = timed(lambda: sm_arima_fit_forecast(train, order), runs, warmup=n <= 20_000)
                name = f"ARIMA fixed (2,1,1), n = {n:,}"
            else:
                t0 = time.perf_counter()
                order = sm_arima_order(train)
                f_sm, _ = sm_arima_fit_forecast(train, order)
                t_sm = time.perf_counter() - t0
                name = f"ARIMA automatic orders, n = {n:,} (engine {engine_order}, statsmodels {order})"
            mae_eng = float(np.mean(np.abs(f_eng - test)))
            mae_sm = float(np.mean(np.abs(f_sm - test)))
            cov_eng, cov_sm = arima_coverage(y[:n], order, fixed)
            lines.append(f"| {name} | {fmt_time(t_eng)} | {fmt_time(t_sm)} | {t_sm / t_eng:.0f}x | {mae_eng:.3f} "
                         f"| {mae_sm:.3f} | {100 * cov_eng:.1f} % | {100 * cov_sm:.1f} % |")
            print(lines[-1], flush=True)


def arima_streaming_row(lines, base=2000, points=1000, sm_points=100):
    y = s2(base + points)
    model = engine_arima(base, True)
    model.update_model(np.arange(base), y[:base])
    res = ARIMA(y[:base], order=(2, 1, 1)).fit()
    per_eng, per_sm = stream_timings(model, res, y, base, points, sm_points)
    lines.append(f"| Streaming ARIMA (2,1,1), history {base:,}, one interval per point | {per_eng:.2f} us/point "
                 f"| {per_sm:,.0f} us/point | {per_sm / per_eng:,.0f}x | | | | |")
    print(lines[-1], flush=True)


def arima_table(lines):
    lines += [
        "",
        "## ARIMA",
        "",
        f"Series S2 (seed {SEED}): a random walk (steps N(0, 1)) plus noise N(0, 1). Engine: conditional sum of "
        "squares; statsmodels: `ARIMA(...).fit()` (exact likelihood) and `get_forecast(24).conf_int(0.05)`. The "
        "automatic row times, for statsmodels, the KPSS differencing loop, the 36-order AIC grid and the final "
        "forecast (one run). Coverage: 95 % one-step intervals over 200 rolling origins with the parameters "
        "fitted before them (statsmodels: `filter` with the fitted parameters).",
        "",
        "| Case | Engine (fit + 24-step forecast + bounds) | statsmodels | Speed-up | Engine MAE | statsmodels MAE "
        "| Engine coverage | statsmodels coverage |",
        "|---|---|---|---|---|---|---|---|",
    ]
    print("\n".join(lines[-6:]), flush=True)
    arima_rows(lines)
    arima_streaming_row(lines)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [2_000, 20_000, 200_000]
    lines = [
        "# Engine against statsmodels",
        "",
        f"Series S1 (seed {SEED}): 50 + 0.01t + 10 sin(2 pi t / 24) + 5 sin(2 pi t / 168) + AR(1) noise "
        "(phi 0.5, sigma 1). BLAS threads fixed to 1. Engine times: median of 5 runs after a warm-up; statsmodels: "
        "median of 3 (one run at 200,000 points). MAE: 24-step forecast against the held-out last 24 points. "
        "Coverage: 95 % one-step intervals over 200 rolling origins with the parameters fitted before them "
        "(statsmodels: ETSModel, whose fit time is the last column).",
        "",
        "| Case | Engine (fit + forecast + bounds) | statsmodels (ExponentialSmoothing fit + forecast) | Speed-up "
        "| Engine MAE | statsmodels MAE | Engine coverage | statsmodels coverage | ETS fit for intervals |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    print("\n".join(lines), flush=True)
    hw_rows(sizes, False, lines)
    hw_rows(sizes, True, lines)
    streaming_row(lines)
    season_row(lines)
    arima_table(lines)
    os.makedirs(os.path.join(_HERE, "results"), exist_ok=True)
    with open(os.path.join(_HERE, "results", "engine_vs_statsmodels.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
