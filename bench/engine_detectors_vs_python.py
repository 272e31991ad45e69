"""The engine's anomaly detectors against what a user writes otherwise, on the same seeded
arrays in one run:

1. `WindowedKNNAnomalyDetector` over a 50,000-point stream with `history_length` 50,000,
   window 4, k 1, against the same rule in numpy with scikit-learn's `KDTree`, rebuilt on
   the same schedule (every ceil(sqrt(H)) windows; the windows that left the history or
   overlap the newest are filtered out of a deeper query), the newest windows by numpy
   brute force and the score quantile over a sorted list.  The flags must be identical.
2. The bounded detector over a fitted Holt-Winters model, per point, against the same rule as a
   plain Python loop from the engine's fitted state (the headline: the interval forecast +- z
   sigma, the test, then the additive update, a flagged value replaced by the forecast), and
   against statsmodels' one-step interval update of the streaming benchmark (`extend`,
   `get_forecast(1)`, `conf_int`, then the outside-the-interval test) as a second peer.
3. `score_batch` of the bounded detector (flags and the bounds after each row, one call)
   against the per-point loop through the client (`is_anomaly` then `bounds_at` per row,
   the training pass of the pointwise detector).  The results must be identical.
4. `PointwiseBoundedAnomalyDetector()`: `fit`, `anomaly_score` and `predict` on 20,000 rows
   x 10 seasonal targets, against the same engine calls made directly (per target the same
   season search and Holt-Winters model, `score_batch`, the interval scores in numpy and
   the same scikit-learn scalers).  The results must be identical.
"""
import bisect
import math
import pickle

import numpy as np

import _harness as H
from _series import S1_TEXT, context, describe, hw_model, s1

KNN_N = 50_000
SEED = 42
BASE = 2000
STREAM = 1000
SM_POINTS = 200
BATCH_N = 20_000


