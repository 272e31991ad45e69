"""ARIMA: the engine against the same estimator written with SciPy (the headline), and against
statsmodels' exact likelihood (another estimator of the same model, labelled as such).

Fixed order (2, 1, 1), and the automatic order over p, q in 0..3 with d = 1 (16 candidates)
by AICc.  Work timed on every side: the fit (or the search and the winner's fit), the
24-step forecast and its 95 % bounds.

- Engine: conditional sum of squares (CSS: residuals of the differenced series from t = p on,
  earlier errors 0), Levenberg-Marquardt; AICc over the residuals from t = max p on.
- SciPy CSS: the same residuals (scipy.signal.lfilter) minimised by
  scipy.optimize.least_squares(method='lm', defaults), start at 0; the forecast recursion,
  the psi weights and the bounds written with numpy; the same AICc and admissibility rule
  (AR and MA roots outside 1.0001).
- statsmodels: ARIMA(y, order).fit() (exact Gaussian likelihood by the Kalman filter),
  get_forecast(24).conf_int(0.05); the automatic row takes the lowest `aicc` of the same 16.
"""
import numpy as np

import _harness as H
from _series import S2_TEXT, Z95, arima_model, describe, fit_forecast, rolling_coverage, running_coverage, s2

HORIZON = 24
ORIGINS = 200
FIXED = (2, 1, 1)
FIXED_SIZES = (2_000, 20_000, 200_000)
SM_FIXED_SIZES = (2_000, 20_000)
AUTO_SIZES = (2_000, 20_000)
P_MAX = Q_MAX = 3
AUTO_D = 1
ROOT_MARGIN = 1.0001


# ---------------------------------------------------------------- SciPy CSS

def css_residuals(beta, w, p, q):
    """e_t for t = p..m-1: w_t - sum ar_i w_{t-i} - sum ma_j e_{t-j}, errors before p taken as 0."""
    ar, ma = beta[:p], beta[p:p + q]
    u = w[p:].copy()
    for i in range(1, p + 1):
        u -= ar[i - 1] * w[p - i:len(w) - i]
    return lfilter_ma(u, ma)


def lfilter_ma(u, ma):
    from scipy.signal import lfilter
    return lfilter([1.0], np.r_[1.0, ma], u) if len(ma) else u


def css_fit(w, p, q):
    """(coefficients, residuals from t = p, converged)."""
    if p + q == 0:
        return np.zeros(0), w.copy(), True
    from scipy.optimize import least_squares
    r = least_squares(css_residuals, np.zeros(p + q), args=(w, p, q), method="lm")
    return r.x, r.fun, bool(r.status > 0 and np.all(np.isfinite(r.x)))


def roots_outside(c):
    """Every root of 1 + c_1 z + ... + c_k z^k outside ROOT_MARGIN."""
    c = np.trim_zeros(np.asarray(c, dtype=float), "b")
    if len(c) == 0:
        return True
    return bool(np.all(np.abs(np.roots(np.r_[c[::-1], 1.0])) > ROOT_MARGIN))


def integrated_ar(ar, d):
    poly = np.r_[1.0, -np.asarray(ar)]
    for _ in range(d):
        poly = np.convolve(poly, [1.0, -1.0])
    return -poly[1:]


def css_forecast_bounds(y, ar, ma, d, e, horizon):
    """The h-step forecasts of the fitted ARIMA and their 95 % bounds (sigma^2: mean squared residual)."""
    a = integrated_ar(ar, d)
    q = len(ma)
    hist = list(y[len(y) - len(a):]) if len(a) else []
    errs = list(e[len(e) - q:]) if q else []
    f = np.empty(horizon)
    for h in range(horizon):
        # errs[-1 - j] is e_{n+h-j}: a known residual, or a future error (0) appended below
        v = sum(a[i] * hist[-1 - i] for i in range(len(a)))
        v += sum(ma[j] * errs[-1 - j] for j in range(q))
        errs.append(0.0)
        hist.append(v)
        f[h] = v
    psi = [1.0]
    for j in range(1, horizon):
        v = ma[j - 1] if j <= q else 0.0
        v += sum(a[i - 1] * psi[j - i] for i in range(1, min(j, len(a)) + 1))
        psi.append(v)
    sigma2 = float(np.mean(e * e))
    sd = np.sqrt(sigma2 * np.cumsum(np.square(psi)))
    return f, np.column_stack([f - Z95 * sd, f + Z95 * sd])


