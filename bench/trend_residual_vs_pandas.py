"""TrendToResidualForecaster against the same two-stage model written with pandas and
scikit-learn, and guess_period against the same steps written with numpy and SciPy.

Row 1: 50,000 training rows (one target, two exogenous columns), look-back 24; fit, then
`predict_multi_step_sliding_window` (h = 12) over the next 2,000 rows.  The peer follows
the fitting and sliding-window steps of the forecaster with pandas (`shift`, `concat`,
`dropna`, column assignments) and scikit-learn `LinearRegression` for both stages, on the
same data; both must give the same windows to 1e-9.  Our share in the delegated
`LinearRegression` calls is measured in a separate run with the two methods wrapped.

Row 2: guess_period of a 50,000-point seasonal series (period 24, a trend and noise)
against the same steps in numpy and SciPy: a per-position `np.median` running median,
`theilslopes`, `welch`, `LSQUnivariateSpline` and per-phase sums with `np.bincount`.
Both must report the same period.
"""
import time

import numpy as np
import pandas as pd

import _harness as H

ROWS, NEW, LOOKBACK, HORIZON = 50_000, 2_000, 24, 12
PERIOD_ROWS = 50_000
RUNS = 5


def table():
    rng = np.random.default_rng(11)
    n = ROWS + NEW
    t = np.arange(n, dtype=float)
    e1, e2 = rng.normal(size=n), np.sin(2 * np.pi * t / 50) + 0.1 * rng.normal(size=n)
    y = 0.001 * t + np.sin(2 * np.pi * t / 24) + 0.5 * np.r_[0.0, e1[1:]] + 0.3 * e2 + 0.2 * rng.normal(size=n)
    return np.column_stack([y, e1, e2])


# ------------------------------------------------------------------ the pandas peer

def pandas_fit(X, L):
    from sklearn.linear_model import LinearRegression
    n = len(X)
    df = pd.DataFrame(X[:, [0]], columns=["Singal"])
    df["time"] = np.arange(n)
    trend = LinearRegression().fit(df[["time"]].to_numpy(), df["Singal"])
    df["Trend"] = trend.predict(df[["time"]].to_numpy())
    df["Trend_Res"] = df["Singal"] - df["Trend"]
    x_col = ["Trend_Res"] + [f"Trend_Res_{k}" for k in range(1, L)]
    for k in range(1, L):
        df[x_col[k]] = df["Trend_Res"].shift(k)
    df["Trend_Res_y"] = df["Trend_Res"].shift(-1)
    ex = pd.DataFrame(X[:, 1:], columns=["e_1", "e_2"])
    for c in ["e_1", "e_2"]:
        ex[c + "_xy"] = ex[c].shift(-1)
    joint = pd.concat([df, ex], axis=1)
    xy = ["e_1_xy", "e_2_xy"]
    train = joint[x_col + xy + ["Trend_Res_y"]].dropna().copy()
    residual = LinearRegression().fit(train[x_col + xy].to_numpy(), train["Trend_Res_y"])
    return dict(signal=df[["Singal"]].copy(), ex=ex[["e_1", "e_2"]].copy(), trend=trend, residual=residual,
                x_col=x_col, xy=xy, L=L)


def pandas_sliding(m, newX, h):
    L, x_col, xy = m["L"], m["x_col"], m["xy"]
    s = pd.concat([m["signal"], pd.DataFrame(newX[:, [0]], columns=["Singal"])], ignore_index=True)
    N = len(s)
    s["time"] = np.arange(N)
    s["Trend"] = m["trend"].predict(s[["time"]].to_numpy())
    s["Trend_Res"] = s["Singal"] - s["Trend"]
    for k in range(1, L):
        s[x_col[k]] = s["Trend_Res"].shift(k)
    ex = pd.concat([m["ex"], pd.DataFrame(newX[:, 1:], columns=["e_1", "e_2"])], ignore_index=True)
    for c in ["e_1", "e_2"]:
        s[c + "_xy"] = ex[c].shift(-1)
        s.loc[N - 1, c + "_xy"] = 0.0  # the last row keeps its place; its own prediction is never used
    tmp = s[x_col + xy + ["Trend", "time"]].dropna().copy()
    tmp["pred_residual"] = m["residual"].predict(tmp[x_col + xy].to_numpy())
    tmp["pred_residual_1"] = tmp["pred_residual"].shift(1)
    tmp["predicted_y"] = tmp["pred_residual_1"] + tmp["Trend"]
    tmp["predicted_y_0"] = tmp["predicted_y"].copy()
    tmp = tmp.dropna()
    cols = ["predicted_y_0"]
    for i in range(1, h):
        tmp["Singal"] = tmp["predicted_y"]
        tmp["time"] = tmp["time"] + 1
        tmp["Trend_Res"] = tmp["Singal"] - tmp["Trend"]
        tmp["pred_residual"] = m["residual"].predict(tmp[x_col + xy].to_numpy())
        tmp["Trend"] = m["trend"].predict(tmp[["time"]].to_numpy())
        tmp[f"predicted_y_{i}"] = tmp["pred_residual"] + tmp["Trend"]
        tmp["predicted_y"] = tmp[f"predicted_y_{i}"].copy()
        cols.append(f"predicted_y_{i}")
        for k in range(L - 1, 1, -1):
            tmp[f"Trend_Res_{k}"] = tmp[f"Trend_Res_{k - 1}"].copy()
        tmp["Trend_Res_1"] = tmp["Trend_Res"].copy()
    R, n = len(tmp), len(newX)
    return tmp[cols].to_numpy()[max(0, R - n):max(0, R - h + 1)]


