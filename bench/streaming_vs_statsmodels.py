"""Streaming: one point at a time, the model updated and its one-step forecast and 95 %
interval read after every point.

Both sides run the same fitted model: the engine's model is fitted on the history, and
statsmodels' state-space model of the same equations is given the engine's parameters
(and, for Holt-Winters, its start states), then filtered over the history once.  Per
point, statsmodels' cheapest correct update is `results.extend([y_t])` (a filter step from
the last state; `append(refit=False)` re-filters the whole history), then
`get_forecast(1)` and `conf_int(alpha=0.05)`.  The one-step forecasts of the two sides are
compared at every point (the table gives the largest difference).
"""
import numpy as np

import _harness as H
from _series import S1_TEXT, S2_TEXT, arima_model, copy_model, describe, hw_model, s1, s2

BASE = 2000
ENGINE_POINTS = 1000
SM_POINTS = 200


def engine_stream(model, y, points):
    m = copy_model(model)
    out = np.empty(points)
    for i, t in enumerate(range(BASE, BASE + points)):
        m.update_model(t, float(y[t]))
        out[i] = m.forecast_at(t + 1)
        m.bounds_at(t + 1, 0.95)
    return out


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

    # extend() rebuilds the model from its constructor arguments, which must name the start states again
    # (they are then replaced by the filtered state).
    return y, model, results, starts


def arima_case():
    from statsmodels.tsa.arima.model import ARIMA
    y = s2(BASE + ENGINE_POINTS + 1)
    model = arima_model(BASE, 2, 1, 1)
    model.update_model(np.arange(BASE), y[:BASE])
    d = describe(model)
    params = np.r_[np.atleast_1d(d["ar"]), np.atleast_1d(d["ma"]), float(d["error_variance"])]
    return y, model, lambda: ARIMA(y[:BASE], order=(2, 1, 1)).filter(params), {}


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
        y, model, results, kw = case()
        t_eng, f_eng = H.median_time(lambda: engine_stream(model, y, ENGINE_POINTS), 5)
        t_sm, f_sm = H.median_time(lambda: sm_stream(results, y, SM_POINTS, kw), 3)
        diff = float(np.max(np.abs(f_eng[:SM_POINTS] - f_sm)))
        rows.append({"engine": t_eng / ENGINE_POINTS, "sm": t_sm / SM_POINTS, "diff": diff})
        print(f"  {name}: engine {rows[-1]['engine'] * 1e6:.2f} us/point, statsmodels "
              f"{rows[-1]['sm'] * 1e6:.0f} us/point, forecasts differ by {diff:.1e}", flush=True)
    return {"rows": rows}


def report(figures, args):
    one = figures["one"]
    lines = [
        "# Streaming: per-point update, one-step forecast and 95 % interval",
        "",
        f"History of {BASE:,} points fitted once (engine); then the engine streams {ENGINE_POINTS:,} points and "
        f"statsmodels the first {SM_POINTS} of them (median of 5 and 3 runs in one process, the engine on a "
        "copy of the fitted model each run). Per point, engine: `update_model(t, y)`, `forecast_at(t + 1)`, "
        "`bounds_at(t + 1, 0.95)`; statsmodels: `results = results.extend([y])`, `get_forecast(1)`, "
        "`conf_int(alpha=0.05)`. Both sides single-threaded on one pinned CPU (the update is serial).",
        "",
        H.setup_lines(figures),
        "",
        "| Model | Series | statsmodels peer (same fitted model) | Engine per point | statsmodels per point "
        "| Speed-up | Largest one-step forecast difference |",
        "|---|---|---|---|---|---|---|",
    ]
    for (name, series, peer, _), r in zip(CASES, one["rows"]):
        lines.append(f"| {name} | {series.split(':')[0]} | {peer} | {r['engine'] * 1e6:.2f} us "
                     f"| {r['sm'] * 1e6:,.0f} us | {H.fmt_ratio(r['sm'], r['engine'])} | {r['diff']:.1e} |")
    lines += ["", "Series: " + S1_TEXT + "; " + S2_TEXT + "."]
    return "streaming_vs_statsmodels.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, modes=("one",))
