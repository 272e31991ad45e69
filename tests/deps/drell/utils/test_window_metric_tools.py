"""Window-tolerant label scores: the worked cases and a transcription of the set rules on random labels."""
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.utils import window_metric_tools as wm

NAN = math.nan


def test_module_form():
    assert wm.__doc__ == " A utility file ; scoring utility "
    names = ["get_window_accuracy", "get_window_precision", "get_window_recall", "get_window_f1_score",
             "get_missed_failures", "get_change_point_weight", "anomaly_score"]
    assert sorted(k for k, v in vars(wm).items() if callable(v) and not k.startswith("_")) == sorted(names)
    assert pickle.loads(pickle.dumps(wm.anomaly_score)) is wm.anomaly_score


def same(a, b):
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return (math.isnan(a) and math.isnan(b)) if isinstance(a, float) and math.isnan(a) else a == pytest.approx(b)


CASES = [
    # predicted, ground truth, window: accuracy, precision, recall, f1, missed, weights, score
    ([0, 1, 0, 0, 1, 1, 0, 0, 0, 0], [0, 0, 1, 0, 0, 1, 0, 0, 0, 1], 2,
     0.6, 1.0, 0.6666666666666666, 0.8, [9], [0.4621171572600098, 0.4621171572600098, NAN], 0.8242343145200196),
    ([0, 0, 0, 1], [0, 1, 0, 0], 2, 0.0, 0.0, 0.0, 0, [], [-0.7615941559557649], -0.7615941559557649),
    ([1, 0, 0, 0, 0], [0, 0, 0, 1, 0], 3, 1.0, 1.0, 1.0, 1.0, [], [0.9051482536448667], 0.9051482536448667),
    ([0, 1, 0, 0], [0, 1, 0, 0], 0, 1.0, 1.0, 1.0, 1.0, [], [0.0], 0.0),
    ([0, 0, 0, 0, 1, 1, 0, 1, 0, 0], [0, 0, 0, 0, 0, 1, 0, 1, 0, 0], 3,
     0.5, 1.0, 1.0, 1.0, [], [0.4621171572600098, NAN, NAN], 0.4621171572600098),
    ([0, 0, 0, 0], [0, 1, 0, 1], 1, 0.0, NAN, 0.0, 0, [1, 3], [], -0.2),
    ([0, 1, 0, 1], [0, 0, 0, 0], 1, 0.0, 0.0, NAN, 0, [], [NAN, NAN], 0.0),
    ([0, 0, 0], [0, 0, 0], 1, NAN, NAN, NAN, NAN, [], [], 0.0),
    ([0, 1, 0, 1], [0, 1, 0, 1], -1, NAN, 0.0, 0.0, 0, [1, 3], [NAN, NAN], -0.2),
    ([1, -1, 1, 1], [-1, 1, -1, -1], 0, 0.0, 0.0, 0.0, 0, [1], [NAN, NAN, NAN], -0.1),  # only 1 is an anomaly
]


@pytest.mark.parametrize("case", CASES, ids=[f"case{i}" for i in range(len(CASES))])
def test_worked_cases(case):
    p, g, w, acc, prec, rec, f1, missed, weights, score = case
    assert same(wm.get_window_accuracy(p, g, w), acc)
    assert same(wm.get_window_precision(p, g, w), prec)
    assert same(wm.get_window_recall(p, g, w), rec)
    got_f1 = wm.get_window_f1_score(p, g, w)
    assert same(got_f1, f1) and type(got_f1) is type(f1)
    assert sorted(wm.get_missed_failures(p, g, w)) == missed
    assert same(wm.get_change_point_weight(p, g, w), weights)
    assert same(wm.anomaly_score(p, g, w), score)


def test_label_kinds_lengths_and_importance():
    p = np.array([0.0, 1.0, 0.0, np.nan, 0.0])
    g = (False, True, False, False, False, False, True)  # longer than predicted
    assert wm.get_window_precision(p, g, 1) == 1.0
    assert wm.get_window_recall(p, g, 1) == 0.5  # 6 lies beyond the forward windows of predicted
    assert wm.get_missed_failures([0, 0, 0, 0, 1], [0, 0, 0, 0, 0, 1], 1) == []
    shuffled = pd.Series([0, 1, 0, 0], index=[3, 2, 1, 0])  # read by position, not by label
    assert wm.get_change_point_weight(shuffled, [0, 0, 1, 0], 1) == [0.4621171572600098]
    assert wm.anomaly_score([0, 0], [1, 1], 0, false_negative_importance=0.0) == 0.0
    assert wm.anomaly_score([0, 0], [1, 1], 0, false_negative_importance=2) == -4.0


