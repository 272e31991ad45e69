"""Holt-Winters (additive trend, additive or multiplicative season 24): the engine against
statsmodels' ExponentialSmoothing.

Work timed on every side: the fit on n points, the 24-step forecast and its 95 % bounds.

- Engine: its default fit (the grid of (alpha, beta, gamma) with its tie rule and its local
  refinement), start states from its classical decomposition (not searched).
- statsmodels, same free parameters: ExponentialSmoothing(...).fit() with the engine's start
  states fixed (`fix_params` on initial_level, initial_trend and initial_seasonal.0..23), so
  only the three smoothing parameters are free; the 95 % bounds by the engine's rule (one-step
  error variance over t >= 24 times the model's h-step multiplier), written with numpy.
- statsmodels, default: ExponentialSmoothing(...).fit() (start states estimated too), bounds
  by the same rule.

MAE: the 24-step forecast against the held-out 24 points.  Coverage: 95 % one-step intervals
at the last 200 points of the training series, every model fitted on the points before them
and run on with its parameters kept (the engine: update_model; statsmodels: the same model
re-run over the whole series with the fitted values held, optimized=False), the interval
variance being the running mean of the squared one-step errors (the engine's rule) on both
sides.
"""
import numpy as np

import _harness as H
from _series import S1_TEXT, SEASON, Z95, describe, fit_forecast, hw_model, rolling_coverage, running_coverage, s1

HORIZON = 24
ORIGINS = 200
SIZES = (2_000, 20_000)
KINDS = (False, True)  # multiplicative?


def engine_work(y, mult):
    model = hw_model(len(y), mult)
    f, bounds = fit_forecast(model, y, HORIZON)
    return f, bounds, model


def hw_psi_bounds(f, sigma2, alpha, beta, season_term, relative):
    """95 % bounds of h = 1..H: V_h = 1 + sum_{j<h} c_j^2, c_j = alpha (1 + beta j) + season_term [j % m == 0]."""
    j = np.arange(1, len(f))
    c = alpha * (1 + beta * j) + season_term * (j % SEASON == 0)
    v = np.concatenate([[1.0], 1.0 + np.cumsum(c * c)])
    sd = np.sqrt(sigma2 * v) * (np.abs(f) if relative else 1.0)
    return np.column_stack([f - Z95 * sd, f + Z95 * sd])


def one_step_mse(y, fitted, relative):
    e = (y - fitted)[SEASON:]
    if relative:
        e = e / fitted[SEASON:]
    return float(np.mean(e * e))


def sm_model(y, mult):
    from statsmodels.tsa.holtwinters import ExponentialSmoothing
    return ExponentialSmoothing(y, trend="add", seasonal="mul" if mult else "add", seasonal_periods=SEASON)


def start_states(desc):
    fixed = {"initial_level": float(desc["initial_level"]), "initial_trend": float(desc["initial_trend"])}
    fixed.update({f"initial_seasonal.{i}": float(v) for i, v in enumerate(np.atleast_1d(desc["initial_seasonal"]))})
    return fixed


def sm_work(y, mult, fixed=None):
    """statsmodels' fit (start states fixed when `fixed` is given), the 24-step forecast and the bounds."""
    mod = sm_model(y, mult)
    if fixed is None:
        res = mod.fit()
    else:
        with mod.fix_params(fixed):
            res = mod.fit()
    f = np.asarray(res.forecast(HORIZON))
    sigma2 = one_step_mse(y, np.asarray(res.fittedvalues), mult)
    p = res.params
    alpha, gamma = p["smoothing_level"], p["smoothing_seasonal"]
    # The seasonal term of c_j: gamma_sm (additive), (1 - alpha) gamma (multiplicative, the engine's form).
    season_term = (1 - alpha) * gamma if mult else gamma
    bounds = hw_psi_bounds(f, sigma2, alpha, p["smoothing_trend"], season_term, mult)
    return f, bounds, res


def sm_coverage(y, mult, fixed):
    """Fit on all but the last ORIGINS points, then the fitted model run over y unchanged."""
    from statsmodels.tsa.holtwinters import ExponentialSmoothing
    train = len(y) - ORIGINS
    _, _, res = sm_work(y[:train], mult, fixed)
    p = res.params
    full = ExponentialSmoothing(y, trend="add", seasonal="mul" if mult else "add", seasonal_periods=SEASON,
                                initialization_method="known", initial_level=p["initial_level"],
                                initial_trend=p["initial_trend"], initial_seasonal=np.asarray(p["initial_seasons"]))
    run = full.fit(smoothing_level=p["smoothing_level"], smoothing_trend=p["smoothing_trend"],
                   smoothing_seasonal=p["smoothing_seasonal"], optimized=False)
    return running_coverage(y, np.asarray(run.fittedvalues), train, SEASON, mult)


