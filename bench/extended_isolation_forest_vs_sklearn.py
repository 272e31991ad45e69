"""Extended isolation forest against scikit-learn's IsolationForest.

Case: 100,000 x 20 seeded Gaussian rows with 1 % planted outliers (shifted by 4 in every
column); fit plus scoring of every row, 100 trees of 256 samples on both sides
(ExtendedIsolationForest: fit + anomaly_score; IsolationForest: fit + score_samples, whose
sign is flipped for the ROC AUC). n_jobs of the peer: 1 in the one-core mode, -1 in the other.
"""
import numpy as np

import _harness as H

ROWS, COLS, TREES, SAMPLES = 100_000, 20, 100, 256


def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(ROWS, COLS))
    labels = np.zeros(ROWS)
    planted = rng.choice(ROWS, ROWS // 100, replace=False)
    X[planted] += 4.0 * rng.choice([-1.0, 1.0], size=(planted.size, COLS))
    labels[planted] = 1
    return X, labels


def measure(mode, args):
    from sklearn.ensemble import IsolationForest
    from sklearn.metrics import roc_auc_score

    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.extended_isolation_forest import (
        ExtendedIsolationForest)

    X, labels = data()

    def ours():
        return ExtendedIsolationForest(n_estimators=TREES, max_samples=SAMPLES, random_state=0).fit(X).anomaly_score(X)

    def peer():
        model = IsolationForest(n_estimators=TREES, max_samples=SAMPLES, random_state=0,
                                n_jobs=1 if mode == "one" else -1)
        return -model.fit(X).score_samples(X)

    t = H.median_times({"ours": ours, "peer": peer}, 3)
    out = {"ours": t["ours"], "peer": t["peer"], "auc_ours": roc_auc_score(labels, ours()),
           "auc_peer": roc_auc_score(labels, peer())}
    print(f"  {mode}: ours {H.fmt_time(out['ours'])}, scikit-learn {H.fmt_time(out['peer'])}", flush=True)
    return out


def report(figures, args):
    one, every = figures["one"], figures["all"]
    return "extended_isolation_forest_vs_sklearn.md", [
        "# Extended isolation forest against scikit-learn's IsolationForest",
        "",
        f"{ROWS:,} x {COLS} seeded Gaussian rows, 1 % planted outliers; fit plus scoring of every row with "
        f"{TREES} trees of {SAMPLES} samples. Ours: `ExtendedIsolationForest` (random-hyperplane splits, "
        "`fit` + `anomaly_score`); peer: scikit-learn's `IsolationForest` (`fit` + `score_samples`, n_jobs 1 "
        "on one core, -1 on all). Times: medians of 3 interleaved rounds after a warm-up.",
        "",
        H.setup_lines(figures),
        "",
        "| Case | ours (one core) | scikit-learn (one core) | speed-up | ours (all cores) | scikit-learn (all cores) "
        "| speed-up | ROC AUC ours | ROC AUC scikit-learn |",
        "|---|---|---|---|---|---|---|---|---|",
        f"| fit + score, {ROWS:,} x {COLS} | {H.fmt_time(one['ours'])} | {H.fmt_time(one['peer'])} "
        f"| {H.fmt_ratio(one['peer'], one['ours'])} | {H.fmt_time(every['ours'])} | {H.fmt_time(every['peer'])} "
        f"| {H.fmt_ratio(every['peer'], every['ours'])} | {one['auc_ours']:.4f} | {one['auc_peer']:.4f} |",
    ]


if __name__ == "__main__":
    H.run(__file__, measure, report)