def knn_series(n):
    rng = np.random.default_rng(SEED)
    y = np.sin(np.arange(n) / 20) + rng.normal(0, 0.2, n)
    y[n // 3] += 3
    y[2 * n // 3] -= 2
    return y


def sorted_quantile(a, q):
    """numpy's linear quantile of a sorted list."""
    n = len(a)
    v = (n - 1) * q
    if v >= n - 1:
        return a[-1]
    i = math.floor(v)
    g = v - i
    diff = a[i + 1] - a[i]
    return a[i + 1] - diff * (1 - g) if g >= 0.5 else a[i] + diff * g


def knn_python(y, confidence, k, min_windows, w, history):
    from sklearn.neighbors import KDTree
    n = len(y)
    win = np.lib.stride_tricks.sliding_window_view(np.asarray(y, dtype=float), w)
    every = math.ceil(math.sqrt(history))
    pos, score, ranked = [], [], []
    head = elig = built = since = 0
    tree = tree_pos = None
    flags = np.zeros(n, dtype=bool)
    for j in range(w - 1, n):
        q = win[j - w + 1]
        lo, hi = j - history, j - w
        while elig < len(pos) and pos[elig] <= hi:
            if math.isfinite(score[elig]):
                bisect.insort(ranked, score[elig])
            elig += 1
        while head < len(pos) and pos[head] < lo:
            if head < elig and math.isfinite(score[head]):
                del ranked[bisect.bisect_left(ranked, score[head])]
            head += 1
        elig = max(elig, head)
        s = math.nan
        if elig > head:
            d = []
            if tree is not None:
                masked = int(np.count_nonzero((tree_pos < lo) | (tree_pos > hi)))
                dist, ind = tree.query(q[None, :], k=min(k + masked, len(tree_pos)))
                keep = (tree_pos[ind[0]] >= lo) & (tree_pos[ind[0]] <= hi)
                d.extend(dist[0][keep][:k])
            first = max(built, head)
            if first < elig:
                block = win[np.asarray(pos[first:elig]) - w + 1]
                d.extend(np.sqrt(((block - q) ** 2).sum(axis=1)))
            s = float(np.mean(np.sort(np.asarray(d))[:k]))
        if elig - head >= min_windows and ranked and math.isfinite(s):
            flags[j] = s > sorted_quantile(ranked, confidence)
        pos.append(j)
        score.append(s)
        since += 1
        if since >= every:
            tree_pos = np.asarray(pos[head:])
            tree = KDTree(win[tree_pos - w + 1])
            built, since = len(pos), 0
    return flags


def knn_engine(y, confidence, k, min_windows, w, history):
    from zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector import (
        UpdatableAnomalyDetector)
    ctx = context()
    j = ctx.packages.time_series.forecasting.anomaly.windowed.WindowedKNNAnomalyDetector(
        confidence, k, min_windows, 1, w, history, None)
    detector = UpdatableAnomalyDetector(ctx, j)
    return np.array([detector.is_anomaly(t, v) for t, v in enumerate(y.tolist())])


def knn_row():
    y = knn_series(KNN_N)
    args = (0.95, 1, 2, 4, KNN_N)
    t_eng, f_eng = H.median_time(lambda: knn_engine(y, *args), 3)
    t_py, f_py = H.median_time(lambda: knn_python(y, *args), 1, warmup=False)
    same = bool((f_eng == f_py).all())
    print(f"  KNN: engine {t_eng:.2f} s, python {t_py:.2f} s, identical flags {same}, {int(f_eng.sum())} flags",
          flush=True)
    return {"engine": t_eng, "python": t_py, "same": same, "flags": int(f_eng.sum())}


def hw_peer():
    """The fitted engine model and statsmodels' state-space model of the same equations with
    the engine's parameters, start states and error variance (a fixed scale, so that an
    extension keeps the interval model)."""
    from statsmodels.tsa.statespace.exponential_smoothing import ExponentialSmoothing
    y = s1(BASE + STREAM + 1)
    y[BASE + 50] += 25  # one anomaly in the stretch both sides judge
    model = hw_model(BASE, False)
    model.update_model(np.arange(BASE), y[:BASE])
    d = describe(model)
    a, b, g = float(d["alpha"]), float(d["beta"]), float(d["gamma"])
    kw = dict(trend=True, seasonal=24, initialization_method="known", concentrate_scale=False,
              initial_level=float(d["initial_level"]), initial_trend=float(d["initial_trend"]),
              initial_seasonal=np.asarray(d["initial_seasonal"], dtype=float)[::-1])
    params = [a, a * b, (1 - a) * g, float(d["error_variance"])]
    return y, model, lambda: ExponentialSmoothing(y[:BASE], **kw).filter(params), kw


def python_bounded(model, y):
    """The bounded detector as a Python loop over floats: the 95 % interval of the next point from the
    state (forecast +- z sigma, sigma^2 the mean squared one-step error so far), the test, then the
    additive Holt-Winters update; a flagged value is replaced by the forecast and adds no error."""
    from _series import Z95
    d = describe(model)
    a, b, g, phi = (float(d[k]) for k in ("alpha", "beta", "gamma", "phi"))
    ab, g1 = a * b, (1 - a) * g
    level, trend = float(d["level"]), float(d["trend"])
    season = [float(v) for v in np.atleast_1d(d["seasonal"])]
    m, pos = len(season), 0
    count = BASE - m
    sse = float(d["error_variance"]) * count
    out = np.empty(STREAM, dtype=bool)
    for i, v in enumerate(y[BASE:BASE + STREAM].tolist()):
        base = level + phi * trend
        f = base + season[pos]
        w = Z95 * math.sqrt(sse / count)
        flag = not f - w <= v <= f + w
        out[i] = flag
        e = 0.0 if flag else v - f
        if not flag:
            sse += e * e
            count += 1
        level = base + a * e
        trend = phi * trend + ab * e
        season[pos] += g1 * e
        pos = pos + 1 if pos + 1 < m else 0
    return out


def bounded_row():
    from zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector import (
        UpdatableAnomalyDetector)
    ctx = context()
    y, model, results, kw = hw_peer()

    def engine():
        m = pickle.loads(pickle.dumps(model))
        j = ctx.packages.time_series.forecasting.anomaly.pointwise.BoundedAnomalyDetector(m._j_fm, 0.95, 0, False)
        d = UpdatableAnomalyDetector(ctx, j)
        return np.array([d.is_anomaly(t, float(y[t])) for t in range(BASE, BASE + STREAM)])

    def statsmodels_side():
        res = results()
        out = np.empty(SM_POINTS, dtype=bool)
        for i, t in enumerate(range(BASE, BASE + SM_POINTS)):
            lo, hi = res.get_forecast(1).conf_int(alpha=0.05)[0]
            out[i] = not lo <= y[t] <= hi
            # keeps an anomaly out of the model, as the engine detector does
            res = res.extend([np.nan] if out[i] else y[t:t + 1], **kw)
        return out

    times = H.median_times({"engine": engine, "python": lambda: python_bounded(model, y)}, 7)
    t_eng, f_eng = times["engine"], engine()
    f_py = python_bounded(model, y)
    t_sm, f_sm = H.median_time(statsmodels_side, 3)
    agree = int((f_eng[:SM_POINTS] == f_sm).sum())
    py_agree = int((f_eng == f_py).sum())
    print(f"  bounded: Python loop {times['python'] / STREAM * 1e6:.2f} us/point, flags agree on {py_agree} of "
          f"{STREAM}", flush=True)
    print(f"  bounded: engine {t_eng / STREAM * 1e6:.2f} us/point, statsmodels {t_sm / SM_POINTS * 1e6:.0f} us/point, "
          f"flags agree on {agree} of {SM_POINTS}", flush=True)
    return {"engine": t_eng / STREAM, "sm": t_sm / SM_POINTS, "agree": agree, "python": times["python"] / STREAM,
            "py_agree": py_agree, "py_flags": int(f_py.sum()), "eng_all_flags": int(f_eng.sum()),
            "eng_flags": int(f_eng[:SM_POINTS].sum()), "sm_flags": int(f_sm.sum())}


def batch_row():
    from zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector import (
        UpdatableAnomalyDetector)
    ctx = context()
    y = s1(BASE + BATCH_N)
    y[BASE + 1000] += 30
    model = hw_model(BASE, False)
    model.update_model(np.arange(BASE), y[:BASE])
    ts = np.arange(BASE, BASE + BATCH_N)
    vals = y[BASE:]
    cls = ctx.packages.time_series.forecasting.anomaly.pointwise.BoundedAnomalyDetector

    def fresh():
        m = pickle.loads(pickle.dumps(model))
        return m, UpdatableAnomalyDetector(ctx, cls(m._j_fm, 0.95, 0, False))

    def loop():
        m, d = fresh()
        flags, bounds = [], []
        for t, v in zip(ts.tolist(), vals.tolist()):
            flags.append(d.is_anomaly(t, v))
            bounds.append(m.bounds_at(t, 0.95))
        return np.array(flags), np.array(bounds)

    def batch():
        m, d = fresh()
        out = d.score_batch(ts, vals)
        return out["flags"], np.column_stack([out["lower_after"], out["upper_after"]])

    r_loop, r_batch = loop(), batch()
    times = H.median_times({"loop": loop, "batch": batch}, 9)  # interleaved rounds
    t_loop, t_batch = times["loop"], times["batch"]
    same = bool((r_loop[0] == r_batch[0]).all() and (r_loop[1] == r_batch[1]).all())
    print(f"  score_batch: loop {t_loop * 1e3:.1f} ms, batch {t_batch * 1e3:.1f} ms, identical {same}", flush=True)
    return {"loop": t_loop, "batch": t_batch, "same": same}


PW_ROWS, PW_TARGETS, PW_NEW = 20_000, 10, 2_000


def pointwise_table():
    rng = np.random.default_rng(SEED)
    t = np.arange(PW_ROWS + PW_NEW)
    cols = [10 * (k + 1) + 3 * np.sin(2 * np.pi * t / 24 + k) + rng.normal(0, 0.3, len(t)) for k in range(PW_TARGETS)]
    X = np.column_stack(cols)
    X[PW_ROWS + 500, :3] += 10
    return X[:PW_ROWS], X[PW_ROWS:]


def interval_scores(lo, hi, v):
    """compute_score_from_interval of every row (the marker where the width is 0 off the centre)."""
    with np.errstate(invalid="ignore", divide="ignore"):
        c = (lo + hi) / 2
        c = np.where(np.isnan(c), 0.0, c)
        sigma = np.abs(hi - c) / 1.959963984540054
        s = np.abs(v - c) / sigma
        s = np.where(sigma == 0, np.where(np.abs(c - v) != 0, 1e10, 0.0), s)
        s = np.where(np.isnan(sigma), 0.0, s)
    return np.where(np.isinf(lo) | np.isinf(hi), 0.0, s)


def pointwise_direct(X, new):
    """The detector's work as direct calls: season search and Holt-Winters model per target,
    score_batch over the training rows, numpy scores and scaler; then per call model copies
    and one score_batch per target."""
    import zentra_ts_libs.deps.morva as morva
    from sklearn.preprocessing import MinMaxScaler
    from zentra_ts_libs.deps.morva.sklearn_wrappers.utils.detect_utils import TarvoVADizer as V
    fc = morva.forecasters
    ts = np.arange(len(X))

    def fit():
        models, scalers, scores, flags = [], [], [], []
        for k in range(X.shape[1]):
            per = V.get_regular_season_periodicity(X[:, k].copy())[0]
            m = fc.hws(is_season_length=False, number_of_samples=int(2 * per), algorithm_type="additive")
            d = fc.updatable_anomaly_detector(model=m, confidence=0.95, update_anomalies=True)
            out = d.score_batch(ts, X[:, k])
            raw = interval_scores(out["lower_after"], out["upper_after"], X[:, k])
            top = np.max(raw[raw != 1e10], initial=-1e10)
            raw[raw == 1e10] = top + 1e-7
            sc = MinMaxScaler()
            scores.append(sc.fit_transform(raw[:, None])[:, -1])
            flags.append(np.where(out["flags"], -1, 1))
            models.append(m)
            scalers.append(sc)
        f = np.asarray(flags)
        return models, scalers, np.mean(scores, axis=0), np.where((f == -1).sum(0) >= (f == 1).sum(0), -1, 1)

    def replay(models, k):
        m = pickle.loads(pickle.dumps(models[k]))
        t = (m.last_time_updated + (np.arange(len(new)) + 1) * m.average_interval).astype(np.int64)
        return fc.updatable_anomaly_detector(model=m, confidence=0.95, update_anomalies=True).score_batch(
            t, new[:, k])

    def score(models, scalers):
        out = []
        for k in range(new.shape[1]):
            r = replay(models, k)
            raw = interval_scores(r["lower"], r["upper"], new[:, k])
            sc = pickle.loads(pickle.dumps(scalers[k]))
            top = sc.inverse_transform([[1]])[-1][-1]
            run = np.maximum.accumulate(np.concatenate([[top], np.where(raw == 1e10, -np.inf, raw)]))[:-1]
            raw = np.where(raw == 1e10, run, raw)
            sc.partial_fit(raw[~np.isnan(raw), None])
            out.append(sc.transform(raw[:, None])[:, -1])
        return np.mean(out, axis=0)

    def predict(models):
        f = np.asarray([np.where(replay(models, k)["flags"], -1, 1) for k in range(new.shape[1])])
        return np.where((f == -1).sum(0) >= (f == 1).sum(0), -1, 1)[:, None]

    return fit, score, predict


def pointwise_row():
    from zentra_ts_libs.deps.morva.sklearn_wrappers.ad.interval_bound_detector import (
        PointwiseBoundedAnomalyDetector)
    X, new = pointwise_table()
    fit, score, predict = pointwise_direct(X, new)
    t_fit, det = H.median_time(lambda: PointwiseBoundedAnomalyDetector().fit(X), 3)
    t_dfit, (models, scalers, scores, flags) = H.median_time(fit, 3)
    t_score, s = H.median_time(lambda: det.anomaly_score(new), 5)
    t_dscore, ds = H.median_time(lambda: score(models, scalers), 5)
    t_pred, p = H.median_time(lambda: det.predict(new), 5)
    t_dpred, dp = H.median_time(lambda: predict(models), 5)
    same = bool(np.array_equal(np.asarray(det.anomaly_scores), scores)
                and np.array_equal(np.asarray(det.anomaly_flags)[:, 0], flags)
                and np.array_equal(s, ds) and np.array_equal(p, dp))
    print(f"  pointwise: fit {t_fit:.2f} / {t_dfit:.2f} s, score {t_score * 1e3:.1f} / {t_dscore * 1e3:.1f} ms, "
          f"predict {t_pred * 1e3:.1f} / {t_dpred * 1e3:.1f} ms, identical {same}", flush=True)
    return {"fit": (t_fit, t_dfit), "score": (t_score, t_dscore), "predict": (t_pred, t_dpred), "same": same}


def measure(mode, args):
    H.quiet()
    return {"knn": knn_row(), "bounded": bounded_row(), "batch": batch_row(), "pointwise": pointwise_row()}


def report(figures, args):
    f = figures["one"]
    k, b, s = f["knn"], f["bounded"], f["batch"]
    lines = [
        "# Anomaly detectors: engine against numpy, scikit-learn and statsmodels",
        "",
        "Same seeded arrays on both sides, one process, one pinned CPU (the detectors are serial); engine figures "
        "are medians of 3 to 5 runs after a warm-up (the batch row: 9 interleaved rounds of both sides), the numpy / "
        "scikit-learn KNN of one run.",
        "",
        H.setup_lines(figures),
        "",
        "| Case | Engine | Peer | Engine time | Peer time | Speed-up | Results |",
        "|---|---|---|---|---|---|---|",
        f"| Windowed KNN, {KNN_N:,} points, history {KNN_N:,}, window 4, k 1 | "
        "`WindowedKNNAnomalyDetector.is_anomaly` per point through `UpdatableAnomalyDetector` | numpy + "
        "scikit-learn `KDTree` rebuilt every ceil(sqrt(H)) windows, numpy brute force on the newest, sorted-list "
        f"quantile | {H.fmt_time(k['engine'])} | {H.fmt_time(k['python'])} | {H.fmt_ratio(k['python'], k['engine'])} "
        f"| flags identical: {'yes' if k['same'] else 'NO'} ({k['flags']} flags) |",
        f"| Bounded detector over Holt-Winters (S1, season 24, fitted on {BASE:,}), per point | `is_anomaly` "
        "(bounds before the update, then the update) | **the same rule as a plain Python loop over floats from the "
        "engine's fitted state** (interval, test, additive update; a flagged value replaced by the forecast) | "
        f"{b['engine'] * 1e6:.2f} us | {b['python'] * 1e6:.2f} us | **{H.fmt_ratio(b['python'], b['engine'])}** | "
        f"flags agree on {b['py_agree']} of {STREAM} (engine {b['eng_all_flags']}, loop {b['py_flags']}) |",
        f"| Bounded detector over Holt-Winters, per point (second peer) | `is_anomaly` | statespace `ExponentialSmoothing` of the same fitted model: "
        "the engine's parameters, start states and error variance as a fixed scale: `get_forecast(1).conf_int(0.05)`, "
        "the test, `extend` with the value (NaN when flagged) | "
        f"{b['engine'] * 1e6:.2f} us | {b['sm'] * 1e6:,.0f} us | {H.fmt_ratio(b['sm'], b['engine'])} | flags agree "
        f"on {b['agree']} of {SM_POINTS} (engine {b['eng_flags']}, statsmodels {b['sm_flags']}; statsmodels keeps "
        "the fitted error variance, the engine adds each new one-step error to it) |",
        f"| Bounded detector, {BATCH_N:,} rows: flags and bounds after each row | `score_batch` (one call) | the "
        "per-row loop through the client: `is_anomaly`, then `bounds_at` | "
        f"{H.fmt_time(s['batch'])} | {H.fmt_time(s['loop'])} | {H.fmt_ratio(s['loop'], s['batch'])} | identical: "
        f"{'yes' if s['same'] else 'NO'} |",
    ]
    pw = f.get("pointwise")
    if pw:
        lines += [
            f"| `PointwiseBoundedAnomalyDetector()`, {PW_ROWS:,} rows x {PW_TARGETS} seasonal targets (period 24): "
            f"`fit`, then `anomaly_score` and `predict` of {PW_NEW:,} new rows | the detector | the same engine calls "
            "made directly: per target the season search, the Holt-Winters model, `score_batch`, numpy interval "
            "scores, the same scikit-learn scalers | "
            f"fit {H.fmt_time(pw['fit'][0])}, score {H.fmt_time(pw['score'][0])}, predict "
            f"{H.fmt_time(pw['predict'][0])} | fit {H.fmt_time(pw['fit'][1])}, score {H.fmt_time(pw['score'][1])}, "
            f"predict {H.fmt_time(pw['predict'][1])} | fit {H.fmt_ratio(pw['fit'][1], pw['fit'][0])}, score "
            f"{H.fmt_ratio(pw['score'][1], pw['score'][0])}, predict {H.fmt_ratio(pw['predict'][1], pw['predict'][0])} "
            f"| identical: {'yes' if pw['same'] else 'NO'} |",
        ]
    lines += [
        "",
        "KNN stream: sin(t / 20) + N(0, 0.2) noise, seed 42, with a spike of +3 at a third and -2 at two thirds. "
        "Holt-Winters rows: " + S1_TEXT + ".",
    ]
    return "engine_detectors_vs_python.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, modes=("one",))
