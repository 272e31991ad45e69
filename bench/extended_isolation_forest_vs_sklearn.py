"""Extended isolation forest against scikit-learn's IsolationForest.

Case: 100,000 x 20 seeded Gaussian rows, 1 % of them planted outliers (shifted by 3 in three
random columns each, a random sign per column); fit plus scoring of every row, 100 trees of
256 samples on both sides.

Rows:
- axis splits on both sides (the same algorithm): ExtendedIsolationForest(extension_level=0),
  whose split normal has one non-zero component (a uniformly drawn column, the split point
  uniform in the node's range), against IsolationForest (one uniformly drawn column, a
  uniform threshold in its range); both grow to depth ceil(log2(256)) and score
  2^(-E[h] / c(256)) with c(leaf size) added at the leaves.  The headline row.
- the extended forest's own rule, hyperplane splits through all 20 columns (the default
  extension level), against the same IsolationForest: different split rules, same work size.

ROC AUC of both sides on the planted labels beside the times (the peer's score_samples sign
flipped).  n_jobs of the peer: 1 in the one-core mode, -1 in the other.
"""
import statistics
import time

import numpy as np

import _harness as H
from _peer_jobs import faster_n_jobs, setting_text

ROWS, COLS, TREES, SAMPLES = 100_000, 20, 100, 256
SHIFTED, SHIFT = 3, 3.0


def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(ROWS, COLS))
    labels = np.zeros(ROWS)
    planted = rng.choice(ROWS, ROWS // 100, replace=False)
    for r in planted:
        cols = rng.choice(COLS, SHIFTED, replace=False)
        X[r, cols] += SHIFT * rng.choice([-1.0, 1.0], size=SHIFTED)
    labels[planted] = 1
    return X, labels


def cpu_and_wall(fns, runs):
    """{name: (median CPU seconds, median wall seconds)} over interleaved rounds after a warm-up
    round; CPU time is the process's (every thread of it)."""
    cpu = {name: [] for name in fns}
    wall = {name: [] for name in fns}
    for round_ in range(runs + 1):
        for name, fn in fns.items():
            c0, w0 = time.process_time(), time.perf_counter()
            fn()
            c1, w1 = time.process_time(), time.perf_counter()
            if round_:
                cpu[name].append(c1 - c0)
                wall[name].append(w1 - w0)
    return {name: (statistics.median(cpu[name]), statistics.median(wall[name])) for name in fns}


def measure(mode, args):
    H.quiet()
    from sklearn.ensemble import IsolationForest
    from sklearn.metrics import roc_auc_score

    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.extended_isolation_forest import (
        ExtendedIsolationForest)

    X, labels = data()

    def ours(level):
        return lambda: ExtendedIsolationForest(n_estimators=TREES, max_samples=SAMPLES, extension_level=level,
                                               random_state=0).fit(X).anomaly_score(X)

    def peer_at(jobs):
        model = IsolationForest(n_estimators=TREES, max_samples=SAMPLES, random_state=0, n_jobs=jobs)
        return -model.fit(X).score_samples(X)

    jobs, tried = faster_n_jobs(peer_at, mode)

    def peer():
        return peer_at(jobs)

    fns = {"axis": ours(0), "full": ours(None), "peer": peer}
    t = cpu_and_wall(fns, 3)
    out = {name: {"cpu": c, "wall": w, "auc": roc_auc_score(labels, fns[name]())} for name, (c, w) in t.items()}
    print(f"  {mode}: " + ", ".join(f"{k} {H.fmt_time(v['cpu'])} cpu / {H.fmt_time(v['wall'])} wall"
                                    for k, v in out.items()), flush=True)
    out["peer_jobs"] = {"kept": jobs, "tried": tried}
    return out


# the peer's row in the harness's check: its one-core CPU time against its all-core wall time
PEER_ROW = "peer (one core CPU, all cores wall)"


def report(figures, args):
    one, every = figures["one"], figures["all"]

    dropped = H.still_slower(figures)

    def row(label, ours):
        a, b = one[ours], one["peer"]
        c, d = every[ours], every["peer"]
        all_ratio = H.DROPPED if PEER_ROW in dropped else H.fmt_ratio(d['wall'], c['wall'])
        return (f"| {label} | {H.fmt_time(a['cpu'])} | {H.fmt_time(b['cpu'])} | {H.fmt_ratio(b['cpu'], a['cpu'])} "
                f"| {H.fmt_time(c['wall'])} | {H.fmt_time(d['wall'])} | {all_ratio} "
                f"| {a['auc']:.4f} | {b['auc']:.4f} |")

    return "extended_isolation_forest_vs_sklearn.md", [
        "# Extended isolation forest against scikit-learn's IsolationForest",
        "",
        f"{ROWS:,} x {COLS} seeded Gaussian rows, 1 % planted outliers (each shifted by {SHIFT:g} in {SHIFTED} random "
        f"columns); fit plus scoring of every row with {TREES} trees of {SAMPLES} samples on both sides "
        "(ours: `ExtendedIsolationForest(...).fit(X).anomaly_score(X)`; scikit-learn: "
        "`IsolationForest(...).fit(X).score_samples(X)`, n_jobs 1 on one core; on all cores the faster of n_jobs 1 "
        "and -1, each timed once after a warm-up: "
        f"{setting_text(every['peer_jobs']['kept'], every['peer_jobs']['tried'], H.fmt_time)}, its small trees "
        "build under the interpreter's lock).",
        "",
        "- **Axis splits, both sides** (the same algorithm, the headline): ours at `extension_level=0` (one "
        "non-zero normal component: a uniformly drawn column, the split point uniform in the node's range) "
        "against `IsolationForest` (a uniformly drawn column, a uniform threshold in its range); the same "
        "depth limit, the same score 2^(-E[h] / c(256)).",
        "- **Hyperplane splits vs axis splits** (different split rules, same work size): ours at its default "
        "(normals through all 20 columns) against the same `IsolationForest`.",
        "",
        "One core: median CPU time (`time.process_time()`) of 3 interleaved rounds after a warm-up, in the "
        "pinned child (the machine is shared, so CPU time rather than wall time). All cores: median wall time "
        "of the same rounds. ROC AUC: each side's score on the planted labels (higher = more anomalous; "
        "scikit-learn's `score_samples` negated).",
        "",
        H.setup_lines(figures),
        "",
        "| Compared | ours (one core, CPU) | scikit-learn (one core, CPU) | speed-up | ours (all cores) "
        "| scikit-learn (all cores) | speed-up | ROC AUC ours | ROC AUC scikit-learn |",
        "|---|---|---|---|---|---|---|---|---|",
        row("axis splits, both sides (same algorithm)", "axis"),
        row("hyperplane splits (ours) vs axis splits", "full"),
    ]


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=lambda figures: {
        PEER_ROW: (figures["one"]["peer"]["cpu"], figures["all"]["peer"]["wall"])})
