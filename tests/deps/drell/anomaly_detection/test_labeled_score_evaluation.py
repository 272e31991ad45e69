"""AnomalyScoreEvaluator: the threshold search against a literal candidate-by-candidate
reference, the pairing and skip rules, single-class areas and the reductions."""
import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import average_precision_score, roc_auc_score

from zentra_ts_libs.deps.drell.anomaly_detection.labeled_score_evaluation import AnomalyScoreEvaluator


# ------------------------------------------------------------------ a literal reference of one column

def literal_accuracy(scores, labels, t):
    pred_pos = set(np.where(scores >= t)[0])
    pred_neg = set(np.where(scores < t)[0])
    lab = labels.astype(int)
    true_pos = set(np.where(lab == 1)[0])
    true_neg = set(np.where(lab == 0)[0])
    acc_anom = len(pred_pos & true_pos) / len(true_pos) if true_pos else 1.0
    acc_norm = len(pred_neg & true_neg) / len(true_neg) if true_neg else 1.0
    if not true_pos:
        overall = 1.0
    elif not pred_pos:
        overall = 0.0
    else:
        overall = len(pred_pos & true_pos) / len(pred_pos)
    return acc_norm, acc_anom, overall


def literal_column(scores, labels):
    lo, hi = np.min(scores), np.max(scores)
    minth = lo - 0.001 * np.abs(hi - lo)
    maxth = hi + 0.001 * np.abs(hi - lo)
    u = np.unique(scores)
    if len(u) < 1000:
        thresholds = np.concatenate([[minth], u, [maxth]])
    else:
        thresholds = np.arange(minth, maxth, (maxth - minth) / 1000)
    acc = np.array([literal_accuracy(scores, labels, t) for t in thresholds])
    with np.errstate(invalid="ignore"):
        f = 2 * acc[:, 0] * acc[:, 1] / (acc[:, 1] + acc[:, 0])
    out = [0.0, 0.0, 0.0, 0.0]
    if not np.all(np.isnan(f)):
        i = np.where(f == np.nanmax(f))[0][0]
        out[0:2] = f[i], thresholds[i]
    j = np.where(acc[:, 2] == np.nanmax(acc[:, 2]))[0][0]
    out[2:4] = acc[j, 2], thresholds[j]
    return out, thresholds


@pytest.mark.parametrize("case", ["continuous", "ties", "few_values", "grid", "mislabelled"])
def test_sweep_equals_the_literal_definition(case):
    rng = np.random.default_rng(3)
    n = {"grid": 3000}.get(case, 400)
    labels = (rng.random(n) < 0.15).astype(float)
    scores = rng.normal(size=n) + 1.5 * labels
    if case == "ties":
        scores = np.round(scores, 1)
    if case == "few_values":
        scores = rng.integers(0, 4, size=n).astype(float)
    if case == "mislabelled":
        labels = labels * 1.7 - 0.4  # truncation: 1.3 -> 1, -0.4 -> 0
    ev = AnomalyScoreEvaluator()
    ev.score(scores, labels)
    (f, ft, a, at), _ = literal_column(scores, labels)
    # bit for bit
    assert ev.best_f_measures[0] == f and ev.best_thresholds[0] == ft
    assert ev.best_anomaly_acc[0] == a and ev.best_thresholds_anomaly_acc[0] == at
    assert ev.auc_roc[0] == roc_auc_score(labels.astype(int), scores)
    assert ev.auc_pr[0] == average_precision_score(labels.astype(int), scores)


def test_candidates_switch_to_the_grid_at_1000_distinct_values():
    ev = AnomalyScoreEvaluator()
    seen = []

    class Spy(AnomalyScoreEvaluator):
        def compute_accuracy_for_threshold(self, scores, labels, t):
            seen.append(t)
            return super().compute_accuracy_for_threshold(scores, labels, t)

    labels = np.zeros(1000)
    labels[::7] = 1
    for distinct, count in [(999, 1001), (1000, 1000)]:
        seen.clear()
        scores = np.arange(1000.0) % distinct
        Spy().score(scores, labels)
        _, thresholds = literal_column(scores, labels)
        assert len(seen) == count == len(thresholds)
        np.testing.assert_array_equal(seen, thresholds)
    assert ev.score(None, labels) == 0


def test_ties_report_the_lowest_threshold_and_constant_scores():
    # f-measure 1.0 is reached at both 2.0 and 3.0 (no score between them): the lowest wins
    ev = AnomalyScoreEvaluator()
    ev.score(np.array([0.0, 1.0, 3.0, 4.0]), np.array([0, 0, 1, 1]))
    assert ev.best_f_measures[0] == 1.0 and ev.best_thresholds[0] == 3.0
    ev.score(np.array([0.0, 1.0, 3.0, 4.0]), np.array([0, 1, 0, 1]))
    ev.score(np.full(4, 2.5), np.array([0, 1, 0, 1]))
    assert ev.best_f_measures[0] == 0.0 and ev.best_thresholds[0] == 2.5


