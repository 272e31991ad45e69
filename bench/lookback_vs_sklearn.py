"""Look-back selection: `intelligent_lookback_window` against the same selection written with
scikit-learn and SciPy (one `Flatten` window matrix and one `LinearRegression` per candidate,
`mean_squared_error`, `cross_val_score` over the sliding folds, `scipy.stats.t`).

Case 1: a seeded VAR(3) series of 20,000 rows x 10 columns, target column 0, max_lookback 50;
"aic", "bic", "t-stat" and "model-cv" on both sides, one run each, the same choice asserted.
The scikit-learn route is timed in both children: one core (BLAS at one thread) against our one
core, all cores (BLAS and OpenMP at their defaults) against our all cores.
Case 2: 50,000 rows x 100 columns, max_lookback 50, this library only (the window matrix of
the other route is about 2 GB per candidate): time and peak extra memory of each approach, each
in a process of its own (peak resident size above the size after the table was made).
"""
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

import _harness as H

APPROACHES = ("aic", "bic", "t-stat", "model-cv")


def var3(n, m, seed):
    rng = np.random.default_rng(seed)
    A = [0.35 * rng.normal(size=(m, m)) / np.sqrt(m) for _ in range(3)]
    X = np.zeros((n, m))
    for t in range(3, n):
        X[t] = X[t - 1] @ A[0] + X[t - 2] @ A[1] + 0.5 * X[t - 3] @ A[2] + rng.normal(size=m)
    return X


def literal_route(X, approach, max_lookback=50, min_lookback=1):
    from scipy import stats
    from sklearn.linear_model import LinearRegression
    from sklearn.metrics import mean_squared_error
    from sklearn.model_selection import cross_val_score
    from zentra_ts_libs.deps.drell.model_selection import TimeSeriesKFoldSlidingSplit
    from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
    n, m = X.shape
    max_lag = n - 1 if max_lookback >= n else max_lookback
    cols = list(range(m))

    def windows(i):
        return Flatten(feature_columns=cols, target_columns=[0], lookback_win=i, pred_win=1).fit_transform(X)

    def larger(v):
        return v if v > min_lookback else min_lookback

    if approach in ("aic", "bic"):
        scores = []
        for i in range(1, max_lag):
            Xt, yt = windows(i)
            err = mean_squared_error(yt, LinearRegression().fit(Xt, yt).predict(Xt))
            pen = 2 * i if approach == "aic" else i * np.log(n)
            scores.append((i, pen if err == 0 else n * np.log(err) + pen))
        scores.sort(key=lambda s: s[1])
        return larger(scores[0][0])
    if approach == "t-stat":
        best = (np.inf, 1)
        for i in range(max_lag, 1, -1):
            Xt, yt = windows(i)
            reg = LinearRegression().fit(Xt, yt)
            pred = reg.predict(Xt).reshape(len(yt), -1)
            yt = yt.reshape(len(yt), -1)
            sse = np.sum((pred - yt) ** 2, axis=0) / float(Xt.shape[0] - Xt.shape[1])
            se = np.array([np.sqrt(np.diagonal(sse[j] * np.linalg.inv(Xt.T @ Xt))) for j in range(sse.shape[0])])
            p = 2 * (1 - stats.t.cdf(np.abs(np.atleast_2d(reg.coef_) / se), yt.shape[0] - Xt.shape[1]))
            if p[0][0] < best[0]:
                best = (p[0][0], i)
            if p[0][0] < 0.05 and i >= min_lookback:
                return i
        return larger(best[1])
    split = TimeSeriesKFoldSlidingSplit(n_splits=3)
    scores = []
    for i in range(1, max_lag):
        Xt, yt = windows(i)
        scores.append((i, np.mean(cross_val_score(LinearRegression(), Xt, yt, cv=split,
                                                  scoring="neg_mean_absolute_error"))))
    scores.sort(key=lambda s: -s[1])
    return larger(scores[0][0])


