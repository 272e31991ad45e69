"""BATS, ARIMAX and VAR: the engine against statsmodels, n = 2,000 and 20,000.

Work timed on every side (the model built, fitted on n points, then asked for the forecasts
of the 24 held-out points):

- BATS (engine `BATSAlgorithm`, Box-Cox off) against statsmodels `UnobservedComponents`
  with a local linear trend and two frequency-domain seasons (periods 24 and 168, one
  harmonic each), fitted by maximum likelihood: the fit, the 24-step forecast and its 95 %
  bounds.  Different model, same task: BATS is an innovations-form exponential smoothing
  with its own season choice and optional AR(1) errors, the structural model has separate
  state disturbances and no AR term.
- ARIMAX (engine `ARIMAXAlgorithm`, differencing disabled: regression on the two regressors
  with ARMA(p, q) errors, p, q <= 2 by AICc, CSS fit refined jointly) against statsmodels
  `SARIMAX(order=(1, 0, 1), exog=x, trend='c')` (exact Gaussian likelihood): the fit and the
  24 forecasts, each with the regressor row of its own target time.
- VAR (engine `Forecasters.var()`, lag 0..5 by AIC, least squares) against statsmodels
  `VAR(y).fit(maxlags=5, ic='aic')`: the fit and the 24-step forecast of the 3 series.
"""
import numpy as np

import _harness as H
from _series import S1_TEXT, SEED, context, describe, fit_forecast, forecasting_model, s1

HORIZON = 24
SIZES = (2_000, 20_000)
UC_SEASONS = [{"period": 24, "harmonics": 1}, {"period": 168, "harmonics": 1}]
K = 3
VAR_C = np.array([1.0, -0.5, 0.3])
VAR_A = (np.array([[0.5, 0.1, 0.0], [0.2, 0.3, -0.1], [0.0, 0.2, 0.4]]),
         np.array([[-0.2, 0.0, 0.1], [0.0, -0.1, 0.0], [0.1, 0.0, -0.15]]))
BETA = (2.0, -1.0)

X_TEXT = (f"X: y = 3 + 2 x1 - x2 + eta, x1 an AR(1) (phi 0.9, sigma 1), x2 N(0, 1), eta ARMA(1, 1) "
          f"(phi 0.6, theta 0.3, sigma 1), seed {SEED}")
V_TEXT = (f"V: a stable VAR(2) of 3 series, c = (1, -0.5, 0.3), A1 = [[0.5, 0.1, 0], [0.2, 0.3, -0.1], "
          f"[0, 0.2, 0.4]], A2 = [[-0.2, 0, 0.1], [0, -0.1, 0], [0.1, 0, -0.15]], noise N(0, I), "
          f"200 points of burn-in dropped, seed {SEED}")


def x_series(n, seed=SEED):
    """(y, x) of series X, n points."""
    rng = np.random.default_rng(seed)
    w, x2 = rng.normal(0.0, 1.0, n), rng.normal(0.0, 1.0, n)
    e = rng.normal(0.0, 1.0, n)
    x1, eta = np.zeros(n), np.zeros(n)
    for t in range(1, n):
        x1[t] = 0.9 * x1[t - 1] + w[t]
        eta[t] = 0.6 * eta[t - 1] + e[t] + 0.3 * e[t - 1]
    x = np.column_stack([x1, x2])
    return 3.0 + x @ np.array(BETA) + eta, x


def v_series(n, seed=SEED, burn=200):
    rng = np.random.default_rng(seed)
    y = np.zeros((n + burn, K))
    noise = rng.normal(0.0, 1.0, (n + burn, K))
    for t in range(2, n + burn):
        y[t] = VAR_C + VAR_A[0] @ y[t - 1] + VAR_A[1] @ y[t - 2] + noise[t]
    return y[burn:]


def interleaved(fns, runs):
    """({name: median seconds}, {name: last result}) of the callables, timed in interleaved
    rounds (H.median_times: one warm-up round, then `runs` rounds)."""
    last = {}

    def keep(name, fn):
        def call():
            last[name] = fn()
        return call
    times = H.median_times({name: keep(name, fn) for name, fn in fns.items()}, runs)
    return times, last


def mae(f, y):
    return float(np.mean(np.abs(np.asarray(f) - y)))


