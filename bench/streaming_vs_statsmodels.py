"""Streaming: one point at a time, the model updated and its one-step forecast and 95 %
interval read after every point.

Both sides run the same fitted model: the engine's model is fitted on the history, and
statsmodels' state-space model of the same equations is given the engine's parameters
(and, for Holt-Winters, its start states), then filtered over the history once.  Per
point, statsmodels' cheapest correct update is `results.extend([y_t])` (a filter step from
the last state; `append(refit=False)` re-filters the whole history), then
`get_forecast(1)` and `conf_int(alpha=0.05)`.  The one-step forecasts of the two sides are
compared at every point (the table gives the largest difference).

The equal peer is the same recursion written as a plain Python loop over floats: it starts from
the engine's fitted state (level, trend and season indices, or the last values and errors of the
ARIMA recursion, and the running sum of squared one-step errors behind the interval), and per
point computes the one-step error, updates the state, adds the squared error, then the next
one-step forecast and its 95 % interval (forecast +- z sigma, sigma^2 the mean squared one-step
error so far: the engine's rule).  Its forecasts and bounds are compared with the engine's at
every point.
"""
import math

import numpy as np

import _harness as H
from _series import S1_TEXT, S2_TEXT, Z95, arima_model, copy_model, describe, hw_model, s1, s2

BASE = 2000
ENGINE_POINTS = 1000
SM_POINTS = 200


def engine_stream(model, y, points):
    m = copy_model(model)
    out = np.empty((points, 3))
    for i, t in enumerate(range(BASE, BASE + points)):
        m.update_model(t, float(y[t]))
        out[i, 0] = m.forecast_at(t + 1)
        out[i, 1:] = m.bounds_at(t + 1, 0.95)
    return out


def python_hw_stream(state, y, points):
    """Additive Holt-Winters in error-correction form, one point at a time."""
    level, trend, phi, a, ab, g1, sse, count = (state[k] for k in
                                                ("level", "trend", "phi", "a", "ab", "g1", "sse", "count"))
    season = list(state["seasonal"])  # index 0 is the season of the next point
    m, pos = len(season), 0
    out = np.empty((points, 3))
    for i, v in enumerate(y[BASE:BASE + points].tolist()):
        base = level + phi * trend
        e = v - (base + season[pos])
        sse += e * e
        count += 1
        level = base + a * e
        trend = phi * trend + ab * e
        season[pos] += g1 * e
        pos = pos + 1 if pos + 1 < m else 0
        f = level + phi * trend + season[pos]
        w = Z95 * math.sqrt(sse / count)
        out[i, 0], out[i, 1], out[i, 2] = f, f - w, f + w
    return out


def python_arima_stream(state, y, points):
    """ARIMA (2, 1, 1) as the ARMA (3, 1) recursion of the levels (the differencing folded into the
    AR side), one point at a time."""
    c, (p1, p2, p3), (q1,) = state["constant"], state["integrated_ar"], state["ma"]
    y3, y2, y1 = state["recent_values"]  # oldest .. newest
    (e1,) = state["recent_errors"]
    sse, count = state["sse"], state["count"]
    out = np.empty((points, 3))
    for i, v in enumerate(y[BASE:BASE + points].tolist()):
        e = v - (c + p1 * y1 + p2 * y2 + p3 * y3 + q1 * e1)
        sse += e * e
        count += 1
        y3, y2, y1, e1 = y2, y1, v, e
        f = c + p1 * y1 + p2 * y2 + p3 * y3 + q1 * e1
        w = Z95 * math.sqrt(sse / count)
        out[i, 0], out[i, 1], out[i, 2] = f, f - w, f + w
    return out


def floats(d, key):
    return [float(v) for v in np.atleast_1d(d[key])]


def sm_stream(make_results, y, points, extend_kwargs):
    res = make_results()
    out = np.empty(points)
    for i, t in enumerate(range(BASE, BASE + points)):
        res = res.extend(y[t:t + 1], **extend_kwargs)
        fc = res.get_forecast(1)
        out[i] = fc.predicted_mean[0]
        fc.conf_int(alpha=0.05)
    return out


def hw_case():
    from statsmodels.tsa.statespace.exponential_smoothing import ExponentialSmoothing
    y = s1(BASE + ENGINE_POINTS + 1)
    model = hw_model(BASE, False)
    model.update_model(np.arange(BASE), y[:BASE])
    d = describe(model)
    a, b, g = float(d["alpha"]), float(d["beta"]), float(d["gamma"])
    # statsmodels' state-space seasonal lags run L0 (newest) .. L23: the engine's start indices reversed.
    starts = dict(initial_level=float(d["initial_level"]), initial_trend=float(d["initial_trend"]),
                  initial_seasonal=np.asarray(d["initial_seasonal"], dtype=float)[::-1])

    def results():
        mod = ExponentialSmoothing(y[:BASE], trend=True, seasonal=24, initialization_method="known", **starts)
        # level, slope and season gains of the error-correction form: alpha, alpha beta, (1 - alpha) gamma
        return mod.filter([a, a * b, (1 - a) * g])

    # The running error sum behind the interval: the fit scores the one-step errors from t = 24 on.
    count = BASE - int(float(d["season_length"]))
    state = dict(level=float(d["level"]), trend=float(d["trend"]), seasonal=floats(d, "seasonal"),
                 phi=float(d["phi"]), a=a, ab=a * b, g1=(1 - a) * g, sse=float(d["error_variance"]) * count,
                 count=count)
    # extend() rebuilds the model from its constructor arguments, which must name the start states again
    # (they are then replaced by the filtered state).
    return y, model, results, starts, python_hw_stream, state


