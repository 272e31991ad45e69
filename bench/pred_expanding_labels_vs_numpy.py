"""Expanding labels of PredAD: `predict(X, prediction_type="sliding")` under the label methods against the
loop a user would write in numpy/SciPy (the same residuals, a threshold per growing prefix).

Case: a `PredAD` of `Flatten` and `LinearRegression` (look-back 24, look-back history stored) fitted on
5,000 rows of a seeded noisy sine; 500 new rows labelled under "std_label" (2), "medianabsolutedev_label"
(2.5), "contamination_label" (0.05) and "adaptivecontamination_label" (0.05).  Both sides include the same
forecast of the new rows (the peer takes its residuals from `anomaly_score`); the labels must be equal.
"""
import numpy as np

import _harness as H

TRAIN, NEW, LOOKBACK = 5_000, 500, 24
CASES = [("std_label", 2.0), ("medianabsolutedev_label", 2.5), ("contamination_label", 0.05),
         ("adaptivecontamination_label", 0.05)]


def table():
    rng = np.random.default_rng(0)
    t = np.arange(TRAIN + NEW, dtype=float)
    return (np.sin(2 * np.pi * t / 50) + 0.2 * rng.normal(size=t.size)).reshape(-1, 1)


def grubbs_max(v, confidence_score):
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
    return grubbs_max(v, setting)


def numpy_labels(est, X):
    """The expanding labelling written out: the residuals of anomaly_score, one threshold per prefix."""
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
        ours = H.median_time(lambda: est.predict(new, prediction_type="sliding"), 7)
        slow = method.startswith("adaptive")
        peer = H.median_time(lambda: numpy_labels(est, new), 1 if slow else 3, warmup=not slow)
        same = bool(np.array_equal(ours[1], peer[1]))
        anomalies = int((ours[1] == -1).sum())
        print(f"  {method}: zentra {H.fmt_time(ours[0])}, numpy/SciPy {H.fmt_time(peer[0])}, ratio "
              f"{H.fmt_ratio(peer[0], ours[0])}; labels equal {same}, {anomalies} anomalies", flush=True)
        out[method] = {"zentra": ours[0], "numpy": peer[0], "same": same, "anomalies": anomalies}
    return out


def report(figures, args):
    lines = [
        "# PredAD expanding labels against the numpy/SciPy loop",
        "",
        f"Case: `PredAD` of `Flatten` and `LinearRegression` (look-back {LOOKBACK}, history stored) fitted on "
        f"{TRAIN:,} rows of a seeded noisy sine; `predict` of {NEW} new rows (\"sliding\"). numpy/SciPy: the "
        "residuals from `anomaly_score`, then per new row the threshold of the growing prefix (`np.mean` / "
        "`np.std`, `np.median`, `np.nanpercentile`, the Grubbs loop with `scipy.stats.t.ppf` and `np.delete`) "
        "compared with the row's `np.max`. zentra: median of 7 runs; numpy/SciPy: median of 3 (one run for the "
        "Grubbs family). Both sides forecast the new rows once per call.",
        "",
        H.setup_lines(figures),
        "",
        "| Label method | Mode | zentra | numpy/SciPy | Ratio | Labels equal | Anomalies |",
        "|---|---|---|---|---|---|---|",
    ]
    for method, _ in CASES:
        for name, mode in (("one core", "one"), ("all cores", "all")):
            f = figures[mode][method]
            lines.append(f"| {method} | {name} | {H.fmt_time(f['zentra'])} | {H.fmt_time(f['numpy'])} | "
                         f"{H.fmt_ratio(f['numpy'], f['zentra'])} | {f['same']} | {f['anomalies']} |")
    return "pred_expanding_labels_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
