"""Expanding labels of WindowAD: `predict(X, prediction_type="batch")` under "std_label" and
"medianabsolutedev_label" (remove_past_ad_score on) against the same labelling in Python/numpy, in two
forms: the same algorithm (the headline: running sums by `np.cumsum`, restarted after each row labelled
-1 since that row's value leaves the later prefixes; a sorted prefix kept by `bisect.insort` and
`del`, with the median and the MAD read from it by bisection), and the naive loop a user would write
(a second, labelled row: `np.std` or `np.median` of the whole kept prefix at every row).

Case: a `WindowAD` whose only step is a cheap detector (a row scores its own value, so the labelling
dominates) fitted on 20,000 rows of seeded Gaussian noise with a few spikes; 5,000 new rows labelled.
The peer takes the same scores from `anomaly_score` and labels row by row: the kept prefix of the
reference (a mask that drops the rows already labelled -1), `np.std` or `np.median` of it, the
comparison threshold <= score.  The labels must be equal.
"""
import bisect

import numpy as np

import _harness as H
from _label_peers import mad_threshold_sorted

TRAIN, NEW = 20_000, 5_000
CASES = [("std_label", 3.0), ("medianabsolutedev_label", 3.0)]


class ValueDetector:
    """Scores each row by its own value."""

    def fit(self, X, y=None):
        return self

    def anomaly_score(self, X):
        return np.asarray(X, dtype=float)[:, 0]

    def get_params(self, deep=True):
        return {}

    def set_params(self, **params):
        return self


def table():
    rng = np.random.default_rng(0)
    x = rng.normal(size=TRAIN + NEW)
    x[rng.integers(0, x.size, 200)] += 8.0
    return x.reshape(-1, 1)


def threshold(method, v, setting):
    if method == "std_label":
        return np.mean(v) + setting * np.std(v)
    m = np.median(v)
    return m + (setting * np.median(np.abs(v - m))) / 0.6745


def std_labels_cumulative(base, new, setting):
    """Labels of the new values against mean + setting * std of the kept prefix ending at each: the sums
    by np.cumsum over the new values; a row labelled -1 leaves every later prefix, so the sums restart
    after it (one cumulative pass per anomaly, over the rows after it)."""
    base = base[~np.isnan(base)]
    c = float(np.mean(base))
    d0 = base - c
    n0, s10, s20 = len(base), float(d0.sum()), float(d0 @ d0)
    valid = ~np.isnan(new)
    d = np.where(valid, new - c, 0.0)
    labels = np.ones(len(new), dtype=int)
    start = 0
    while start < len(new):
        dd, vv = d[start:], valid[start:]
        n = n0 + np.cumsum(vv)
        s1, s2 = s10 + np.cumsum(dd), s20 + np.cumsum(dd * dd)
        mean = s1 / n
        thr = c + mean + setting * np.sqrt(np.maximum(s2 / n - mean * mean, 0.0))
        hit = np.flatnonzero(thr <= new[start:])
        if not len(hit):
            break
        i = start + int(hit[0])
        labels[i] = -1
        # the flagged value leaves the later prefixes
        n0, s10, s20 = int(n[hit[0]]) - 1, float(s1[hit[0]] - d[i]), float(s2[hit[0]] - d[i] * d[i])
        start = i + 1
    return labels


def mad_labels_sorted(base, new, setting):
    """The same with median + setting * MAD / 0.6745 of a sorted prefix kept by insertion (and the
    flagged value deleted again)."""
    s = sorted(base[~np.isnan(base)].tolist())
    labels = np.ones(len(new), dtype=int)
    for i, v in enumerate(new.tolist()):
        if v != v:
            continue
        at = bisect.bisect_right(s, v)
        s.insert(at, v)
        if mad_threshold_sorted(s, setting) <= v:
            labels[i] = -1
            del s[at]
    return labels


def equal_labels(est, X):
    scores = est.anomaly_score(X, prediction_type="batch")[:, 0]
    base = est.training_error_[:, 0]
    rule = std_labels_cumulative if est.scoring_method == "std_label" else mad_labels_sorted
    return rule(base, scores, est.scoring_threshold).reshape(-1, 1)