def arima_case():
    from statsmodels.tsa.arima.model import ARIMA
    y = s2(BASE + ENGINE_POINTS + 1)
    model = arima_model(BASE, 2, 1, 1)
    model.update_model(np.arange(BASE), y[:BASE])
    d = describe(model)
    params = np.r_[np.atleast_1d(d["ar"]), np.atleast_1d(d["ma"]), float(d["error_variance"])]
    # the one-step errors of the fit run from the first point with p + d values before it
    count = BASE - len(floats(d, "integrated_ar"))
    state = dict(constant=float(d["constant"]), integrated_ar=floats(d, "integrated_ar"), ma=floats(d, "ma"),
                 recent_values=floats(d, "recent_values"), recent_errors=floats(d, "recent_errors"),
                 sse=float(d["error_variance"]) * count, count=count)
    return y, model, lambda: ARIMA(y[:BASE], order=(2, 1, 1)).filter(params), {}, python_arima_stream, state


CASES = (
    ("Holt-Winters additive, season 24", S1_TEXT, "statespace `ExponentialSmoothing(trend=True, seasonal=24, "
     "initialization_method='known')` with the engine's start states, `filter([alpha, alpha beta, "
     "(1 - alpha) gamma])`", hw_case),
    ("ARIMA (2, 1, 1)", S2_TEXT, "`ARIMA(order=(2, 1, 1)).filter([ar1, ar2, ma1, sigma2])` with the engine's CSS "
     "coefficients (exact Kalman filter of the same model)", arima_case),
)


def measure(mode, args):
    H.quiet()
    rows = []
    for name, _, _, case in CASES:
        y, model, results, kw, loop, state = case()
        times = H.median_times({"engine": lambda: engine_stream(model, y, ENGINE_POINTS),
                                "python": lambda: loop(state, y, ENGINE_POINTS)}, 7)
        f_eng, f_py = engine_stream(model, y, ENGINE_POINTS), loop(state, y, ENGINE_POINTS)
        t_sm, f_sm = H.median_time(lambda: sm_stream(results, y, SM_POINTS, kw), 3)
        diff = float(np.max(np.abs(f_eng[:SM_POINTS, 0] - f_sm)))
        scale = float(np.max(np.abs(f_eng)))
        py_diff = float(np.max(np.abs(f_eng - f_py)) / scale)
        rows.append({"engine": times["engine"] / ENGINE_POINTS, "python": times["python"] / ENGINE_POINTS,
                     "sm": t_sm / SM_POINTS, "diff": diff, "py_diff": py_diff})
        print(f"  {name}: engine {rows[-1]['engine'] * 1e6:.2f} us/point, Python loop "
              f"{rows[-1]['python'] * 1e6:.2f} us/point (forecasts and bounds within {py_diff:.1e} relative), "
              f"statsmodels {rows[-1]['sm'] * 1e6:.0f} us/point, forecasts differ by {diff:.1e}", flush=True)
    return {"rows": rows}


def report(figures, args):
    one = figures["one"]
    lines = [
        "# Streaming: per-point update, one-step forecast and 95 % interval",
        "",
        f"History of {BASE:,} points fitted once (engine); then {ENGINE_POINTS:,} points streamed one at a time. "
        "Per point, engine: `update_model(t, y)`, `forecast_at(t + 1)`, `bounds_at(t + 1, 0.95)`, on a copy of "
        "the fitted model each run.",
        "",
        "- **Equal peer (headline)**: the same recursion as a plain Python loop over floats, from the engine's "
        "fitted state: per point the one-step error, the state update, the running mean of the squared one-step "
        "errors, the next forecast and its interval (forecast +- z sigma, the engine's rule). Holt-Winters: the "
        "additive error-correction form (level, trend, 24 season indices); ARIMA (2, 1, 1): the ARMA (3, 1) "
        "recursion of the levels, written out for this order. Engine and loop timed in 7 interleaved rounds; "
        "their forecasts and bounds are compared at every point (largest difference relative to the largest "
        "forecast).",
        f"- **statsmodels (second row: same fitted model, state-space results objects)**: `results = "
        f"results.extend([y])`, `get_forecast(1)`, `conf_int(alpha=0.05)` over the first {SM_POINTS} of the "
        "points (median of 3 runs); most of its time goes to building the results objects, not to the filter "
        "step. Its one-step forecasts are compared with the engine's.",
        "",
        "Both sides run in one thread on one pinned CPU (the update is serial).",
        "",
        H.setup_lines(figures),
        "",
        "| Model | Series | Peer | Engine per point | Peer per point | Speed-up (peer / engine) "
        "| Largest difference from the engine |",
        "|---|---|---|---|---|---|---|",
    ]
    for (name, series, peer, _), r in zip(CASES, one["rows"]):
        s = series.split(":")[0]
        lines.append(f"| {name} | {s} | **Python loop of the same recursion** | {r['engine'] * 1e6:.2f} us "
                     f"| {r['python'] * 1e6:.2f} us | **{H.fmt_ratio(r['python'], r['engine'])}** "
                     f"| {r['py_diff']:.1e} (relative; forecasts and bounds) |")
        lines.append(f"| {name} | {s} | statsmodels: {peer} | {r['engine'] * 1e6:.2f} us "
                     f"| {r['sm'] * 1e6:,.0f} us | {H.fmt_ratio(r['sm'], r['engine'])} "
                     f"| {r['diff']:.1e} (one-step forecasts) |")
    lines += ["", "Series: " + S1_TEXT + "; " + S2_TEXT + "."]
    return "streaming_vs_statsmodels.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, modes=("one",))
