"""Anomaly score evaluation: AnomalyScoreEvaluator.score against what a user would run with
scikit-learn for the same answers, and the conformal threshold against its quadratic route.

Main row: 50,000 rows x 10 continuous score columns with 0/1 labels.  The evaluator pairs
each column with the labels (pandas), sweeps its threshold candidates and calls
scikit-learn's roc_auc_score and average_precision_score; the peer runs, per column,
roc_curve (the threshold sweep a user would do) and the same two area metrics.  The
literal route is the per-candidate numpy loop of the definition (index sets and their
intersections at every candidate), timed on one column.

Second row: get_ad_threshold on 100,000 distinct scores, and on 5,000 scores next to the
quadratic route of the definition (one conformal quantile per distinct score, every score
compared with every quantile).

Third table, the detectors that wrap a scikit-learn model, on Gaussian rows (20,000 x 10 for the
forest, 5,000 x 10 for the neighbour model), each against the same scikit-learn calls (same
arguments, same answers, checked):
- TSIsolationForest(random_state=42, n_extra_estimators=200).fit(X).decision_function(X)
  against IsolationForest(n_estimators=200, random_state=42).fit(X) plus decision_function (the
  wrapper builds the same forest on one thread and scores by the path lengths through its trees on
  the package's threads, the forest's values bit for bit);
- LOFNearestNeighborAnomalyModel().fit(X) (the model's fit, then the training rows scored in
  novelty mode, their mean and spread kept) against LocalOutlierFactor(n_neighbors=10,
  novelty=True).fit(X) plus decision_function(X);
- LOFNearestNeighborAnomalyModel(10).fit(X).anomaly_score(Y) on 10,000 + 10,000 rows x 10 against
  the same answers from scikit-learn (fit, the training rows' decision_function for their mean and
  spread, then decision_function(Y)) and, as a second row, fit plus decision_function(Y) alone.
  The wrapper's fit searches the training rows' neighbours, and scores them and new rows, with its
  brute-force novelty kernel on the package's threads, equal to the model's tree bit for bit
  (checked); the model's own tree searches run on one thread.
The peers run n_jobs 1 in the one-core child; in the all-core child each at its faster n_jobs of
1 and -1 (every CPU), timed once each after a warm-up and named in the table: a tree searched
from several threads at once, or a forest of small trees built on several threads, takes longer
than on one thread, which says nothing about the work.
"""
import numpy as np

import _harness as H
from _peer_jobs import faster_n_jobs, setting_text

ROWS, COLS = 50_000, 10
WRAP_ROWS, LOF_ROWS, WRAP_COLS = 20_000, 5_000, 10
LOF_FIT, LOF_NEW = 10_000, 10_000


def data():
    rng = np.random.default_rng(42)
    labels = (rng.random(ROWS) < 0.05).astype(float)
    scores = rng.normal(size=(ROWS, COLS)) + labels[:, None] * np.linspace(0.2, 3.0, COLS)
    return scores, labels


def literal_sweep(scores, labels):
    lo, hi = np.min(scores), np.max(scores)
    minth, maxth = lo - 0.001 * np.abs(hi - lo), hi + 0.001 * np.abs(hi - lo)
    u = np.unique(scores)
    thresholds = (np.concatenate([[minth], u, [maxth]]) if len(u) < 1000
                  else np.arange(minth, maxth, (maxth - minth) / 1000))
    lab = labels.astype(int)
    true_pos, true_neg = np.where(lab == 1)[0], np.where(lab == 0)[0]
    out = np.zeros((len(thresholds), 3))
    for i, t in enumerate(thresholds):
        pred_pos, pred_neg = np.where(scores >= t)[0], np.where(scores < t)[0]
        hit = len(np.intersect1d(pred_pos, true_pos))
        out[i] = (len(np.intersect1d(pred_neg, true_neg)) / len(true_neg), hit / len(true_pos),
                  hit / len(pred_pos) if len(pred_pos) else 0.0)
    return out


