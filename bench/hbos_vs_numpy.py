"""Histogram-based outlier score: `HBOS()` fit plus `decision_function` (numpy histograms at fit,
the bin lookups in C++ on the pool) against the numpy way a user would write (`np.histogram` per
column, `np.digitize` lookups, the same rules).

Input: 1,000,000 x 20 seeded rows, scored on themselves.
"""
import numpy as np

import _harness as H

N, M = 1_000_000, 20


def table():
    return np.random.default_rng(0).normal(size=(N, M))


def numpy_fit(X):
    hist, edges = [], []
    for j in range(X.shape[1]):
        h, e = np.histogram(X[:, j], bins="auto", density=True)
        hist.append(h)
        edges.append(e)
    return X.min(0), X.max(0), hist, edges


def numpy_score(model, X):
    lo, hi, hist, edges = model
    score = np.zeros(X.shape[0])
    for j in range(X.shape[1]):
        col = X[:, j]
        inside = (lo[j] <= col) & (col <= hi[j])
        ind = np.digitize(col, edges[j]) - 1
        ind[inside & (ind == len(hist[j]))] = len(hist[j]) - 1
        prob = np.zeros(len(col))
        prob[inside] = hist[j][ind[inside]] * (edges[j][1] - edges[j][0])
        prob[prob == 0] = 1
        score -= np.log(prob)
    return score


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.hbos import HBOS
    X = table()
    det, model = HBOS().fit(X), numpy_fit(X)
    times = H.median_times({"fit": lambda: HBOS().fit(X), "numpy_fit": lambda: numpy_fit(X),
                            "score": lambda: det.decision_function(X), "numpy_score": lambda: numpy_score(model, X)}, 3)
    diff = float(np.max(np.abs(det.decision_function(X) - numpy_score(model, X))))
    total, numpy_total = times["fit"] + times["score"], times["numpy_fit"] + times["numpy_score"]
    print(f"  fit {H.fmt_time(times['fit'])} / numpy {H.fmt_time(times['numpy_fit'])}; scoring "
          f"{H.fmt_time(times['score'])} / numpy {H.fmt_time(times['numpy_score'])} "
          f"({H.fmt_ratio(times['numpy_score'], times['score'])}); together "
          f"{H.fmt_ratio(numpy_total, total)}; max |d| {diff:.1e}", flush=True)
    return dict(times, diff=diff)


def report(figures, args):
    lines = [
        "# HBOS against the numpy histogram and digitize way",
        "",
        f"Input: {N:,} x {M} seeded rows scored on themselves, `bins='auto'`. numpy: `np.histogram` per column, "
        "`np.digitize` lookups with the same range and empty-bin rules. Times: medians of interleaved runs after a "
        "warm-up.",
        "",
        H.setup_lines(figures),
        "",
        "| Mode | fit | numpy fit | scoring | numpy scoring | Ratio (scoring) | Ratio (fit + scoring) | max abs difference |",
        "|---|---|---|---|---|---|---|---|",
    ]
    dropped = H.still_slower(figures)
    for name, f in (("one core", figures["one"]), ("all cores", figures["all"])):
        total, numpy_total = f["fit"] + f["score"], f["numpy_fit"] + f["numpy_score"]
        on_all = f is figures["all"]
        score_ratio = H.DROPPED if on_all and "numpy_score" in dropped else H.fmt_ratio(f["numpy_score"], f["score"])
        total_ratio = H.DROPPED if on_all and dropped else H.fmt_ratio(numpy_total, total)
        lines.append(f"| {name} | {H.fmt_time(f['fit'])} | {H.fmt_time(f['numpy_fit'])} | {H.fmt_time(f['score'])} "
                     f"| {H.fmt_time(f['numpy_score'])} | {score_ratio} | {total_ratio} | {f['diff']:.1e} |")
    return "hbos_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy_fit", "numpy_score"))