def coverage(bounds, y):
    bounds = np.asarray(bounds)
    return float(np.mean((y >= bounds[:, 0]) & (y <= bounds[:, 1])))


# ---------------------------------------------------------------- BATS

def bats_engine(train):
    alg = context().packages.time_series.forecasting.algorithms.BATS.BATSAlgorithm(len(train), False)
    model = forecasting_model(alg)
    f, bounds = fit_forecast(model, train, HORIZON)
    return f, bounds, model


def bats_sm(train, ar=False):
    from statsmodels.tsa.statespace.structural import UnobservedComponents
    mod = UnobservedComponents(train, level="local linear trend", freq_seasonal=UC_SEASONS,
                               autoregressive=1 if ar else None)
    res = mod.fit(disp=False)
    fc = res.get_forecast(HORIZON)
    return np.asarray(fc.predicted_mean), np.asarray(fc.conf_int(alpha=0.05)), res


def bats_config(desc):
    seasons = [int(s) for s in np.atleast_1d(desc["season_lengths"])]
    trend = ("damped trend (phi %.3g)" % desc["phi"]) if desc["trend"] == 1.0 else "no trend"
    ar = ("AR(1) errors (rho %.3g)" % desc["rho"]) if desc["ar"] == 1.0 else "no AR errors"
    return f"seasons {seasons or 'none'}, {trend}, {ar}, lambda {desc['lambda']:g}"


def measure_bats(mode, n, out):
    y = s1(n + HORIZON)
    train, test = y[:n], y[n:]
    t_eng, (f_eng, b_eng, model) = H.median_time(lambda: bats_engine(train), 5)
    row = {"n": n, "engine": t_eng}
    print(f"  BATS n={n}: engine {H.fmt_time(t_eng)} ({mode})", flush=True)
    if mode == "one":
        runs = 3 if n <= 2_000 else 1
        t_sm, (f_sm, b_sm, res) = H.median_time(lambda: bats_sm(train), runs, warmup=False)
        row.update({"sm": t_sm, "runs_sm": runs, "mae": [mae(f_eng, test), mae(f_sm, test)],
                    "coverage": [coverage(b_eng, test), coverage(b_sm, test)],
                    "config": bats_config(describe(model)),
                    "uc_params": {k: float(v) for k, v in zip(res.model.param_names, res.params)}})
        print(f"    statsmodels UC {H.fmt_time(t_sm)}", flush=True)
        if n <= 2_000:
            t_ar, (f_ar, b_ar, _) = H.median_time(lambda: bats_sm(train, ar=True), 1, warmup=False)
            row["uc_ar"] = {"time": t_ar, "mae": mae(f_ar, test), "coverage": coverage(b_ar, test)}
    out.append(row)


# ---------------------------------------------------------------- ARIMAX

def arimax_engine(y, x, future):
    from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingAlgorithm import ForecastingAlgorithm
    ctx = context()
    model = ForecastingAlgorithm(ctx, ctx.packages.time_series.forecasting.algorithms.arimax.ARIMAXAlgorithm(True))
    model.update_model(y, x)
    f = np.array([model.forecast_ahead(h, future[h - 1]) for h in range(1, len(future) + 1)])
    return f, model


def arimax_sm(y, x, future):
    from statsmodels.tsa.statespace.sarimax import SARIMAX
    res = SARIMAX(y, exog=x, order=(1, 0, 1), trend="c").fit(disp=False)
    return np.asarray(res.forecast(len(future), exog=future)), res