def quadratic_threshold(train_score, prob=0.99):
    m = len(np.unique(train_score))
    levels = np.linspace(0, 1, m)
    n = len(train_score)
    q = np.array([np.quantile(train_score, min(np.ceil((n + 1) * ((100 * (1 - a)) / 100)) / n, 1), method="higher")
                  for a in levels])
    exceeded = train_score[:, None] > q[None, :]
    exceeded[:, -1] = True
    p = 1 - np.where(exceeded, levels[None, :], np.inf).min(axis=1)
    return np.min(train_score[p >= prob]) if np.any(p > prob) else np.max(train_score)


def measure(mode, args):
    from sklearn.metrics import average_precision_score, roc_auc_score, roc_curve

    from zentra_ts_libs.deps.drell.anomaly_detection.conformal_score_calibration import get_ad_threshold
    from zentra_ts_libs.deps.drell.anomaly_detection.labeled_score_evaluation import AnomalyScoreEvaluator

    scores, labels = data()
    ints = labels.astype(int)

    def ours():
        return AnomalyScoreEvaluator().score(scores, labels)

    def peer():
        for c in range(COLS):
            roc_curve(ints, scores[:, c])
            roc_auc_score(ints, scores[:, c])
            average_precision_score(ints, scores[:, c])

    def areas():
        for c in range(COLS):
            roc_auc_score(ints, scores[:, c])
            average_precision_score(ints, scores[:, c])

    t = H.median_times({"ours": ours, "peer": peer, "areas": areas}, 5)
    out = {"score": t["ours"], "peer": t["peer"], "areas": t["areas"],
           "sweep_per_column": max(t["ours"] - t["areas"], 1e-9) / COLS}
    if mode == "one":
        out["literal_per_column"], _ = H.median_time(lambda: literal_sweep(scores[:, 0], labels), 1, warmup=False)
        rng = np.random.default_rng(1)
        big = rng.permutation(100_000).astype(float) + rng.random(100_000) * 0.5
        small = rng.normal(size=5_000)
        assert get_ad_threshold(small) == quadratic_threshold(small)
        out["threshold_100k"], _ = H.median_time(lambda: get_ad_threshold(big), 5)
        out["threshold_5k"], _ = H.median_time(lambda: get_ad_threshold(small), 5)
        out["quadratic_5k"], _ = H.median_time(lambda: quadratic_threshold(small), 1, warmup=False)
    out.update(wrappers(mode))
    print(f"  {mode}: score {H.fmt_time(out['score'])}, scikit-learn {H.fmt_time(out['peer'])}", flush=True)
    return out


def wrappers(mode):
    from sklearn.ensemble import IsolationForest
    from sklearn.neighbors import LocalOutlierFactor

    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_detector import (
        LOFNearestNeighborAnomalyModel)
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.timeseries_isolation_forest import TSIsolationForest

    X = np.random.default_rng(5).normal(size=(WRAP_ROWS, WRAP_COLS))
    Z = X[:LOF_ROWS]
    rng = np.random.default_rng(6)
    F, N = rng.normal(size=(LOF_FIT, WRAP_COLS)), rng.normal(size=(LOF_NEW, WRAP_COLS))

    def forest():
        return TSIsolationForest(random_state=42, n_extra_estimators=200).fit(X).decision_function(X)

    def lof():
        m = LOFNearestNeighborAnomalyModel().fit(Z)
        return m.train_mean

    def lof_new():
        m = LOFNearestNeighborAnomalyModel(10).fit(F)
        return m.train_mean, m.train_std, m.anomaly_score(N)

    # the peers, at n_jobs `jobs`
    def forest_peer(jobs):
        return IsolationForest(n_estimators=200, random_state=42, n_jobs=jobs).fit(X).decision_function(X)

    def lof_peer(jobs):
        return float(np.mean(-LocalOutlierFactor(n_neighbors=10, novelty=True, n_jobs=jobs).fit(Z).decision_function(Z)))

    def lof_new_peer(jobs):  # the same answers: the training rows' scores, then the new rows'
        peer = LocalOutlierFactor(n_neighbors=10, novelty=True, n_jobs=jobs).fit(F)
        train = -peer.decision_function(F)
        return np.mean(train), np.std(train), -peer.decision_function(N)

    def lof_new_alone(jobs):  # without the training rows' scores
        return -LocalOutlierFactor(n_neighbors=10, novelty=True, n_jobs=jobs).fit(F).decision_function(N)

    peers = {"tsif_peer": forest_peer, "lof_peer": lof_peer, "lofnew_peer": lof_new_peer,
             "lofnew_alone": lof_new_alone}
    jobs, tried = {}, {}
    for name, fn in peers.items():
        jobs[name], tried[name] = faster_n_jobs(fn, mode)

    np.testing.assert_array_equal(forest(), forest_peer(jobs["tsif_peer"]))
    assert lof() == lof_peer(jobs["lof_peer"])
    ours, same = lof_new(), lof_new_peer(jobs["lofnew_peer"])
    assert ours[:2] == same[:2]
    np.testing.assert_array_equal(ours[2], same[2])
    np.testing.assert_array_equal(ours[2], lof_new_alone(jobs["lofnew_alone"]))
    fns = {"tsif": forest, "lof": lof, "lofnew": lof_new}
    fns.update({name: (lambda fn=fn, j=jobs[name]: fn(j)) for name, fn in peers.items()})
    order = ("tsif", "tsif_peer", "lof", "lof_peer", "lofnew", "lofnew_peer", "lofnew_alone")
    t = H.median_times({name: fns[name] for name in order}, 3)
    out = {"wrap_" + k: v for k, v in t.items()}
    out["wrap_jobs"], out["wrap_jobs_tried"] = jobs, tried
    return out