def ours(X, approach):
    from zentra_ts_libs.deps.drell.time_series.utils.lookback import intelligent_lookback_window
    return intelligent_lookback_window(X, feature_columns=list(range(X.shape[1])), target_columns=[0],
                                       approach=approach, max_lookback=50)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def large_one(approach):
    """Case 2 for one approach, in this process: (seconds, choice, peak extra MB)."""
    rng = np.random.default_rng(5)
    X = np.cumsum(rng.normal(size=(50_000, 100)), axis=0) * 0.01 + rng.normal(size=(50_000, 100))
    import zentra_ts_libs.deps.drell.time_series.utils.lookback  # noqa: F401  (imports out of the peak)
    import scipy.stats  # noqa: F401
    with open("/proc/self/statm") as f:
        now = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    seconds, pick = timed(lambda: ours(X, approach))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return seconds, pick, max(peak - now, 0) / 1024  # an upper bound: the peak may predate the call


def measure(mode, args):
    H.quiet()
    X = var3(20_000, 10, 0)
    rows = []
    for approach in APPROACHES:
        t_ours, pick = timed(lambda: ours(X, approach))
        t_peer = pick_peer = None
        t_peer, pick_peer = timed(lambda: literal_route(X, approach))
        assert pick == pick_peer, (approach, pick, pick_peer)
        rows.append({"approach": approach, "zentra": t_ours, "sklearn": t_peer, "pick": pick})
        print(f"  {approach}: zentra {H.fmt_time(t_ours)} (look-back {pick}), sklearn {H.fmt_time(t_peer)}",
              flush=True)
    large = []
    if mode == "all" or "--large-one-core" in args:
        for approach in APPROACHES:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--large", approach],
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
            seconds, pick, mb = json.loads(out.strip().splitlines()[-1])
            large.append({"approach": approach, "seconds": seconds, "pick": pick, "mb": mb})
            print(f"  large {approach}: {H.fmt_time(seconds)}, look-back {pick}, peak extra {mb:.0f} MB", flush=True)
    return {"rows": rows, "large": large}


def report(figures, args):
    one, allc = figures["one"], figures["all"]
    lines = [
        "# Look-back selection against the scikit-learn route",
        "",
        "Case 1: VAR(3) series, 20,000 rows x 10 columns, target column 0, max_lookback 50; one run per "
        "approach; the same look-back chosen on both sides (asserted). The scikit-learn route (a window matrix "
        "and a LinearRegression per candidate) runs in both children: one core against our one core, all cores "
        "(BLAS at its defaults) against our all cores.",
        "",
        H.setup_lines(figures),
        "",
        "| approach | look-back | zentra one core | sklearn one core | Ratio | zentra all cores "
        "| sklearn all cores | Ratio |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for o, a in zip(one["rows"], allc["rows"]):
        lines.append(f"| {o['approach']} | {o['pick']} | {H.fmt_time(o['zentra'])} | {H.fmt_time(o['sklearn'])} "
                     f"| {H.fmt_ratio(o['sklearn'], o['zentra'])} | {H.fmt_time(a['zentra'])} "
                     f"| {H.fmt_time(a['sklearn'])} | {H.fmt_ratio(a['sklearn'], a['zentra'])} |")
    lines += ["", "Case 2: 50,000 rows x 100 columns (a random walk plus noise), max_lookback 50, all cores, "
              "this library only; each approach in a process of its own; peak extra memory = peak resident "
              "size minus the resident size once the table was made (an upper bound).", "",
              "| approach | look-back | time | peak extra memory |", "|---|---|---|---|"]
    for r in allc["large"]:
        lines.append(f"| {r['approach']} | {r['pick']} | {H.fmt_time(r['seconds'])} | {r['mb']:.0f} MB |")
    return "lookback_vs_sklearn.md", lines


if __name__ == "__main__":
    if sys.argv[1:2] == ["--large"]:
        H.use_build_tree()
        print(json.dumps(large_one(sys.argv[2])))
    else:
        H.run(__file__, measure, report, peer_check=("sklearn",))