def numpy_labels(est, X):
    scores = est.anomaly_score(X, prediction_type="batch")[:, 0]
    ref = np.concatenate([est.training_error_[:, 0], scores])
    keep = ~np.isnan(ref)
    labels = np.ones((len(X), 1), dtype=int)
    for i in range(len(X)):
        cut = len(ref) - len(X) + i + 1
        if threshold(est.scoring_method, ref[:cut][keep[:cut]], est.scoring_threshold) <= scores[i]:
            labels[i] = -1
            keep[cut - 1] = False
    return labels


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.drell.time_series.pipeline import WindowAD
    X = table()
    est = WindowAD([("det", ValueDetector())], lookback_win=1).fit(X[:TRAIN])
    new = X[TRAIN:]
    out = {}
    for method, setting in CASES:
        est.set_anomaly_scoring_params(method, setting)
        times = H.median_times({"zentra": lambda: est.predict(new, prediction_type="batch"),
                                "equal": lambda: equal_labels(est, new)}, 7)
        ours = est.predict(new, prediction_type="batch")
        differ_equal = int((ours != equal_labels(est, new)).sum())
        peer = H.median_time(lambda: numpy_labels(est, new), 1, warmup=False)
        differ = int((ours != peer[1]).sum())
        anomalies = int((ours == -1).sum())
        print(f"  {method}: zentra {H.fmt_time(times['zentra'])}, same algorithm {H.fmt_time(times['equal'])} "
              f"(ratio {H.fmt_ratio(times['equal'], times['zentra'])}, {differ_equal} labels differ), naive "
              f"{H.fmt_time(peer[0])} (ratio {H.fmt_ratio(peer[0], times['zentra'])}, {differ} labels differ); "
              f"{anomalies} anomalies", flush=True)
        out[method] = {"zentra": times["zentra"], "equal": times["equal"], "differ_equal": differ_equal,
                       "numpy": peer[0], "differ": differ, "anomalies": anomalies}
    return out


def report(figures, args):
    lines = [
        "# WindowAD expanding labels against the same labelling in numpy",
        "",
        f"Case: `WindowAD` with a detector that scores each row by its value, fitted on {TRAIN:,} rows of seeded "
        f"noise with spikes; `predict` of {NEW:,} new rows (\"batch\", remove_past_ad_score on: a row labelled -1 "
        "leaves the prefixes of the later rows). Every peer takes the scores from `anomaly_score` and compares "
        "each new row's score with the threshold of its kept prefix (threshold <= score is -1).",
        "",
        "- **Same algorithm (headline)**: std: the running sums by `np.cumsum` over the new rows, restarted "
        "after each row labelled -1 (its value taken out of the sums); MAD: a sorted prefix kept by "
        "`bisect.insort` (and `del` of a flagged value), the median and the MAD (order statistic of two sorted "
        "runs, by bisection) read from it. Timed with zentra in 7 interleaved rounds after a warm-up.",
        "- **Naive (second row)**: per new row `np.std` or `np.median` of the whole kept prefix (a mask without "
        "the rows already labelled -1); one run.",
        "",
        H.setup_lines(figures),
        "",
        "| Label method | Mode | zentra | Same algorithm | **Speed-up vs same algorithm** | Labels differing "
        "| Naive | Speed-up vs naive | Labels differing | Anomalies |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    dropped = H.still_slower(figures)
    for method, _ in CASES:
        for name, mode in (("one core", "one"), ("all cores", "all")):
            f = figures[mode][method]

            def ratio(peer):
                if mode == "all" and f"{method} / {peer}" in dropped:
                    return H.DROPPED
                return H.fmt_ratio(f[peer], f["zentra"])
            lines.append(f"| {method} | {name} | {H.fmt_time(f['zentra'])} | {H.fmt_time(f['equal'])} | "
                         f"**{ratio('equal')}** | {f['differ_equal']} | "
                         f"{H.fmt_time(f['numpy'])} | {ratio('numpy')} | {f['differ']} | "
                         f"{f['anomalies']} |")
    return "window_labels_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("equal", "numpy"))