def measure_arimax(mode, n, out):
    y, x = x_series(n + HORIZON)
    train, xt, test, xf = y[:n], x[:n], y[n:], x[n:]
    if mode == "one":
        runs = 5
        times, last = interleaved({"engine": lambda: arimax_engine(train, xt, xf),
                                   "sm": lambda: arimax_sm(train, xt, xf)}, runs)
        t_eng, t_sm = times["engine"], times["sm"]
        (f_eng, model), (f_sm, res) = last["engine"], last["sm"]
    else:
        t_eng, (f_eng, model) = H.median_time(lambda: arimax_engine(train, xt, xf), 5)
    row = {"n": n, "engine": t_eng}
    print(f"  ARIMAX n={n}: engine {H.fmt_time(t_eng)} ({mode})", flush=True)
    if mode == "one":
        d = describe_algorithm(model)
        ar, ma = np.atleast_1d(d["error_ar"]).tolist(), np.atleast_1d(d["error_ma"]).tolist()
        p = dict(zip(res.model.param_names, np.asarray(res.params, dtype=float)))
        sm_ar, sm_ma = p["ar.L1"], p["ma.L1"]
        beta_eng, beta_sm = np.asarray(d["beta"], dtype=float), np.array([p["x1"], p["x2"]])
        row.update({"sm": t_sm, "runs_sm": runs, "mae": [mae(f_eng, test), mae(f_sm, test)],
                    "beta": [beta_eng.tolist(), beta_sm.tolist()],
                    "beta_diff": float(np.max(np.abs(beta_eng - beta_sm))),
                    "beta_err": [float(np.max(np.abs(b - np.array(BETA)))) for b in (beta_eng, beta_sm)],
                    "intercept": [float(d["intercept"]), float(p["intercept"] / (1.0 - sm_ar))],
                    "error_arma": [[ar, ma], [[sm_ar], [sm_ma]]],
                    "forecast_diff": float(np.max(np.abs(f_eng - f_sm)))})
        print(f"    statsmodels SARIMAX {H.fmt_time(t_sm)}", flush=True)
    out.append(row)


def describe_algorithm(model):
    return dict(model._j_algorithm.describe())


# ---------------------------------------------------------------- VAR

def var_engine(train):
    v = context().packages.time_series.transforms.forecastors.Forecasters.var()
    v.update_batch(np.arange(len(train)), train)
    return np.asarray(v.forecast(HORIZON)), v


def var_sm(train):
    from statsmodels.tsa.vector_ar.var_model import VAR
    res = VAR(train).fit(maxlags=5, ic="aic")
    p = res.k_ar
    f = res.forecast(train[len(train) - p:], HORIZON) if p else np.tile(res.intercept, (HORIZON, 1))
    return np.asarray(f), res


def measure_var(mode, n, out):
    y = v_series(n + HORIZON)
    train, test = y[:n], y[n:]
    if mode == "one":
        runs = 9
        times, last = interleaved({"engine": lambda: var_engine(train), "sm": lambda: var_sm(train)}, runs)
        t_eng, t_sm = times["engine"], times["sm"]
        (f_eng, v), (f_sm, res) = last["engine"], last["sm"]
    else:
        t_eng, (f_eng, v) = H.median_time(lambda: var_engine(train), 5)
    row = {"n": n, "engine": t_eng}
    print(f"  VAR n={n}: engine {H.fmt_time(t_eng)} ({mode})", flush=True)
    if mode == "one":
        intercept, lags = v.coefficients()
        lag = int(v.lag_order())
        if lag == res.k_ar:
            coef_diff = max(float(np.max(np.abs(np.asarray(intercept) - res.intercept))),
                            float(np.max(np.abs(np.asarray(lags).reshape(lag, K, K) - res.coefs))) if lag else 0.0)
        else:
            coef_diff = None
        row.update({"sm": t_sm, "runs_sm": runs, "lag": [lag, int(res.k_ar)], "coef_diff": coef_diff,
                    "mae": [mae(f_eng, test), mae(f_sm, test)],
                    "forecast_diff": float(np.max(np.abs(f_eng - f_sm)))})
        print(f"    statsmodels VAR {H.fmt_time(t_sm)}", flush=True)
    out.append(row)


# ---------------------------------------------------------------- driver

def warm_statsmodels():
    """First-call costs (imports, first-call set-up) out of the timed figures."""
    y = s1(400)
    bats_sm(y)
    yx, x = x_series(200)
    arimax_sm(yx, x, x[:3])
    var_sm(v_series(200))


def measure(mode, args):
    H.quiet()
    sizes = [int(a) for a in args] or list(SIZES)
    out = {"bats": [], "arimax": [], "var": []}
    if mode == "one":
        warm_statsmodels()
    for n in sizes:
        measure_bats(mode, n, out["bats"])
    for n in sizes:
        measure_arimax(mode, n, out["arimax"])
    for n in sizes:
        measure_var(mode, n, out["var"])
    return out