def test_large_window_weights_reach_minus_one():
    p = [0] * 800 + [1]
    g = [1] + [0] * 800
    assert wm.get_change_point_weight(p, g, 800) == [-1.0]
    assert math.isnan(wm.get_change_point_weight(p, g, 700)[0])  # the event lies out of reach
    assert wm.anomaly_score(p, g, 800) == -1.0
    late = [0] * 709 + [1]
    assert wm.get_change_point_weight(late, g, 709) == [2.0 * (1.0 / (1.0 + math.exp(709))) - 1.0]


@pytest.mark.parametrize("window", [2.0, "2", None, np.arange(3), np.array([1.5])])
@pytest.mark.parametrize("score", [wm.get_window_recall, wm.get_change_point_weight, wm.anomaly_score])
def test_window_must_be_an_integer(score, window):
    with pytest.raises(TypeError, match="window must be an integer"):
        score([0, 1], [1, 0], window)
    with pytest.raises(OverflowError):
        score([0, 1], [1, 0], 2 ** 64)


LIMIT_LABELS = [
    ([0, 0, 1, 0, 0, 1, 0, 0, 0, 1], [0, 1, 0, 0, 0, 1, 0, 0, 1, 0]),
    ([1, 0, 0, 1], [0, 1, 0, 0, 1, 0, 1]),  # true anomalies beyond the end of predicted
    ([0, 0, 0], [1, 0, 1]),
]
SCORES = ["get_window_accuracy", "get_window_precision", "get_window_recall", "get_window_f1_score",
          "get_missed_failures", "get_change_point_weight", "anomaly_score"]
# window as a function of the longer length n, and the in-range window that it scores as
WIDEST, EMPTY = (lambda n: n - 1), (lambda n: -1)
LIMIT_WINDOWS = [
    ("2**62", lambda n: 2 ** 62, WIDEST), ("2**63-1", lambda n: 2 ** 63 - 1, WIDEST),
    ("n", lambda n: n, WIDEST), ("n+1", lambda n: n + 1, WIDEST),
    ("-2**62", lambda n: -2 ** 62, EMPTY), ("-2**63", lambda n: -2 ** 63, EMPTY),
    ("-n", lambda n: -n, EMPTY), ("-(n+1)", lambda n: -(n + 1), EMPTY),
]


@pytest.mark.parametrize("score", SCORES)
@pytest.mark.parametrize("name, window, equivalent", LIMIT_WINDOWS, ids=[w[0] for w in LIMIT_WINDOWS])
def test_windows_at_the_integer_limits(score, name, window, equivalent):
    fn = getattr(wm, score)
    for p, g in LIMIT_LABELS:
        n = max(len(p), len(g))
        got, want = fn(p, g, window(n)), fn(p, g, equivalent(n))
        if score == "get_missed_failures":
            got, want = sorted(got), sorted(want)
        assert same(got, want) and type(got) is type(want), (p, g, window(n))


def reference(p, g, w):
    """The set rules of the scores, spelled out on position lists."""
    P = [i for i, v in enumerate(p) if v == 1]
    G = [i for i, v in enumerate(g) if v == 1]
    back = {j for k in G for j in range(max(k - w, 0), k + 1)}
    fwd = {j for k in P for j in range(k, min(k + w, len(p) - 1) + 1)}
    acc = len(back & fwd) / len(back | fwd) if back | fwd else NAN
    prec = sum(k in back for k in P) / len(P) if P else NAN
    rec = sum(k in fwd for k in G) / len(G) if G else NAN
    missed = [k for k in G if not any(max(k - w, 0) <= q <= min(k + w, len(g) - 1) for q in P)]
    elim = set()
    for k in G:
        inside = [q for q in P if max(k - w, 0) <= q <= k]
        if len(inside) >= 2:
            elim.update(inside[1:])
    weights = []
    for q in P:
        f = [k for k in G if q <= k <= min(q + w, len(p) - 1)]
        b = [k for k in G if max(q - w, 0) <= k <= q]
        x = f[0] - q if f else (b[0] - q if b else None)
        weights.append(NAN if q in elim or x is None else 2.0 * (1.0 / (1.0 + math.exp(-x))) - 1.0)
    return acc, prec, rec, missed, weights


@pytest.mark.parametrize("seed, n, w", [(0, 200, 3), (1, 500, 0), (2, 300, 10), (3, 80, -2)])
def test_random_labels_match_the_set_rules(seed, n, w):
    rng = np.random.default_rng(seed)
    p = (rng.random(n) < 0.08).astype(int)
    g = (rng.random(n + 7) < 0.05).astype(int)
    acc, prec, rec, missed, weights = reference(p, g, w)
    assert same(wm.get_window_accuracy(p, g, w), acc)
    assert same(wm.get_window_precision(list(p), g, w), prec)
    assert same(wm.get_window_recall(p, list(g), w), rec)
    assert wm.get_missed_failures(p, g, w) == missed
    assert same(wm.get_change_point_weight(p, g, w), weights)
    assert wm.anomaly_score(p, g, w) == pytest.approx(np.nansum(weights) - 0.1 * len(missed))