def test_pairing_skip_rule_and_single_class_areas():
    rng = np.random.default_rng(0)
    labels = np.array([0, 1] * 5, dtype=float)
    good = rng.normal(size=10) + labels
    five_bad = good.copy()
    five_bad[:4] = [np.nan, np.inf, -np.inf, np.nan]
    lab = labels.copy()
    lab[4] = np.nan  # an invalid label drops the row too: 5 of 10 valid, evaluated (share == 0.5)
    six_bad = five_bad.copy()
    six_bad[5] = np.nan
    ev = AnomalyScoreEvaluator()
    result = ev.score(np.column_stack([five_bad, six_bad]), np.column_stack([lab, lab]))
    assert ev.best_f_measures[0] > 0 and ev.auc_roc[0] > 0
    for name in ("best_f_measures", "best_thresholds", "best_anomaly_acc", "best_thresholds_anomaly_acc",
                 "auc_roc", "auc_pr"):
        assert getattr(ev, name)[1] == 0.0, name
    assert result == ev.best_f_measures[0] / 2  # the skipped column counts as 0 in the mean
    # one class only: the undefined ROC area is recorded as 1 (scikit-learn's average precision
    # warns instead of failing and gives its own value), precision 1.0
    with pytest.warns(UserWarning):
        ev.score(good, np.zeros(10))
    assert ev.auc_roc[0] == 1 and ev.auc_pr[0] == 0 and ev.best_anomaly_acc[0] == 1.0
    # a frame's own index pairs with the labels' positions: unmatched rows drop out, and fewer than
    # half the rows remain, so the column is skipped
    frame = pd.DataFrame({"s": good}, index=np.arange(10) + 6)
    assert ev.score(frame, labels) == 0.0


def test_one_column_forms_agree_and_labels_coded_minus_one_are_neither_class():
    rng = np.random.default_rng(1)
    scores = rng.normal(size=50)
    labels = (scores > 1).astype(float)
    a, b, c = AnomalyScoreEvaluator(), AnomalyScoreEvaluator(), AnomalyScoreEvaluator()
    assert a.score(scores, labels) == b.score(scores.reshape(-1, 1), labels) == c.score(pd.Series(scores), labels)
    assert a.compute_accuracy_for_threshold(scores, labels * 2 - 1, 0.5)[0] == 1.0  # -1 is not normal


@pytest.mark.parametrize("method,metric,k,expected", [
    ("average", "roc_auc", 5, "mean_auc"),
    ("average", "pr_auc", 5, "mean_pr"),
    ("topk", "anomaly_f1", 1, "best_f"),
    ("topk", "anomaly_acc", 9, "mean_acc"),
    ("average", "accuracy", 5, 0),
    ("median", "anomaly_f1", 5, 0),
])
def test_reductions(method, metric, k, expected):
    rng = np.random.default_rng(2)
    labels = (rng.random(80) < 0.2).astype(float)
    scores = np.column_stack([rng.normal(size=80) + w * labels for w in (0.0, 1.0, 3.0)])
    ev = AnomalyScoreEvaluator(method, metric, k, 0.5)
    got = ev.score(scores, labels)
    want = {"mean_auc": np.mean(ev.auc_roc), "mean_pr": np.mean(ev.auc_pr), "best_f": np.max(ev.best_f_measures),
            "mean_acc": np.mean(ev.best_anomaly_acc)}.get(expected, expected)
    assert got == pytest.approx(want) and ev.ret_score is got


def test_errors_and_threshold_lookup():
    ev = AnomalyScoreEvaluator("topk", "anomaly_f1", 0)
    with pytest.raises(Exception, match=r"^scoring_topk_param is not > 1$"):
        ev.score(np.arange(4.0), np.array([0, 0, 1, 1]))
    assert ev.best_f_measures is not None and ev.ret_score is None  # the arrays were stored first
    for metric, text in [("roc_auc", "Not Applicable for roc_auc."), ("pr_auc", "Not Applicable for pr_auc."),
                         ("f2", "Unknown scoring metric.")]:
        with pytest.raises(Exception, match=f"^{text}$"):
            AnomalyScoreEvaluator(scoring_metric=metric).get_best_thresholds()
    ev = AnomalyScoreEvaluator(scoring_metric="anomaly_acc")
    ev.score(np.array([0.0, 1.0, 2.0, 3.0]), np.array([0, 1, 0, 1]))
    assert ev.get_best_thresholds() is ev.best_thresholds_anomaly_acc
    with pytest.raises(ZeroDivisionError):
        ev.score(np.zeros((0, 2)), np.zeros(0))


def test_an_override_is_asked_and_its_index_and_type_errors_skip_a_candidate():
    class Flaky(AnomalyScoreEvaluator):
        calls = 0

        def compute_accuracy_for_threshold(self, scores, labels, t):
            Flaky.calls += 1
            if Flaky.calls % 2:
                raise IndexError("skipped")
            return (0.5, 0.5, 0.25)

    ev = Flaky()
    ev.score(np.arange(5.0), np.array([0, 0, 1, 0, 1]))
    assert ev.best_f_measures[0] == 0.5 and ev.best_anomaly_acc[0] == 0.25

    class Short(AnomalyScoreEvaluator):
        def compute_accuracy_for_threshold(self, scores, labels, t):
            return (0.5, 0.5)

    with pytest.raises(ValueError, match="not enough values to unpack"):
        Short().score(np.arange(5.0), np.array([0, 0, 1, 0, 1]))


def test_get_average_return_score():
    ev = AnomalyScoreEvaluator()
    a = np.array([0.3, np.nan, 0.9, 0.1])
    assert ev.get_average_return_score(a, 2) == 0.9  # NaN sorts last and is among the top two
    assert ev.get_average_return_score(a, 4) == pytest.approx(np.nanmean(a))
    assert np.isnan(a[1])  # the argument is not reordered