def scipy_fixed(y, order):
    p, d, q = order
    w = np.diff(y, d)
    beta, e, _ = css_fit(w, p, q)
    f, bounds = css_forecast_bounds(y, beta[:p], beta[p:], d, e, HORIZON)
    return f, bounds, beta, float(np.mean(e * e))


def aicc_of(e, p, q, t0, m, with_mean=False):
    """AICc over the residuals from t = t0 (e holds those from t = p)."""
    tail = e[t0 - p:]
    n = m - t0
    k = p + q + (1 if with_mean else 0) + 1
    sse = float(np.dot(tail, tail))
    return n * np.log(sse / n) + 2.0 * k + 2.0 * k * (k + 1.0) / (n - k - 1.0)


def scipy_auto(y, d=AUTO_D, p_max=P_MAX, q_max=Q_MAX):
    w = np.diff(y, d)
    best = None
    for p in range(p_max + 1):
        for q in range(q_max + 1):
            beta, e, ok = css_fit(w, p, q)
            if not ok:
                continue
            ar, ma = beta[:p], beta[p:]
            if not (roots_outside(-ar) and roots_outside(ma)):
                continue
            score = aicc_of(e, p, q, p_max, len(w))
            if best is None or score < best[0]:
                best = (score, p, q, beta, e)
    score, p, q, beta, e = best
    f, bounds = css_forecast_bounds(y, beta[:p], beta[p:], d, e, HORIZON)
    return f, bounds, (p, d, q), score


def scipy_coverage(y, order):
    """CSS fitted before the last ORIGINS points, residuals run on with the coefficients kept, the
    engine's interval rule (running mean of the squared one-step errors)."""
    p, d, q = order
    train = len(y) - ORIGINS
    beta, _, _ = css_fit(np.diff(y[:train], d), p, q)
    e = css_residuals(beta, np.diff(y, d), p, q)  # one-step errors of y at t = p + d ..
    f = y.copy()
    f[p + d:] = y[p + d:] - e
    return running_coverage(y, f, train, p + d, False)


# ---------------------------------------------------------------- statsmodels

def sm_fixed(y, order):
    from statsmodels.tsa.arima.model import ARIMA
    res = ARIMA(y, order=order).fit()
    fc = res.get_forecast(HORIZON)
    return np.asarray(fc.predicted_mean), fc.conf_int(alpha=0.05), res


def sm_auto(y, d=AUTO_D, p_max=P_MAX, q_max=Q_MAX):
    from statsmodels.tsa.arima.model import ARIMA
    best = None
    for p in range(p_max + 1):
        for q in range(q_max + 1):
            try:
                res = ARIMA(y, order=(p, d, q)).fit()
            except Exception:  # noqa: BLE001 - a failed candidate is skipped
                continue
            if np.isfinite(res.aicc) and (best is None or res.aicc < best[0]):
                best = (res.aicc, (p, d, q), res)
    score, order, res = best
    fc = res.get_forecast(HORIZON)
    return np.asarray(fc.predicted_mean), fc.conf_int(alpha=0.05), order, float(score)


def sm_coverage(y, order):
    from statsmodels.tsa.arima.model import ARIMA
    train = len(y) - ORIGINS
    res = ARIMA(y[:train], order=order).fit()
    ci = ARIMA(y, order=order).filter(res.params).get_prediction(start=train, end=len(y) - 1).conf_int(alpha=0.05)
    actual = y[train:]
    return float(np.mean((actual >= ci[:, 0]) & (actual <= ci[:, 1])))


# ---------------------------------------------------------------- rows

def mae(f, test):
    return float(np.mean(np.abs(np.asarray(f) - test)))


def fixed_rows(mode, sizes):
    rows = []
    p, d, q = FIXED
    for n in sizes:
        y = s2(n + HORIZON)
        train, test = y[:n], y[n:]
        t_eng, (f_eng, _) = H.median_time(lambda: fit_forecast(arima_model(n, p, d, q), train, HORIZON), 5)
        row = {"n": n, "engine": t_eng}
        if mode == "one":
            model = arima_model(n, p, d, q)
            fit_forecast(model, train, HORIZON)
            desc = describe(model)
            eng_beta = np.r_[np.atleast_1d(desc["ar"]), np.atleast_1d(desc["ma"])]
            t_sci, (f_sci, _, beta, sig_sci) = H.median_time(lambda: scipy_fixed(train, FIXED), 5)
            row.update({
                "scipy": t_sci, "mae": [mae(f_eng, test), mae(f_sci, test)],
                "coef_diff": float(np.max(np.abs(beta - eng_beta))),
                "sse_rel": abs(sig_sci - float(desc["error_variance"])) / float(desc["error_variance"]),
                "coverage": [rolling_coverage(arima_model(n - ORIGINS, p, d, q), train, ORIGINS),
                             scipy_coverage(train, FIXED)],
            })
            if n in SM_FIXED_SIZES:
                t_sm, (f_sm, _, _) = H.median_time(lambda: sm_fixed(train, FIXED), 3, warmup=False)
                row.update({"sm": t_sm, "mae_sm": mae(f_sm, test), "cov_sm": sm_coverage(train, FIXED)})
            print(f"  ARIMA{FIXED} n={n}: engine {H.fmt_time(t_eng)}, SciPy {H.fmt_time(t_sci)}, "
                  f"statsmodels {H.fmt_time(row.get('sm'))}", flush=True)
        rows.append(row)
    return rows


