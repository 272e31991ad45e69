"""Expanding labels of PredAD: `predict(X, prediction_type="sliding")` under the label methods against the
same labelling in Python/numpy/SciPy, in two forms:

- the same algorithm (the headline): one pass over the growing prefix with running state, as the package
  keeps it: cumulative sums (`np.cumsum`) for the mean and deviation, a sorted prefix kept by insertion
  (`bisect.insort`) for the median, the median absolute deviation (an order statistic of two sorted runs,
  by bisection) and the percentile, and for the Grubbs family the repeated test per prefix over the
  candidates of both ends (`_label_peers.grubbs_max`, critical values from one vectorised t quantile);
- the naive loop (a second, labelled row): every prefix recomputed from scratch (`np.mean` / `np.std`,
  `np.median`, `np.nanpercentile`, the Grubbs loop with `np.delete`), O(n) or more a row.

Case: a `PredAD` of `Flatten` and `LinearRegression` (look-back 24, look-back history stored) fitted on
5,000 rows of a seeded noisy sine; 500 new rows labelled under "std_label" (2), "medianabsolutedev_label"
(2.5), "contamination_label" (0.05) and "adaptivecontamination_label" (0.05).  Both sides include the same
forecast of the new rows (the peer takes its residuals from `anomaly_score`); the labels must be equal.
"""
import bisect

import numpy as np

import _harness as H
from _label_peers import grubbs_critical, grubbs_max, mad_threshold_sorted, percentile_sorted

TRAIN, NEW, LOOKBACK = 5_000, 500, 24
CASES = [("std_label", 2.0), ("medianabsolutedev_label", 2.5), ("contamination_label", 0.05),
         ("adaptivecontamination_label", 0.05)]


def table():
    rng = np.random.default_rng(0)
    t = np.arange(TRAIN + NEW, dtype=float)
    return (np.sin(2 * np.pi * t / 50) + 0.2 * rng.normal(size=t.size)).reshape(-1, 1)


def naive_grubbs_max(v, confidence_score):
    """The repeated Grubbs test of the anomaly pipeline, as a user writes it."""
    from scipy import stats
    for _ in range(int(len(v) * confidence_score)):
        n = len(v)
        t = stats.t.ppf(1 - 0.05 / (2 * n), n - 2)
        gc = ((n - 1) * np.sqrt(np.square(t))) / (np.sqrt(n) * np.sqrt(n - 2 + np.square(t)))
        d = np.abs(v - np.mean(v))
        i = np.argmax(d)
        if not d[i] / np.std(v) > gc:
            break
        v = np.delete(v, i)
    return v.max()


def threshold(method, v, setting):
    if method == "std_label":
        return np.mean(v) + setting * np.std(v)
    if method == "medianabsolutedev_label":
        m = np.median(v)
        return m + (setting * np.median(np.abs(v - m))) / 0.6745
    if method == "contamination_label":
        return np.nanpercentile(v, (1 - setting) * 100)
    return naive_grubbs_max(v, setting)


def prefix_thresholds(method, ref, test, setting):
    """The threshold of every prefix ending at one of the last `test` rows of the table `ref`
    (rows x cols, NaN values skipped), with running state."""
    rows, cols = ref.shape
    first = rows - test  # rows before the first new row
    flat = ref.ravel()
    if method == "std_label":
        valid = ~np.isnan(flat)
        c = float(np.mean(flat[:first * cols][valid[:first * cols]]))
        d = np.where(valid, flat - c, 0.0)
        ends = (np.arange(first, rows) + 1) * cols - 1
        n = np.cumsum(valid)[ends]
        s1, s2 = np.cumsum(d)[ends], np.cumsum(d * d)[ends]
        mean = s1 / n
        return c + mean + setting * np.sqrt(np.maximum(s2 / n - mean * mean, 0.0))
    if method == "adaptivecontamination_label":
        sizes = np.cumsum(~np.isnan(flat))[(np.arange(first, rows) + 1) * cols - 1]
        critical = np.full(int(sizes[-1]) + 1, np.nan)
        low = max(3, int(sizes[0] - int(sizes[0] * setting)))
        critical[low:] = grubbs_critical(np.arange(low, int(sizes[-1]) + 1))
        out = np.empty(test)
        for i in range(test):
            v = flat[:(first + i + 1) * cols]
            out[i] = grubbs_max(v[~np.isnan(v)], setting, critical)[0]
        return out
    head = flat[:first * cols]
    s = sorted(head[~np.isnan(head)].tolist())
    out = np.empty(test)
    for i in range(test):
        for v in flat[(first + i) * cols:(first + i + 1) * cols].tolist():
            if v == v:
                bisect.insort(s, v)
        out[i] = (mad_threshold_sorted(s, setting) if method == "medianabsolutedev_label"
                  else percentile_sorted(s, 1 - setting))
    return out