def speed_cells(r1, ra):
    return (f"| {H.fmt_time(r1['engine'])} | {H.fmt_time(ra['engine'])} | {H.fmt_time(r1['sm'])} "
            f"| {H.fmt_ratio(r1['sm'], r1['engine'])} | {H.fmt_ratio(r1['sm'], ra['engine'])} ")


def pct(v):
    return f"{100 * v:.1f} %"


def report(figures, args):
    one, all_ = figures["one"], figures["all"]
    cores = len(all_["_setup"]["cpus"])
    head = ("| Row (work on both sides) | Engine 1 core | Engine all cores | statsmodels 1 core "
            "| Speed-up 1 core | Speed-up all cores |")
    lines = [
        "# BATS, ARIMAX and VAR: engine against statsmodels",
        "",
        "Every row: the model built and fitted on the first n points of a seeded series, then asked for the "
        "forecasts of the next 24 (held out). Times (wall clock): BATS, medians of 5 runs after a warm-up (engine) "
        "and of the stated number of runs (statsmodels, single-threaded, after one small warm-up fit of each "
        "model); ARIMAX and VAR on one core, both sides in interleaved rounds (one warm-up round, then the stated "
        "number of rounds), so that the load of the shared machine falls on both alike; the engine's all-cores "
        "figure, a median of 5 runs after a warm-up. Each mode runs in one process; the one-core column pins the process to one CPU with the package's thread cap at 1 and BLAS at "
        f"one thread, the all-cores column lets the engine use {cores} CPUs; statsmodels' one-core time is the "
        "reference of both speed-up columns. MAE: the 24 forecasts against the 24 held-out points.",
        "",
        H.setup_lines(figures),
        "",
        "## BATS against UnobservedComponents: different model, same task",
        "",
        f"Series {S1_TEXT}.",
        "",
        "- **Engine**: `BATSAlgorithm(n, box_cox_transform=False)` through `ForecastingModel`: seasons from its FFT "
        "selector (each at most n / 2), the four candidates {no trend, damped trend} x {no AR, AR(1) errors} fitted "
        "by bounded Nelder-Mead on the one-step SSE, lowest AIC; then the 24-step forecasts and 95 % bounds "
        "(`forecast_at`, `bounds_at`).",
        "- **statsmodels**: `UnobservedComponents(y, level='local linear trend', freq_seasonal=[{period 24, 1 "
        "harmonic}, {period 168, 1 harmonic}]).fit()` (maximum likelihood by the Kalman filter, L-BFGS), then "
        "`get_forecast(24)` and `conf_int(alpha=0.05)`. The seasons are given (the true ones); it has no AR term, "
        "so the AR(1) noise of S1 goes to its irregular and level disturbances.",
        "- Not the same estimator nor the same model: the rows compare the cost and the accuracy of the same "
        "forecasting task. Coverage: share of the 24 held-out points inside the 95 % bounds (steps of 4.2 %).",
        "- A single season of 168 in the engine's choice carries both seasons of S1 (168 is a multiple of 24): "
        "one ring of 168 states against the structural model's two harmonics.",
        "",
        head + " MAE engine / UC | Coverage engine / UC | Engine's choice |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    notes = []
    for r1, ra in zip(one["bats"], all_["bats"]):
        lines.append(
            f"| BATS fit + 24-step forecast + 95 % bounds vs UC MLE fit + 24-step forecast + 95 % interval, "
            f"n = {r1['n']:,} (UC: {r1['runs_sm']} run{'s' if r1['runs_sm'] > 1 else ''}) "
            + speed_cells(r1, ra)
            + f"| {r1['mae'][0]:.3f} / {r1['mae'][1]:.3f} | {pct(r1['coverage'][0])} / {pct(r1['coverage'][1])} "
              f"| {r1['config']} |")
        uc = ", ".join(f"{k} {v:.3g}" for k, v in r1["uc_params"].items())
        notes.append(f"- n = {r1['n']:,}: UC fitted {uc}")
        if "uc_ar" in r1:
            a = r1["uc_ar"]
            notes.append(f"- n = {r1['n']:,}, closer structural model (the same UC plus `autoregressive=1`, one run): "
                         f"{H.fmt_time(a['time'])} ({H.fmt_ratio(a['time'], r1['engine'])} the engine's one-core "
                         f"time), MAE {a['mae']:.3f}, coverage {pct(a['coverage'])}")
    lines += ["", "Notes:", ""] + notes
    lines += [
        "",
        "## ARIMAX against SARIMAX: same model family, different estimator",
        "",
        f"Series {X_TEXT}. The forecasts use the regressor rows of the held-out times on both sides (known "
        "future regressors).",
        "",
        "- **Engine**: `ARIMAXAlgorithm(True)` (differencing disabled) through `ForecastingAlgorithm`: regression "
        "on an intercept and both regressors with ARMA(p, q) errors, p, q in 0..2 chosen by AICc, CSS fit refined "
        "jointly with the regression; then `forecast_ahead(h, x[n + h - 1])` for h = 1..24.",
        "- **statsmodels**: `SARIMAX(y, exog=x, order=(1, 0, 1), trend='c').fit()` (exact Gaussian likelihood, "
        "the order fixed at the true one), then `forecast(24, exog=x[n:])`. Its constant is that of the ARMA "
        "equation: the intercept column shows it as a mean, c / (1 - ar).",
        "- Same model when the engine's AICc choice is (1, 1) (the column says); the estimators differ (CSS "
        "refined jointly against exact likelihood), so the coefficients agree closely but not to rounding.",
        "",
        head + " MAE engine / SARIMAX | Regressor coefficients engine / SARIMAX (true 2, -1) "
                    "| Largest coefficient difference | Intercept engine / SARIMAX | Error ARMA engine / SARIMAX "
                    "| Largest forecast difference |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r1, ra in zip(one["arimax"], all_["arimax"]):
        be, bs = r1["beta"]
        (ear, ema), (sar, sma) = r1["error_arma"]
        arma = lambda ar, ma: f"ARMA({len(ar)}, {len(ma)}) ar {[round(v, 3) for v in ar]} ma {[round(v, 3) for v in ma]}"  # noqa: E731
        lines.append(
            f"| ARIMAX fit + 24 forecasts vs SARIMAX(1, 0, 1) MLE fit + 24 forecasts, n = {r1['n']:,} "
            f"({r1['runs_sm']} interleaved rounds) " + speed_cells(r1, ra)
            + f"| {r1['mae'][0]:.3f} / {r1['mae'][1]:.3f} "
              f"| ({be[0]:.4f}, {be[1]:.4f}) / ({bs[0]:.4f}, {bs[1]:.4f}) | {r1['beta_diff']:.1e} "
              f"| {r1['intercept'][0]:.3f} / {r1['intercept'][1]:.3f} | {arma(ear, ema)} / {arma(sar, sma)} "
              f"| {r1['forecast_diff']:.1e} |")
    lines += [
        "",
        "## VAR against statsmodels VAR: same estimator",
        "",
        f"Series {V_TEXT}.",
        "",
        "- **Engine**: `Forecasters.var()` (every row kept), `update_batch` of the n rows, `forecast(24)`: lag "
        "0..5 by AIC on a common sample, least squares with an intercept per equation.",
        "- **statsmodels**: `VAR(y).fit(maxlags=5, ic='aic')`, then `forecast(y[-p:], 24)`.",
        "- The same estimator: the coefficient and forecast differences are rounding. The engine's VAR fit runs on "
        "one thread, so its all-cores figure is the same one-thread work: a gap between the two columns is the "
        "machine's load (other processes), not the engine.",
        "",
        head + " Lag engine / statsmodels | Largest coefficient difference | MAE engine / statsmodels "
                    "| Largest forecast difference |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r1, ra in zip(one["var"], all_["var"]):
        cd = "lags differ" if r1["coef_diff"] is None else f"{r1['coef_diff']:.1e}"
        lines.append(
            f"| VAR fit (AIC over lags 0..5) + 24-step forecast vs VAR.fit(maxlags=5, ic='aic') + forecast(24), "
            f"3 series, n = {r1['n']:,} ({r1['runs_sm']} interleaved rounds) " + speed_cells(r1, ra)
            + f"| {r1['lag'][0]} / {r1['lag'][1]} | {cd} | {r1['mae'][0]:.3f} / {r1['mae'][1]:.3f} "
              f"| {r1['forecast_diff']:.1e} |")
    return "bats_arimax_var_vs_statsmodels.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