def auto_rows(mode, sizes):
    rows = []
    for n in sizes:
        y = s2(n + HORIZON)
        train, test = y[:n], y[n:]

        def engine():
            model = arima_model(n, (0, P_MAX), AUTO_D, (0, Q_MAX), force=False)
            f, b = fit_forecast(model, train, HORIZON)
            return f, b, model

        t_eng, (f_eng, _, model) = H.median_time(engine, 5)
        row = {"n": n, "engine": t_eng}
        if mode == "one":
            desc = describe(model)
            order_eng = (int(desc["p"]), int(desc["d"]), int(desc["q"]))
            t_sci, (f_sci, _, order_sci, aicc_sci) = H.median_time(lambda: scipy_auto(train), 3)
            t_sm, (f_sm, _, order_sm, aicc_sm) = H.median_time(lambda: sm_auto(train), 3, warmup=False)
            row.update({
                "scipy": t_sci, "sm": t_sm,
                "orders": [order_eng, order_sci, order_sm],
                "aicc": [float(desc["aicc"]), aicc_sci, aicc_sm], "fits": int(desc["fits"]),
                "mae": [mae(f_eng, test), mae(f_sci, test), mae(f_sm, test)],
            })
            print(f"  ARIMA auto n={n}: engine {H.fmt_time(t_eng)} {order_eng}, SciPy {H.fmt_time(t_sci)} "
                  f"{order_sci}, statsmodels {H.fmt_time(t_sm)} {order_sm}", flush=True)
        rows.append(row)
    return rows


def measure(mode, args):
    H.quiet()
    if mode == "one":
        scipy_fixed(s2(300), FIXED)
        sm_fixed(s2(300), FIXED)
    return {"fixed": fixed_rows(mode, FIXED_SIZES), "auto": auto_rows(mode, AUTO_SIZES)}