def equal_labels(est, X):
    """The expanding labelling with running state: the residuals of anomaly_score, the thresholds of all
    prefixes in one pass, compared with each row's largest residual."""
    scores = est.anomaly_score(X, prediction_type="sliding")
    ref = np.concatenate([est.training_error_, scores])
    ref = ref.reshape(len(ref), -1)
    thr = prefix_thresholds(est.scoring_method, ref, len(X), est.scoring_threshold)
    top = np.asarray(scores).reshape(len(X), -1).max(axis=1)
    labels = np.ones((len(X), 1))
    labels[thr < top] = -1
    return labels


def numpy_labels(est, X):
    """The expanding labelling written out naively: the residuals of anomaly_score, every prefix's
    threshold recomputed from scratch."""
    scores = est.anomaly_score(X, prediction_type="sliding")
    ref = np.concatenate([est.training_error_, scores])
    labels = np.ones((len(X), 1))
    for i in range(len(X)):
        v = ref[:len(ref) - len(X) + i + 1].ravel()
        v = v[~np.isnan(v)]
        if threshold(est.scoring_method, v, est.scoring_threshold) < np.max(scores[i]):
            labels[i] = -1
    return labels


def measure(mode, args):
    H.quiet()
    from sklearn.linear_model import LinearRegression
    from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten
    from zentra_ts_libs.deps.drell.time_series.pipeline import PredAD
    X = table()
    est = PredAD([("flatten", Flatten()), ("lr", LinearRegression())], feature_columns=[0], target_columns=[0],
                 lookback_win=LOOKBACK, store_lookback_history=True).fit(X[:TRAIN])
    new = X[TRAIN:]
    out = {}
    for method, setting in CASES:
        est.set_anomaly_scoring_params(10, method, setting)
        times = H.median_times({"zentra": lambda: est.predict(new, prediction_type="sliding"),
                                "equal": lambda: equal_labels(est, new)}, 7)
        ours = est.predict(new, prediction_type="sliding")
        same_equal = bool(np.array_equal(ours, equal_labels(est, new)))
        slow = method.startswith("adaptive")
        peer = H.median_time(lambda: numpy_labels(est, new), 1 if slow else 3, warmup=not slow)
        same = bool(np.array_equal(ours, peer[1]))
        anomalies = int((ours == -1).sum())
        print(f"  {method}: zentra {H.fmt_time(times['zentra'])}, same algorithm {H.fmt_time(times['equal'])} "
              f"(ratio {H.fmt_ratio(times['equal'], times['zentra'])}, labels equal {same_equal}), naive "
              f"{H.fmt_time(peer[0])} (ratio {H.fmt_ratio(peer[0], times['zentra'])}, labels equal {same}); "
              f"{anomalies} anomalies", flush=True)
        out[method] = {"zentra": times["zentra"], "equal": times["equal"], "same_equal": same_equal,
                       "numpy": peer[0], "same": same, "anomalies": anomalies}
    return out


def report(figures, args):
    lines = [
        "# PredAD expanding labels against the same labelling in numpy/SciPy",
        "",
        f"Case: `PredAD` of `Flatten` and `LinearRegression` (look-back {LOOKBACK}, history stored) fitted on "
        f"{TRAIN:,} rows of a seeded noisy sine; `predict` of {NEW} new rows (\"sliding\"). Every peer takes the "
        "residuals from `anomaly_score` (so both sides forecast the new rows once per call) and compares each new "
        "row's largest residual with the threshold of the growing prefix ending at it.",
        "",
        "- **Same algorithm (headline)**: the prefixes in one pass with running state, as zentra keeps it: "
        "`np.cumsum` of the values and squares (std), a sorted prefix kept by `bisect.insort` with the median, "
        "the MAD (order statistic of two sorted runs, by bisection) and the linear percentile read from it, and "
        "for the Grubbs family the repeated test per prefix over the candidates of both ends (`np.argpartition`, "
        "running sums, critical values from one vectorised `scipy.stats.t.ppf`). Timed with zentra in 7 "
        "interleaved rounds after a warm-up.",
        "- **Naive (second row)**: every prefix recomputed (`np.mean` / `np.std`, `np.median`, "
        "`np.nanpercentile`, the Grubbs loop with `scipy.stats.t.ppf` and `np.delete`); median of 3 runs (one "
        "run for the Grubbs family).",
        "",
        H.setup_lines(figures),
        "",
        "| Label method | Mode | zentra | Same algorithm | **Speed-up vs same algorithm** | Labels equal "
        "| Naive | Speed-up vs naive | Labels equal | Anomalies |",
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
                         f"**{ratio('equal')}** | {f['same_equal']} | "
                         f"{H.fmt_time(f['numpy'])} | {ratio('numpy')} | {f['same']} | "
                         f"{f['anomalies']} |")
    return "pred_expanding_labels_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("equal", "numpy"))