def sm_form(desc, mult):
    """The engine's (alpha, beta, gamma) in statsmodels' form (additive: gamma_sm = (1 - alpha) gamma)."""
    a, b, g = float(desc["alpha"]), float(desc["beta"]), float(desc["gamma"])
    return a, b, g if mult else (1 - a) * g


def same_recursion_check(y, mult, desc):
    """Relative difference between the engine's one-step MSE and statsmodels' run with the engine's
    parameters and start states (optimized=False): ~1e-15 when the recursions agree."""
    from statsmodels.tsa.holtwinters import ExponentialSmoothing
    a, b, g = sm_form(desc, mult)
    mod = ExponentialSmoothing(y, trend="add", seasonal="mul" if mult else "add", seasonal_periods=SEASON,
                               initialization_method="known", initial_level=float(desc["initial_level"]),
                               initial_trend=float(desc["initial_trend"]),
                               initial_seasonal=np.asarray(desc["initial_seasonal"], dtype=float))
    res = mod.fit(smoothing_level=a, smoothing_trend=b, smoothing_seasonal=g, optimized=False)
    mse = one_step_mse(y, np.asarray(res.fittedvalues), mult)
    return abs(mse - float(desc["error_variance"])) / float(desc["error_variance"])


def measure(mode, args):
    H.quiet()
    sizes = [int(a) for a in args] or list(SIZES)
    out = {"rows": []}
    if mode == "one":
        sm_work(s1(240), False)  # first-call costs of statsmodels out of the figures
    for mult in KINDS:
        for n in sizes:
            y = s1(n + HORIZON)
            train, test = y[:n], y[n:]
            t_eng, (f_eng, _, model) = H.median_time(lambda: engine_work(train, mult), 5)
            row = {"mult": mult, "n": n, "engine": t_eng}
            print(f"  HW {'mul' if mult else 'add'} n={n}: engine {H.fmt_time(t_eng)} ({mode})", flush=True)
            if mode == "one":
                desc = describe(model)
                fixed = start_states(desc)
                runs = 3
                t_fix, (f_fix, _, r_fix) = H.median_time(lambda: sm_work(train, mult, fixed), runs, warmup=False)
                t_def, (f_def, _, r_def) = H.median_time(lambda: sm_work(train, mult), runs, warmup=False)
                cov_model = hw_model(n - ORIGINS, mult)
                cov_eng = rolling_coverage(cov_model, train, ORIGINS)
                # The engine model of the coverage run was fitted on train[:n - ORIGINS]: its start states.
                probe = hw_model(n - ORIGINS, mult)
                probe.update_model(np.arange(n - ORIGINS), train[: n - ORIGINS])
                cov_fix = sm_coverage(train, mult, start_states(describe(probe)))
                cov_def = sm_coverage(train, mult, None)
                row.update({
                    "sm_fixed": t_fix, "sm_default": t_def, "runs_sm": runs,
                    "mae": [float(np.mean(np.abs(f - test))) for f in (f_eng, f_fix, f_def)],
                    "mse": [float(desc["error_variance"]), one_step_mse(train, np.asarray(r_fix.fittedvalues), mult),
                            one_step_mse(train, np.asarray(r_def.fittedvalues), mult)],
                    "coverage": [cov_eng, cov_fix, cov_def],
                    "check": same_recursion_check(train, mult, desc),
                    "params": [sm_form(desc, mult)] + [
                        tuple(float(r.params[k]) for k in ("smoothing_level", "smoothing_trend", "smoothing_seasonal"))
                        for r in (r_fix, r_def)],
                })
                print(f"    statsmodels fixed starts {H.fmt_time(t_fix)}, default {H.fmt_time(t_def)}", flush=True)
            out["rows"].append(row)
    return out