# ------------------------------------------------------------------ guess_period peer

def numpy_guess_period(data, thresh=0.5, max_period=512):
    from scipy import signal, stats
    from scipy.interpolate import LSQUnivariateSpline

    def periodogram(x):
        mp = int(min(len(x) / 3.0, 512))
        nperseg = min(mp * 2, len(x) // 2)
        freqs, power = signal.welch(x, 1.0, scaling="spectrum", nperseg=nperseg)
        periods = np.array([int(round(1.0 / f)) for f in freqs[1:]])
        power = power[1:]
        i = 1
        while i < len(periods):
            if periods[i] == periods[i - 1]:
                power[i - 1] = max(power[i - 1], power[i], key=abs) if abs(power[i - 1]) > abs(power[i]) else power[i]
                periods, power = np.delete(periods, i), np.delete(power, i)
            else:
                i += 1
        power[periods == nperseg] = 0
        a, b = np.sum(periods >= mp), np.sum(periods < 4)
        return periods[max(a - 1, 0):len(periods) - b], power[max(a - 1, 0):len(periods) - b]

    def peaks(x, th):
        periods, power = periodogram(x)
        if len(power) == 0 or np.all(np.isclose(power, 0.0)):
            return None
        keep, power, out = np.max(np.abs(power)) * th, power.copy(), []
        while True:
            i = np.argmax(np.abs(power))
            if abs(power[i]) < keep:
                break
            out.append([periods[i], power[i], periods[min(i + 1, len(periods) - 1)], periods[max(i - 1, 0)]])
            power[i] = 0
        return out or None

    def aglet(src, window):
        dst, half = np.array(src), window // 2
        left, right = stats.theilslopes(src[:window])[0], stats.theilslopes(src[-window:])[0]
        dst[:half] = src[half] + np.arange(-half, 0) * left
        dst[-half:] = src[-half - 1] + np.arange(1, half + 1) * right
        return dst

    def median_filter(x, window):
        out, half = np.copy(x), window // 2
        for i in range(half, len(x) - half):
            out[i] = np.median(x[max(0, i - half):i + half + 1])
        return out

    def gcv(x, period):
        idx = np.arange(len(x)) % period
        c = np.bincount(idx, minlength=period).astype(float)
        sy = np.bincount(idx, weights=x, minlength=period)
        sy2 = np.bincount(idx, weights=x * x, minlength=period)
        mse = np.sum((c / (c - 1.0)) ** 2 * (sy2 - sy ** 2 / c)) / len(x)
        return 0.0 if np.isclose(mse, 0.0) else mse

    n = len(data)
    adj = min(n // 3, max_period)
    w = (int(adj * 2) // 2) * 2 - 1
    trend_s = aglet(median_filter(data, w), w)
    p = peaks(data - trend_s, 0.9)
    if p is None:
        return 0
    period = int(np.round(np.average([r[0] for r in p], weights=[r[1] for r in p])))
    window = 2 * period - 1
    nsegs = n // (2 * window) + 1
    index = np.arange(n)
    knots = np.linspace(index[0], index[-1], max(2, nsegs + 1) + 2)[1:-2]
    trend = aglet(LSQUnivariateSpline(index, data, knots)(index), window)
    resid = data - trend
    var = resid.var()
    if np.isclose(var, 0.0):
        return 0
    p = peaks(resid, thresh)
    if p is None:
        return 0
    best, best_p, cand = np.inf, 0, 0
    for r in sorted(p):
        cand = max(cand, r[2])
        while cand <= r[3]:
            e = gcv(resid, cand)
            if e < best:
                best, best_p = e, cand
            cand += 1
    return int(best_p) if (1 - best / var >= 0.05 or np.isclose(best, 0.0)) else 0


# ------------------------------------------------------------------ measurement

def ours_run(X, new):
    from zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster import TrendToResidualForecaster
    f = TrendToResidualForecaster(feature_columns=[0, 1, 2], lookback_win=LOOKBACK).fit(X)
    return f.predict_multi_step_sliding_window(new, HORIZON)


def peer_run(X, new):
    return pandas_sliding(pandas_fit(X, LOOKBACK), new, HORIZON)


def linear_regression_share(X, new):
    """Seconds of one run of ours, and the seconds of it inside LinearRegression fit/predict."""
    from sklearn.linear_model import LinearRegression
    spent = [0.0]
    fit, predict = LinearRegression.fit, LinearRegression.predict

    def timed(fn):
        def wrapper(*a, **k):
            t0 = time.perf_counter()
            try:
                return fn(*a, **k)
            finally:
                spent[0] += time.perf_counter() - t0
        return wrapper

    LinearRegression.fit, LinearRegression.predict = timed(fit), timed(predict)
    try:
        ours_run(X, new)  # warm
        spent[0] = 0.0
        t0 = time.perf_counter()
        ours_run(X, new)
        total = time.perf_counter() - t0
    finally:
        LinearRegression.fit, LinearRegression.predict = fit, predict
    return total, spent[0]


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.drell.estimators.time_series.models.season_period_estimation import guess_period
    data = table()
    X, new = data[:ROWS], data[ROWS:]
    a, b = ours_run(X, new), peer_run(X, new)
    same = a.shape == b.shape and float(np.max(np.abs(a - b)))
    times = H.median_times({"ours": lambda: ours_run(X, new), "peer": lambda: peer_run(X, new)}, RUNS)
    total, in_lr = linear_regression_share(X, new)
    rng = np.random.default_rng(5)
    t = np.arange(PERIOD_ROWS, dtype=float)
    s = np.sin(2 * np.pi * t / 24) + 0.0001 * t + 0.3 * rng.normal(size=PERIOD_ROWS)
    p_ours, p_peer = guess_period(s), numpy_guess_period(s)
    g_ours, _ = H.median_time(lambda: guess_period(s), 3)
    g_peer, _ = H.median_time(lambda: numpy_guess_period(s), 1, warmup=False)
    from scipy.stats import theilslopes
    ends = s[:1023]
    g_theil, _ = H.median_time(lambda: (theilslopes(ends), theilslopes(s[-1023:])), 3)
    return {"ours": times["ours"], "peer": times["peer"], "max_diff": same, "shape": list(a.shape),
            "share_total": total, "share_lr": in_lr, "g_ours": g_ours, "g_peer": g_peer, "g_theil": g_theil,
            "periods": [p_ours, p_peer]}


def report(figures, args):
    one, all_ = figures["one"], figures["all"]
    row = lambda key_ours, key_peer, f: (  # noqa: E731
        f"{H.fmt_time(f[key_ours])} | {H.fmt_time(f[key_peer])} | {H.fmt_ratio(f[key_peer], f[key_ours])}")
    share = one["share_lr"] / one["share_total"]
    lines = [
        "# Trend-to-residual forecaster and period guess against pandas / numpy versions",
        "",
        f"Row 1: fit on {ROWS:,} rows (one target, two exogenous columns), look-back {LOOKBACK}, then "
        f"`predict_multi_step_sliding_window` (h = {HORIZON}) over the next {NEW:,} rows. Peer: the same two "
        "stages written with pandas (`shift`, `concat`, `dropna`, column assignments) and scikit-learn "
        f"`LinearRegression`. Medians of {RUNS} interleaved runs. Row 2: `guess_period` of a {PERIOD_ROWS:,}-point "
        "series of period 24 (trend, noise) against the same steps in numpy and SciPy (per-position `np.median`).",
        "",
        H.setup_lines(figures),
        "",
        "| Work | Ours (one core) | Peer (one core) | Peer / ours | Ours (all cores) | Peer (all cores) | Peer / ours |",
        "|---|---|---|---|---|---|---|",
        f"| Fit + multi-step sliding window | {row('ours', 'peer', one)} | {row('ours', 'peer', all_)} |",
        f"| guess_period | {row('g_ours', 'g_peer', one)} | {row('g_ours', 'g_peer', all_)} |",
        "",
        f"Row 1: {one['shape'][0]:,} windows x {one['shape'][1]} steps on both sides, largest difference "
        f"{one['max_diff']:.2e}. Our run (one core): {H.fmt_time(one['share_total'])}, of which "
        f"{H.fmt_time(one['share_lr'])} ({100 * share:.0f} %) inside the delegated LinearRegression fit/predict "
        f"calls, so our own table work is {100 * (1 - share):.0f} % of the total. Row 2: periods found: ours "
        f"{one['periods'][0]}, peer {one['periods'][1]}; both sides take the Theil-Sen slopes of the two "
        f"1,023-value ends of the median trend from SciPy's `theilslopes` (all pairs), "
        f"{H.fmt_time(one['g_theil'])} of our {H.fmt_time(one['g_ours'])} on one core.",
    ]
    return "trend_residual_vs_pandas.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("peer", "g_peer"))