def report(figures, args):
    one, every = figures["one"], figures["all"]
    dropped = H.still_slower(figures)
    lines = [
        "# Anomaly score evaluation against scikit-learn",
        "",
        f"`AnomalyScoreEvaluator().score(scores, labels)` on {ROWS:,} rows x {COLS} continuous score columns with "
        "0/1 labels (5 % anomalies): per column the pandas pairing, the threshold sweep (at most 1,001 candidates, "
        "one sort and cumulative label counts) and scikit-learn's `roc_auc_score` and `average_precision_score`. "
        "scikit-learn: per column `roc_curve` (the threshold sweep a user would run) and the same two area "
        "metrics. The sweep figure is `score` minus the two area metrics alone, per column; the literal loop is "
        "the definition's per-candidate numpy route (index sets and intersections at every candidate) on one "
        "column, run once. Times: medians of 5 interleaved rounds after a warm-up.",
        "",
        H.setup_lines(figures),
        "",
        "| Case | ours (one core) | scikit-learn (one core) | ratio | ours (all cores) | scikit-learn (all cores) | ratio |",
        "|---|---|---|---|---|---|---|",
        f"| score, {ROWS:,} x {COLS} | {H.fmt_time(one['score'])} | {H.fmt_time(one['peer'])} "
        f"| {H.fmt_ratio(one['score'], one['peer'])} | {H.fmt_time(every['score'])} | {H.fmt_time(every['peer'])} "
        f"| {H.DROPPED if 'peer' in dropped else H.fmt_ratio(every['score'], every['peer'])} |",
        "",
        "| Sweep of one column | time (one core) | literal loop | speed-up |",
        "|---|---|---|---|",
        f"| {ROWS:,} rows, 1,000 candidates | {H.fmt_time(one['sweep_per_column'])} "
        f"| {H.fmt_time(one['literal_per_column'])} | {H.fmt_ratio(one['literal_per_column'], one['sweep_per_column'])} |",
        "",
        "| get_ad_threshold | ours (one core) | quadratic route | speed-up |",
        "|---|---|---|---|",
        f"| 100,000 distinct scores | {H.fmt_time(one['threshold_100k'])} | not run | - |",
        f"| 5,000 scores | {H.fmt_time(one['threshold_5k'])} | {H.fmt_time(one['quadratic_5k'])} "
        f"| {H.fmt_ratio(one['quadratic_5k'], one['threshold_5k'])} |",
    ]
    kept = every.get("wrap_jobs", {})
    tried = every.get("wrap_jobs_tried", {})
    lines += [
        "",
        f"Detectors wrapping a scikit-learn model, on Gaussian rows ({WRAP_ROWS:,} x {WRAP_COLS} for the forest, "
        f"{LOF_ROWS:,} x {WRAP_COLS} for the neighbour model), against the same "
        "scikit-learn calls (the same answers, checked before timing); the ratios are speed-ups (above 1: ours is "
        "faster). `TSIsolationForest` builds its "
        "`IsolationForest(n_estimators=200, random_state=42)` on one thread (its trees of at most 256 rows take "
        "longer on several: the builds hold the interpreter's lock most of the time) and scores the rows by their "
        "path lengths through the fitted trees on the package's threads, bit for bit the forest's "
        "`decision_function` (checked); the peer is the same forest's fit and `decision_function`. "
        "`LOFNearestNeighborAnomalyModel().fit` fits its novelty-mode `LocalOutlierFactor(n_neighbors=10)` and "
        "scores the training rows; the peer makes the same two calls. The peer searches its k-d tree; the wrapper "
        "searches plain float64 rows with a brute-force kernel over the model's rows on the package's threads "
        "(the squared differences added in the tree's order, no fused rounding, the means in numpy's order), bit "
        "for bit the tree's neighbours and the model's values (checked; rows whose neighbours tie are left to the "
        "tree): the fit's search of the training rows' neighbours, which the model's fit then takes, the training "
        "rows' scores straight from those neighbours, and the new rows' scores, where the kernel is the faster of "
        "the two (timed on the first rows searched; in 10 dimensions the kernel is); the model's own tree "
        "searches run on one thread. "
        f"`fit + anomaly_score`: {LOF_FIT:,} training rows and {LOF_NEW:,} new rows x "
        f"{WRAP_COLS}; the headline peer gives the same answers (fit, the training rows' decision_function "
        "for their mean and spread, the new rows' decision_function); the second row leaves the training "
        "rows' scores out (fit and the new rows alone), less work than the wrapper's fit does. "
        "Peers' threads: n_jobs 1 on one core; on all cores each peer at the faster of n_jobs 1 and -1 (every "
        "CPU), timed once each after a warm-up and named in the last column (a k-d tree searched from several "
        "threads at once slows every thread down, the tree counting its distance evaluations in itself; the "
        "forest's small trees build mostly under the interpreter's lock). "
        "Wall times: medians of 3 interleaved rounds after a warm-up.",
        "",
        "| Wrapper | ours (one core) | scikit-learn (one core) | **scikit-learn / ours, one core** | ours (all cores) "
        "| scikit-learn (all cores) | **scikit-learn / ours, all cores** | peer on all cores (tried) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for label, key, peer in (("TSIsolationForest fit + decision_function", "tsif", "tsif_peer"),
                             ("LOFNearestNeighborAnomalyModel fit", "lof", "lof_peer"),
                             (f"LOFNearestNeighborAnomalyModel(10) fit + anomaly_score, {LOF_FIT:,} + {LOF_NEW:,} "
                              "rows (peer: the same answers)", "lofnew", "lofnew_peer"),
                             ("the same, peer without the training rows' scores", "lofnew", "lofnew_alone")):
        a, b = one["wrap_" + key], one["wrap_" + peer]
        c, d = every["wrap_" + key], every["wrap_" + peer]
        setting = setting_text(kept[peer], tried.get(peer, {}), H.fmt_time) if peer in kept else "-"
        all_ratio = H.DROPPED if "wrap_" + peer in dropped else H.fmt_ratio(d, c)
        lines.append(f"| {label} | {H.fmt_time(a)} | {H.fmt_time(b)} | **{H.fmt_ratio(b, a)}** | {H.fmt_time(c)} "
                     f"| {H.fmt_time(d)} | **{all_ratio}** | {setting} |")
    return "anomaly_scores_vs_sklearn.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report,
          peer_check=("peer", "areas", "wrap_tsif_peer", "wrap_lof_peer", "wrap_lofnew_peer", "wrap_lofnew_alone"))
