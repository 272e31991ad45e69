"""Expanding labels of WindowAD: `predict(X, prediction_type="batch")` under "std_label" and
"medianabsolutedev_label" (remove_past_ad_score on) against the loop a user would write in numpy.

Case: a `WindowAD` whose only step is a cheap detector (a row scores its own value, so the labelling
dominates) fitted on 20,000 rows of seeded Gaussian noise with a few spikes; 5,000 new rows labelled.
The peer takes the same scores from `anomaly_score` and labels row by row: the kept prefix of the
reference (a mask that drops the rows already labelled -1), `np.std` or `np.median` of it, the
comparison threshold <= score.  The labels must be equal.
"""
import numpy as np

import _harness as H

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
        ours = H.median_time(lambda: est.predict(new, prediction_type="batch"), 7)
        peer = H.median_time(lambda: numpy_labels(est, new), 1, warmup=False)
        differ = int((ours[1] != peer[1]).sum())
        print(f"  {method}: zentra {H.fmt_time(ours[0])}, numpy {H.fmt_time(peer[0])}, ratio "
              f"{H.fmt_ratio(peer[0], ours[0])}; {differ} labels differ, {int((ours[1] == -1).sum())} anomalies",
              flush=True)
        out[method] = {"zentra": ours[0], "numpy": peer[0], "differ": differ, "anomalies": int((ours[1] == -1).sum())}
    return out


def report(figures, args):
    lines = [
        "# WindowAD expanding labels against the numpy loop",
        "",
        f"Case: `WindowAD` with a detector that scores each row by its value, fitted on {TRAIN:,} rows of seeded "
        f"noise with spikes; `predict` of {NEW:,} new rows (\"batch\", remove_past_ad_score on). numpy: the scores "
        "from `anomaly_score`, then per new row `np.std` or `np.median` of the kept prefix (a mask without the rows "
        "already labelled -1), compared with the row's score. zentra: median of 7 runs; numpy: one run.",
        "",
        H.setup_lines(figures),
        "",
        "| Label method | Mode | zentra | numpy | Ratio | Labels differing | Anomalies |",
        "|---|---|---|---|---|---|---|",
    ]
    for method, _ in CASES:
        for name, mode in (("one core", "one"), ("all cores", "all")):
            f = figures[mode][method]
            lines.append(f"| {method} | {name} | {H.fmt_time(f['zentra'])} | {H.fmt_time(f['numpy'])} | "
                         f"{H.fmt_ratio(f['numpy'], f['zentra'])} | {f['differ']} | {f['anomalies']} |")
    return "window_labels_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
