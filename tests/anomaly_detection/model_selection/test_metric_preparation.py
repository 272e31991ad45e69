import numpy as np
import pytest
import sklearn.metrics as skm

from zentra_ts_libs.anomaly_detection.model_selection import metric_preparation as mp
from zentra_ts_libs.anomaly_detection.utils import metrics as am
from zentra_ts_libs.anomaly_detection.estimators import constants
from zentra_ts_libs.deps.drell.anomaly_detection import metrics as dm

THRESHOLD = "_ThresholdScorer"
PREDICT = "_PredictScorer"

PLAIN = [
    ("f1", skm.f1_score, {"pos_label": -1}, PREDICT),
    ("f1_macro", skm.f1_score, {"pos_label": -1, "average": "macro"}, PREDICT),
    ("f1_micro", skm.f1_score, {"pos_label": -1, "average": "micro"}, PREDICT),
    ("f1_weighted", skm.f1_score, {"pos_label": -1, "average": "weighted"}, PREDICT),
    ("precision", skm.precision_score, {"pos_label": -1}, PREDICT),
    ("recall", skm.recall_score, {"pos_label": -1}, PREDICT),
    ("accuracy", skm.accuracy_score, {}, PREDICT),
    ("balanced_accuracy", skm.balanced_accuracy_score, {}, PREDICT),
    ("roc_auc", am.roc_auc_score, {"pos_label": -1}, THRESHOLD),
    ("average_precision", skm.average_precision_score, {"pos_label": -1}, THRESHOLD),
    ("pr_auc", am.pr_auc_score, {"pos_label": -1}, THRESHOLD),
]


def test_bindings():
    assert mp.roc_auc_score is am.roc_auc_score
    assert mp.average_precision_score is skm.average_precision_score
    assert mp.make_scorer is skm.make_scorer
    assert mp.accuracy_score_with_time_column is dm.accuracy_score_with_time_column
    assert mp.ANOMALY == constants.ANOMALY == -1


@pytest.mark.parametrize("time_column", [None, -1, -1.0])
@pytest.mark.parametrize("name, fn, kwargs, kind", PLAIN)
def test_plain_variant(name, fn, kwargs, kind, time_column):
    s = mp.get_scorer_(name, time_column)
    assert type(s).__name__ == kind
    assert s._score_func is fn
    assert s._kwargs == kwargs
    assert s._sign == 1


def test_default_and_fresh():
    a, b = mp.get_scorer_(), mp.get_scorer_("f1")
    assert a is not b and a._score_func is skm.f1_score and a._kwargs == {"pos_label": -1}


@pytest.mark.parametrize("name, inner, kind", [
    ("f1", skm.f1_score, PREDICT), ("precision", skm.precision_score, PREDICT),
    ("recall", skm.recall_score, PREDICT), ("roc_auc", am.roc_auc_score, THRESHOLD),
    ("average_precision", skm.average_precision_score, THRESHOLD), ("pr_auc", am.pr_auc_score, THRESHOLD),
])
def test_time_variant_wraps(name, inner, kind):
    s = mp.get_scorer_(name, 0)
    assert type(s).__name__ == kind
    assert isinstance(s._score_func, am.TimeColumnScore)
    assert s._score_func.metric is inner and s._score_func.time_column == 0
    assert s._kwargs == {"pos_label": -1}


@pytest.mark.parametrize("name, fn", [("accuracy", dm.accuracy_score_with_time_column),
                                      ("balanced_accuracy", dm.balanced_accuracy_score_with_time_column)])
def test_time_variant_accuracy_takes_keyword(name, fn):
    s = mp.get_scorer_(name, 3)
    assert s._score_func is fn and s._kwargs == {"time_column": 3}


@pytest.mark.parametrize("time_column", [None, 2])
def test_point_adjusted_calls_innermost_first(monkeypatch, time_column):
    calls = []

    def pa(metric, **kw):
        calls.append(("pa", metric, kw))
        return "pa-fn"

    def wrap(metric, **kw):
        calls.append(("wrap", metric, kw))
        return "wrapped"

    def make(fn, **kw):
        calls.append(("make", fn, kw))
        return "scorer"

    monkeypatch.setattr(mp, "get_pa_metric", pa)
    monkeypatch.setattr(mp, "score_with_time_column", wrap)
    monkeypatch.setattr(mp, "make_scorer", make)
    assert mp.get_scorer_("f1_pa", time_column) == "scorer"
    assert calls[0] == ("pa", skm.f1_score, {"K": 0.2}) and type(calls[0][2]["K"]) is float
    if time_column is None:
        assert calls[1:] == [("make", "pa-fn", {"pos_label": -1})]
    else:
        assert calls[1:] == [("wrap", "pa-fn", {"time_column": 2}), ("make", "wrapped", {"pos_label": -1})]


@pytest.mark.parametrize("scoring, time_column, text", [
    ("f1_weighted", 0, "f1_weighted"), ("f1_macro", 1, "f1_macro"), ("f1_micro", 0, "f1_micro"),
    ("F1", None, "F1"), (" f1", None, " f1"), ("roc-auc", None, "roc-auc"), ("", None, ""),
    (3, None, "3"), (1.5, 0, "1.5"), (None, None, "None"),
])
def test_unsupported(scoring, time_column, text):
    with pytest.raises(ValueError) as e:
        mp.get_scorer_(scoring, time_column)
    assert str(e.value) == "Scoring method " + text + " not supported."


def test_arguments():
    with pytest.raises(TypeError):
        mp.get_scorer_("f1", None, 1)
    with pytest.raises(TypeError):
        mp.get_scorer_(scoring="f1", other=1)


class Ranker:
    """Scores anomalies higher, as the preset bases do, and lists the anomaly label last."""
    classes_ = np.array([1, -1])

    def fit(self, X, y=None):
        return self

    def decision_function(self, X):
        return np.asarray(X, dtype=float)[:, -1]

    def predict(self, X):
        return np.where(self.decision_function(X) > 0.5, -1, 1)


@pytest.mark.parametrize("name", ["roc_auc", "average_precision", "pr_auc", "f1", "f1_pa", "precision", "recall"])
def test_scores_an_anomaly_ranker(name):
    y = np.array([1] * 8 + [-1] * 2)
    X = np.c_[np.arange(10), (y == -1).astype(float)]
    assert mp.get_scorer_(name)(Ranker(), X, y) == pytest.approx(1.0)
    # threshold scorers check the label type before the score function runs: their labels stay 1-D
    labels = y if name in ("roc_auc", "average_precision", "pr_auc") else np.c_[np.arange(10), y]
    assert mp.get_scorer_(name, 0)(Ranker(), X, labels) == pytest.approx(1.0)


def test_threshold_scorer_without_classes_order_flips():
    """Why the anomaly estimators list the anomaly label last: scikit-learn turns scores round otherwise."""
    class Flipped(Ranker):
        classes_ = np.array([-1, 1])

    y = np.array([1] * 8 + [-1] * 2)
    X = np.c_[np.arange(10), (y == -1).astype(float)]
    assert mp.get_scorer_("average_precision")(Flipped(), X, y) < 0.5