def report(figures, args):
    one, all_ = figures["one"], figures["all"]
    cores = len(all_["_setup"]["cpus"])
    fixed_head = ", ".join(f"{H.fmt_ratio(r['scipy'], r['engine'])} at n = {r['n']:,}" for r in one["fixed"])
    auto_head = ", ".join(f"{H.fmt_ratio(r['scipy'], r['engine'])} at n = {r['n']:,}" for r in one["auto"])
    lines = [
        "# ARIMA: engine CSS against the same CSS estimator in SciPy; statsmodels' exact likelihood apart",
        "",
        f"Headline, the equal pair (the same estimator, one core against one core): the engine's CSS fit, "
        f"forecast and bounds against SciPy's, order {FIXED}: {fixed_head}; the automatic order over the same "
        f"16 candidates: {auto_head}. statsmodels fits another estimator of the same model (the exact "
        f"likelihood by the Kalman filter): its columns follow SciPy's in each table, labelled.",
        "",
        f"Series {S2_TEXT}; the first n points train, the next 24 are held out. Work timed on every side: the fit "
        "(the automatic rows: the whole order search and the winner), the 24-step forecast and its 95 % bounds.",
        "",
        "- **Engine**: conditional sum of squares (CSS) on the d-th difference (residuals from t = p on, earlier "
        "errors 0), Levenberg-Marquardt from two-stage start values; bounds from the mean squared one-step error "
        "and the psi weights.",
        "- **SciPy CSS (same estimator)**: the same residual vector (`scipy.signal.lfilter` for the MA part) "
        "minimised by `scipy.optimize.least_squares(method='lm')` with its default tolerances, start at 0; "
        "forecast recursion, psi weights and bounds in numpy; automatic rows: the same AICc (residuals from "
        "t = 3 on for every candidate, k = p + q + 1) and the same admissibility rule (AR and MA roots outside "
        "1.0001).",
        "- **statsmodels (exact likelihood, another estimator)**: `ARIMA(y, order).fit()` (Kalman filter, exact "
        "Gaussian likelihood), `get_forecast(24).conf_int(alpha=0.05)`; the automatic rows take the lowest "
        "`aicc` of the same 16 candidates.",
        "",
        f"Times: medians of 5 runs after a warm-up (engine, SciPy; SciPy automatic: 3) and of 3 runs (statsmodels), "
        f"each in one process. The one-core column pins the process to one CPU with the package's thread cap at "
        f"1; the all-cores column lets the engine use {cores} CPUs (the automatic search fits candidates in "
        "parallel; a single fixed-order fit is serial). SciPy and statsmodels are timed in the one-core "
        "child only (BLAS at one thread; their fits are serial): their one-core time is the reference of both "
        "speed-up columns. MAE: 24-step forecast against "
        "the 24 held-out points. Coverage: 95 % one-step intervals at the last 200 training points, parameters "
        "fitted on the points before them and kept (engine: update_model; SciPy: the CSS residuals run on, the "
        "engine's running-variance rule; statsmodels: `filter` with the fitted parameters and its own intervals).",
        "",
        H.setup_lines(figures),
        "",
        f"## Fixed order {FIXED}",
        "",
        "| n | Engine 1 core | Engine all cores | SciPy CSS (same estimator) | Speed-up 1 core | Speed-up all cores "
        "| Coefficients: max difference engine - SciPy | Residual variance: relative difference "
        "| statsmodels exact (another estimator) | Speed-up 1 core | MAE engine / SciPy / statsmodels "
        "| Coverage engine / SciPy / statsmodels |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r1, ra in zip(one["fixed"], all_["fixed"]):
        sm = r1.get("sm")
        sm_text = H.fmt_time(sm) if sm is not None else "not run (about 10 s per fit at this size)"
        mae_sm = f"{r1['mae_sm']:.3f}" if sm is not None else "-"
        cov_sm = f"{100 * r1['cov_sm']:.1f} %" if sm is not None else "-"
        lines.append(
            f"| {r1['n']:,} | {H.fmt_time(r1['engine'])} | {H.fmt_time(ra['engine'])} | {H.fmt_time(r1['scipy'])} "
            f"| {H.fmt_ratio(r1['scipy'], r1['engine'])} | {H.fmt_ratio(r1['scipy'], ra['engine'])} "
            f"| {r1['coef_diff']:.1e} | {r1['sse_rel']:.1e} | {sm_text} | {H.fmt_ratio(sm, r1['engine'])} "
            f"| {r1['mae'][0]:.3f} / {r1['mae'][1]:.3f} / {mae_sm} "
            f"| {100 * r1['coverage'][0]:.1f} % / {100 * r1['coverage'][1]:.1f} % / {cov_sm} |")
    lines += [
        "",
        f"## Automatic order: candidates p in 0..{P_MAX}, d = {AUTO_D}, q in 0..{Q_MAX} (16), lowest AICc",
        "",
        "The engine fits all 16 (its full grid; above 16 candidates it would search stepwise). AICc values: CSS "
        "(engine, SciPy) and exact likelihood (statsmodels) are on different scales.",
        "",
        "| n | Engine 1 core | Engine all cores | SciPy CSS (same estimator) | Speed-up 1 core | Speed-up all cores "
        "| statsmodels exact (another estimator) | Speed-up 1 core | Speed-up all cores "
        "| Order engine / SciPy / statsmodels "
        "| AICc engine / SciPy / statsmodels | MAE engine / SciPy / statsmodels |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r1, ra in zip(one["auto"], all_["auto"]):
        orders = " / ".join("(" + ", ".join(str(v) for v in o) + ")" for o in r1["orders"])
        lines.append(
            f"| {r1['n']:,} | {H.fmt_time(r1['engine'])} | {H.fmt_time(ra['engine'])} | {H.fmt_time(r1['scipy'])} "
            f"| {H.fmt_ratio(r1['scipy'], r1['engine'])} | {H.fmt_ratio(r1['scipy'], ra['engine'])} "
            f"| {H.fmt_time(r1['sm'])} | {H.fmt_ratio(r1['sm'], r1['engine'])} "
            f"| {H.fmt_ratio(r1['sm'], ra['engine'])} | {orders} "
            f"| {' / '.join(f'{v:.2f}' for v in r1['aicc'])} | {' / '.join(f'{v:.3f}' for v in r1['mae'])} |")
    return "arima_vs_scipy_statsmodels.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
