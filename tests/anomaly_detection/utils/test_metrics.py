import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import auc, f1_score, precision_recall_curve, roc_curve

from zentra_ts_libs.anomaly_detection.utils import metrics as am
from zentra_ts_libs.deps.drell.anomaly_detection import metrics as dm

Y = np.array([1, 1, -1, -1, -1, -1, -1, 1, 1, -1, 1, 1])
SCORE = np.array([0.1, 0.2, 0.9, 0.8, 0.3, 0.7, 0.6, 0.4, 0.0, 0.95, 0.5, 0.05])


@pytest.mark.parametrize("K, flags, expected", [
    # segment [2, 7) has 5 points, [9, 10) one point
    (0.2, [2], [2, 3, 4, 5, 6]),
    (0.5, [2], [2]),
    (0.2, [2, 9], [2, 3, 4, 5, 6, 9]),
    (0.2, [0], [0]),
])
def test_point_adjusted_metric(K, flags, expected):
    pred = np.ones(len(Y), dtype=int)
    pred[flags] = -1
    seen = []

    def metric(y_true, y_pred, **kw):
        seen.append((y_pred.copy(), kw))
        return 0.5

    f = am.get_pa_metric(metric, K=K)
    assert f(Y, pred, pos_label=-1) == 0.5
    adjusted, kw = seen[0]
    assert kw == {"pos_label": -1}
    assert sorted(np.flatnonzero(adjusted == -1)) == expected
    assert (pred == -1).sum() == len(flags)  # the caller's predictions are not changed


def test_point_adjusted_f1_and_pickle():
    pred = np.ones(len(Y), dtype=int)
    pred[[2, 9]] = -1
    f = am.get_pa_metric(f1_score, K=0.2)
    assert f(Y, pred, pos_label=-1) == 1.0
    g = pickle.loads(pickle.dumps(f))
    assert g(Y, pred, pos_label=-1) == 1.0
    assert f.__name__ == "f1_score_pa"
    with pytest.raises(ValueError, match="same length"):
        f(Y, pred[:3], pos_label=-1)


T = np.arange(len(Y))


@pytest.mark.parametrize("time_column, table", [
    (0, np.c_[T, Y]),
    (1, np.c_[Y, T]),
    (-1, Y),
    (-1.0, Y),
    (None, Y),
    (0, Y),  # a 1-D label vector carries no time column
])
def test_time_column_wrapper(time_column, table):
    f = am.score_with_time_column(f1_score, time_column=time_column)
    g = pickle.loads(pickle.dumps(f))
    assert f(table, Y, pos_label=-1) == 1.0
    assert g(pd.DataFrame(table), table, pos_label=-1) == 1.0
    assert f.__name__ == "f1_score_with_time_column"


def test_time_column_wrapper_passes_keywords():
    seen = []
    f = am.score_with_time_column(lambda a, b, **kw: seen.append((a, b, kw)) or 0.0, time_column=0)
    f(np.c_[T, Y], SCORE, pos_label=-1)
    a, b, kw = seen[0]
    np.testing.assert_array_equal(a, Y)
    assert b is SCORE and kw == {"pos_label": -1}


def test_curve_areas_use_pos_label():
    p, r, _ = precision_recall_curve(Y, SCORE, pos_label=-1)
    assert am.pr_auc_score(Y, SCORE, pos_label=-1) == pytest.approx(auc(r, p))
    fpr, tpr, _ = roc_curve(Y, SCORE, pos_label=-1)
    assert am.roc_auc_score(Y, SCORE, pos_label=-1) == pytest.approx(auc(fpr, tpr))
    perfect = (Y == -1).astype(float)
    assert am.roc_auc_score(Y, perfect, pos_label=-1) == 1.0
    assert am.pr_auc_score(Y, perfect, pos_label=-1) == 1.0
    assert am.roc_auc_score(Y, -perfect, pos_label=1) == 1.0


@pytest.mark.parametrize("fn", [dm.accuracy_score_with_time_column, dm.balanced_accuracy_score_with_time_column])
def test_accuracy_with_time_column(fn):
    y = np.array([1, 1, -1, -1])
    pred = np.array([1, -1, -1, 1])
    table = np.c_[np.arange(4), y]
    assert fn(y, pred) == 0.5
    assert fn(table, pred, time_column=0) == 0.5
    assert fn(pd.DataFrame(table), np.c_[np.arange(4), y], time_column=0) == 1.0
    assert fn(y, pred, time_column=-1.0) == 0.5
    with pytest.raises(ValueError):
        fn(table, pred, time_column=-1)  # -1: no time column, the table stays two columns wide
    with pytest.raises(TypeError):
        fn(table, pred, time_column="t")
