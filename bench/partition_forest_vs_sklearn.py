"""Random partition forest: `RandomPartitionForest(n_estimators=100)` fit plus `anomaly_score`
(trees built in C++ with their draws from Python's and numpy's process generators, rows routed
through every tree on the pool).

Case: 50,000 x 10 seeded Gaussian rows, 1 % planted outliers (each shifted by 3 in three random
columns); both generators seeded before each forest.  Rows:

- the same algorithm: the forest's rules written with numpy (recursive construction with
  random.choices and numpy.random.uniform, routing by full-length boolean masks, the leaf
  similarity over the masked rows), seeded alike, so both sides grow the same trees and give
  the same scores (the largest difference is reported); run once per mode.
- a different algorithm of the same size: scikit-learn's `IsolationForest(n_estimators=100,
  max_samples=256)` fit plus `score_samples` (uniform split columns, path lengths) on the same
  table.

ROC AUC on the planted labels beside the times: ours by the visit-frequency score in its
documented sense for a table far larger than max_samples_ (outliers score lowest, so
-anomaly_score ranks them), scikit-learn's by -score_samples.
"""
import random
import statistics
import time

import numpy as np

import _harness as H
from _peer_jobs import faster_n_jobs, setting_text

N, M, T, SAMPLES = 50_000, 10, 100, 256
SHIFTED, SHIFT = 3, 3.0


