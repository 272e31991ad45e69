"""Random partition forest: `RandomPartitionForest(n_estimators=100)` fit plus `anomaly_score`
(trees built in C++ with their draws from Python's and numpy's process generators, rows routed
through every tree on the pool) against scikit-learn's `IsolationForest(n_estimators=100,
max_samples=256)` fit plus `score_samples` on the same table.

Input: 50,000 x 10 seeded rows; both generators seeded before each forest.
"""
import random

import numpy as np

import _harness as H

N, M, T = 50_000, 10, 100


def table():
    return np.random.default_rng(0).normal(size=(N, M))


def measure(mode, args):
    H.quiet()
    from sklearn.ensemble import IsolationForest

    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.partition_forest_detector import (
        RandomPartitionForest)
    X = table()

    def ours():
        random.seed(0)
        np.random.seed(0)
        return RandomPartitionForest(n_estimators=T).fit(X).anomaly_score(X)

    def sklearn():
        np.random.seed(0)
        return IsolationForest(n_estimators=T, max_samples=256).fit(X).score_samples(X)

    times = H.median_times({"zentra": ours, "sklearn": sklearn}, 3)
    print(f"  zentra {H.fmt_time(times['zentra'])}, scikit-learn {H.fmt_time(times['sklearn'])}, ratio "
          f"{H.fmt_ratio(times['sklearn'], times['zentra'])}", flush=True)
    return times


def report(figures, args):
    lines = [
        "# Random partition forest against scikit-learn's isolation forest",
        "",
        f"Input: {N:,} x {M} seeded rows, {T} trees. zentra: `RandomPartitionForest(n_estimators={T})` fit plus "
        "`anomaly_score`; scikit-learn: `IsolationForest(n_estimators=100, max_samples=256)` fit plus "
        "`score_samples`. Draws on the process generators, seeded before each run. Times: medians of interleaved "
        "runs after a warm-up.",
        "",
        H.setup_lines(figures),
        "",
        "| Mode | zentra | scikit-learn | Ratio |",
        "|---|---|---|---|",
    ]
    for name, f in (("one core", figures["one"]), ("all cores", figures["all"])):
        lines.append(f"| {name} | {H.fmt_time(f['zentra'])} | {H.fmt_time(f['sklearn'])} "
                     f"| {H.fmt_ratio(f['sklearn'], f['zentra'])} |")
    return "partition_forest_vs_sklearn.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