def report(figures, args):
    one, all_ = figures["one"], figures["all"]
    cores = len(all_["_setup"]["cpus"])
    lines = [
        "# Holt-Winters: engine against statsmodels ExponentialSmoothing",
        "",
        f"Series {S1_TEXT}; the first n points train, the next 24 are held out. Model on every side: additive "
        "trend, additive or multiplicative season of 24, not damped. Work timed on every side: the fit on n points, "
        "the 24-step forecast and its 95 % bounds.",
        "",
        "- **Engine**: its default fit: the grid over (alpha, beta, gamma) (216 candidates, one-step MSE over "
        "t >= 24, variance tie rule) and its local refinement from the grid's choice; start states from its "
        "classical decomposition (not searched).",
        "- **statsmodels, same free parameters**: `ExponentialSmoothing(y, trend='add', seasonal=..., "
        "seasonal_periods=24).fit()` inside `fix_params` holding initial_level, initial_trend and "
        "initial_seasonal.0..23 at the engine's start states (read from the engine model fitted on the same "
        "points), so only the three smoothing parameters are free; objective: SSE of the one-step errors "
        "(statsmodels also counts the first 24). Bounds by the engine's rule, written with numpy.",
        "- **statsmodels, default fit**: `ExponentialSmoothing(...).fit()`: the 26 start states estimated as "
        "well; bounds by the same rule.",
        "",
        "Parametrisation: statsmodels' seasonal smoothing gamma_sm equals the engine's (1 - alpha) gamma for the "
        "additive season; statsmodels bounds beta <= alpha and gamma_sm <= 1 - alpha. The additive recursion is "
        "the same on both sides (statsmodels run with the engine's parameters and start states reproduces the "
        "engine's one-step errors). The multiplicative seasonal update differs: the engine updates the index with "
        "y_t / l_t (the new level), statsmodels with y_t / (l_{t-1} + b_{t-1}); the rows say 'close model'.",
        "",
        "Times: medians of 5 runs after a warm-up (engine) and of 3 runs (statsmodels, single-threaded), each in "
        "one process; the one-core column pins the process to one CPU with the package's thread cap at 1, the "
        f"all-cores column lets the engine use {cores} CPUs; statsmodels' one-core time is the reference of "
        "both speed-up columns. One-step MSE: in-sample, t >= 24 (relative errors for the multiplicative model). "
        "MAE: 24-step forecast against the 24 held-out points. Coverage: 95 % one-step intervals at the last 200 "
        "training points, each model fitted on the points before them and run on with its parameters kept, "
        "variance by the engine's running rule on both sides.",
        "",
        H.setup_lines(figures),
        "",
        "| Model, n | Engine 1 core | Engine all cores | statsmodels, same free params | Speed-up 1 core "
        "| Speed-up all cores | statsmodels default fit | Speed-up 1 core | Speed-up all cores "
        "| One-step MSE engine / same-params / default | MAE engine / same-params / default "
        "| Coverage engine / same-params / default |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    params = []
    for r1, ra in zip(one["rows"], all_["rows"]):
        kind = "multiplicative (close model)" if r1["mult"] else "additive (same model)"
        mse_fmt = "{:.3g}" if r1["mult"] else "{:.4f}"
        lines.append(
            f"| HW {kind}, n = {r1['n']:,} | {H.fmt_time(r1['engine'])} | {H.fmt_time(ra['engine'])} "
            f"| {H.fmt_time(r1['sm_fixed'])} | {H.fmt_ratio(r1['sm_fixed'], r1['engine'])} "
            f"| {H.fmt_ratio(r1['sm_fixed'], ra['engine'])} | {H.fmt_time(r1['sm_default'])} "
            f"| {H.fmt_ratio(r1['sm_default'], r1['engine'])} | {H.fmt_ratio(r1['sm_default'], ra['engine'])} "
            f"| {' / '.join(mse_fmt.format(v) for v in r1['mse'])} "
            f"| {' / '.join(f'{v:.3f}' for v in r1['mae'])} "
            f"| {' / '.join(f'{100 * v:.1f} %' for v in r1['coverage'])} |")
        pe, pf, pd_ = r1["params"]
        fmt = lambda p: "(" + ", ".join(f"{v:.3g}" for v in p) + ")"  # noqa: E731
        params.append(f"- {'multiplicative' if r1['mult'] else 'additive'}, n = {r1['n']:,}: engine {fmt(pe)}, "
                      f"same free params {fmt(pf)}, default {fmt(pd_)}; statsmodels run with the engine's "
                      f"parameters and start states: one-step MSE off the engine's by {r1['check']:.1e} (relative)")
    lines += ["", "Fitted (alpha, beta, gamma_sm), statsmodels' form:", ""] + params
    return "holt_winters_vs_statsmodels.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