def table():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, M))
    labels = np.zeros(N)
    planted = rng.choice(N, N // 100, replace=False)
    for r in planted:
        cols = rng.choice(M, SHIFTED, replace=False)
        X[r, cols] += SHIFT * rng.choice([-1.0, 1.0], size=SHIFTED)
    labels[planted] = 1
    return X, labels


# ---------------------------------------------------------------- the rules, in numpy

def rule_entropy(hist):
    h = np.asarray(hist, dtype=float)
    if h.sum() <= 0 or np.any(h < 0):
        return 0
    q = h / h.sum()
    q = q[q > 0]
    return -np.sum(q * np.log2(q))


def rule_weights(X):
    nbins = int(X.shape[0] * 0.125) + 2
    w = []
    for j in range(X.shape[1]):
        ent = rule_entropy(np.histogram(X[:, j], bins=nbins)[0]) / np.log2(nbins)
        w.append(max(1 - ent, 0.02) if np.isfinite(ent) else 0.02)
    w = np.array(w)
    return w / (w.sum() + 1e-05)


class RuleLeaf:
    def __init__(self, X, Xp, sample_size):
        self.size = len(X)
        R = X if len(X) else Xp
        self.M = np.mean(R, axis=0)
        if len(R) > 10:
            self.Mstd = np.std(R, axis=0)
            self.Mstd[self.Mstd == 0] = 0.01
        else:
            self.Mstd = np.ones(X.shape[1])


class RuleNode:
    def __init__(self, X, w, max_depth, sample_size, current_depth):
        nd = current_depth + 1
        if len(X) > 32:
            w = rule_weights(X)
        self.splitAtt = random.choices(range(X.shape[1]), weights=w)[0]
        self.splitValue = np.random.uniform(np.min(X[:, self.splitAtt]), np.max(X[:, self.splitAtt]))
        go = X[:, self.splitAtt] <= self.splitValue
        kids = []
        for rows in (X[go], X[~go]):
            if max_depth > nd and len(rows) > 5 and np.any(rows.max(0) != rows.min(0)):
                kids.append(RuleNode(rows, w, max_depth, sample_size, nd))
            else:
                kids.append(RuleLeaf(rows, X, sample_size))
        self.left, self.right = kids


def rule_forest(X, alpha=1.0):
    """Fit on X and the visit-frequency scores of X."""
    n = len(X)
    k = min(SAMPLES, n)
    depth = int(np.ceil(np.log2(max(k, 2))))
    w = rule_weights(X)
    trees = [RuleNode(X[random.sample(range(n), k)], w, depth, k, 0) for _ in range(T)]
    LF = np.zeros((n, T))
    LD = np.zeros((n, T))

    def walk(node, t, mask):
        if isinstance(node, RuleLeaf):
            rows = X[mask]
            f = ((node.size + 1) / k) / ((len(rows) + 1) / n)
            LD[mask, t] = 2.0 ** (-alpha * np.mean(((rows - node.M) / node.Mstd) ** 2, axis=1))
            LF[mask, t] = -f
            return
        c = X[:, node.splitAtt]
        walk(node.left, t, (c <= node.splitValue) & mask)
        walk(node.right, t, (c > node.splitValue) & mask)

    for t, root in enumerate(trees):
        walk(root, t, np.ones(n, dtype=bool))
    return LF.mean(1)


# ---------------------------------------------------------------- measurement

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

    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.partition_forest_detector import (
        RandomPartitionForest)
    X, labels = table()

    def ours():
        random.seed(0)
        np.random.seed(0)
        return RandomPartitionForest(n_estimators=T).fit(X).anomaly_score(X)

    def sklearn_at(jobs):
        np.random.seed(0)
        return IsolationForest(n_estimators=T, max_samples=SAMPLES, n_jobs=jobs).fit(X).score_samples(X)

    jobs, tried = faster_n_jobs(sklearn_at, mode)

    def sklearn():
        return sklearn_at(jobs)

    def rules():
        random.seed(0)
        np.random.seed(0)
        return rule_forest(X)

    t = cpu_and_wall({"zentra": ours, "sklearn": sklearn}, 3)
    c0, w0 = time.process_time(), time.perf_counter()
    by_rules = rules()
    rules_cpu, rules_wall = time.process_time() - c0, time.perf_counter() - w0
    mine = ours()
    out = {
        "zentra": {"cpu": t["zentra"][0], "wall": t["zentra"][1], "auc": roc_auc_score(labels, -mine)},
        "sklearn": {"cpu": t["sklearn"][0], "wall": t["sklearn"][1], "auc": roc_auc_score(labels, -sklearn())},
        "rules": {"cpu": rules_cpu, "wall": rules_wall, "auc": roc_auc_score(labels, -by_rules),
                  "max_diff": float(np.max(np.abs(mine - by_rules)))},
        "sklearn_jobs": {"kept": jobs, "tried": tried},
    }
    print(f"  {mode}: " + ", ".join(f"{k} {H.fmt_time(v['cpu'])} cpu / {H.fmt_time(v['wall'])} wall, "
                                    f"AUC {v['auc']:.4f}" for k, v in out.items() if "auc" in v), flush=True)
    return out


def peer_row(peer):
    """The row name of a peer in the harness's check (its one-core CPU time against its all-core wall time)."""
    return f"{peer} (one core CPU, all cores wall)"


def report(figures, args):
    one, every = figures["one"], figures["all"]

    dropped = H.still_slower(figures)

    def row(label, peer):
        a, b, c, d = one["zentra"], one[peer], every["zentra"], every[peer]
        all_ratio = H.DROPPED if peer_row(peer) in dropped else H.fmt_ratio(d['wall'], c['wall'])
        return (f"| {label} | {H.fmt_time(a['cpu'])} | {H.fmt_time(b['cpu'])} | {H.fmt_ratio(b['cpu'], a['cpu'])} "
                f"| {H.fmt_time(c['wall'])} | {H.fmt_time(d['wall'])} | {all_ratio} "
                f"| {a['auc']:.4f} | {b['auc']:.4f} |")

    return "partition_forest_vs_sklearn.md", [
        "# Random partition forest: the same rules in numpy, and scikit-learn's isolation forest",
        "",
        f"Input: {N:,} x {M} seeded Gaussian rows, 1 % planted outliers (each shifted by {SHIFT:g} in {SHIFTED} random "
        f"columns); fit on the table plus scoring of every row of it, {T} trees of {SAMPLES} rows on every side. "
        f"Ours: `RandomPartitionForest(n_estimators={T}).fit(X).anomaly_score(X)` (the default visit-frequency "
        "score, alpha 1: the leaf similarities are computed too). Draws on the process generators, seeded "
        "before each run.",
        "",
        "- **Same algorithm**: the forest's rules written with numpy (recursive construction drawing with "
        "`random.choices` and `numpy.random.uniform`, routing by full-length boolean masks, similarities over "
        "the masked rows), seeded alike: the same trees, the same scores (largest difference "
        f"{one['rules']['max_diff']:.1e}). Run once per mode.",
        "- **Different algorithm, same size**: scikit-learn's `IsolationForest(n_estimators=100, "
        "max_samples=256)` fit plus `score_samples` (uniformly drawn split columns, path lengths; n_jobs 1 on "
        "one core; on all cores the faster of n_jobs 1 and -1, each timed once after a warm-up: "
        f"{setting_text(every['sklearn_jobs']['kept'], every['sklearn_jobs']['tried'], H.fmt_time)}, its small "
        "trees build under the interpreter's lock). No library implements the partition forest's rules (entropy-weighted "
        "columns, leaf visit ratios and similarities).",
        "",
        "One core: CPU time (`time.process_time()`) in the pinned child, the median of 3 interleaved rounds "
        "after a warm-up for ours and scikit-learn's (the machine is shared, so CPU time rather than wall "
        "time). All cores: wall time. ROC AUC on the planted labels: ours by -anomaly_score (on a table far "
        "larger than max_samples_ outliers reach leaves few scored rows reach and score lowest), the numpy "
        "rules likewise, scikit-learn by -score_samples.",
        "",
        H.setup_lines(figures),
        "",
        "| Compared | ours (one core, CPU) | peer (one core, CPU) | speed-up | ours (all cores) | peer (all cores) "
        "| speed-up | ROC AUC ours | ROC AUC peer |",
        "|---|---|---|---|---|---|---|---|---|",
        row("same algorithm: the rules in numpy", "rules"),
        row("scikit-learn IsolationForest (another split rule)", "sklearn"),
    ]


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=lambda figures: {
        peer_row(peer): (figures["one"][peer]["cpu"], figures["all"][peer]["wall"]) for peer in ("rules", "sklearn")})
