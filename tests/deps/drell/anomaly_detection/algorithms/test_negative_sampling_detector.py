"""NSA: the synthetic rows (diagonal of the box, margins, truncated counts, reseeds), the
classifier contract, the scores and the label rule."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import RandomForestClassifier

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.negative_sampling_detector import NSA


@pytest.fixture(scope="module")
def table():
    return np.random.default_rng(2).normal(size=(30, 2)) * [1, 10] + [0, 50]


def positive(values):
    return pd.DataFrame(np.asarray(values, dtype=float))


@pytest.mark.parametrize("delta, bounds", [(0.0, [(0, 1), (10, 20)]), (0.05, [(-0.05, 1.05), (9.5, 20.5)])])
def test_synthetic_rows_lie_on_the_diagonal_of_the_box(delta, bounds):
    pos = positive([[0, 10], [1, 20], [0.5, 12]])
    neg = NSA(sample_delta=delta)._get_neg_sample(pos, 200)
    assert list(neg.columns) == [0, 1] and neg.shape == (200, 2)
    for j, (lo, hi) in enumerate(bounds):
        assert neg[j].min() >= lo and neg[j].max() < hi
    rel = [(neg[j] - lo) / (hi - lo) for j, (lo, hi) in enumerate(bounds)]
    np.testing.assert_allclose(rel[0], rel[1])
    np.random.seed(0)
    np.testing.assert_allclose(rel[0], np.random.random_sample(200))  # every column from seed 0


def test_constant_and_unbounded_columns():
    neg = NSA(sample_delta=0.5)._get_neg_sample(positive([[3, 10], [3, 30]]), 5)
    assert (neg[0] == 3).all() and neg[1].min() >= 0 and neg[1].max() < 40
    with pytest.raises(ValueError, match="no finite range"):
        NSA()._get_neg_sample(positive([[np.nan], [np.nan]]), 3)


@pytest.mark.parametrize("rows, ratio, synthetic", [(10, 0.25, 2), (10, 25.0, 250), (11, 0.1, 1)])
def test_training_table_counts_labels_and_shuffle(rows, ratio, synthetic):
    pos = positive(np.arange(rows * 2).reshape(rows, 2))
    train = NSA(sample_ratio=ratio)._generate_training_samples(pos)
    assert len(train) == rows + synthetic and list(train.columns) == [0, 1, "class_label"]
    assert (train["class_label"] == 1).sum() == rows and (train["class_label"] == 0).sum() == synthetic
    assert (pos["class_label"] == 1).all()  # added to the positive sample itself
    assert sorted(train.index) == list(range(rows + synthetic))


def test_too_few_rows_for_a_synthetic_row_is_refused():
    with pytest.raises(ValueError, match="no synthetic row"):
        NSA().fit(np.random.default_rng(0).normal(size=(9, 2)))


class RecordingClassifier(RandomForestClassifier):
    def fit(self, X, y, **kw):
        self.seen_ = (X.dtype, y.dtype, sorted(set(y)), kw)
        return super().fit(X, y)


def test_classifier_contract_and_fit_params(table):
    det = NSA(sample_ratio=1.0, base_model=RecordingClassifier(random_state=0), sample_weight=None)
    assert det.fit_params == {"sample_weight": None} and "sample_weight" not in det.get_params()
    assert not hasattr(clone(det), "fit_params") and not hasattr(NSA(), "fit_params")
    det.fit(table)
    assert det.base_model.seen_[:3] == (np.float64, det.base_model.seen_[1], [0, 1])
    assert det.base_model.seen_[3] == {"sample_weight": None}
    assert NSA(sample_ratio=1.0, base_model=RecordingClassifier(random_state=0)).fit(table).base_model.seen_[3] == {}


def test_scores_repeat_ignore_names_and_default_classifiers_are_own(table):
    a = NSA(scale=True, sample_ratio=25.0, sample_delta=0.05, base_model=RandomForestClassifier(random_state=2))
    s = a.fit(table).anomaly_score(table)
    assert s.shape == (30, 1) and ((s >= 0) & (s <= 1)).all()
    frame = pd.DataFrame(table, columns=["x", "y"])
    np.testing.assert_array_equal(clone(a).fit(frame).anomaly_score(frame), s)
    np.testing.assert_array_equal(a.decision_function(table), s)
    assert a.anomaly_score(np.array([[40.0, -500.0]]))[0, 0] > s.mean()
    np.random.seed(123)
    NSA().fit(table)
    state = np.random.get_state()[1][:5].copy()
    np.random.seed(999)
    NSA().fit(table)
    np.testing.assert_array_equal(np.random.get_state()[1][:5], state)  # depends only on n and m
    x, y = NSA(), NSA()
    assert x.base_model is not y.base_model and x.base_model.random_state == 42
    assert NSA(scale=True).scaler is None


class FixedScores:
    classes_ = np.array([0, 1])

    def __init__(self, synthetic):
        self.synthetic = np.asarray(synthetic, dtype=float)

    def predict_proba(self, X):
        return np.column_stack([self.synthetic, 1 - self.synthetic])


@pytest.mark.parametrize("threshold, labels", [
    (0.8, [-1, -1, 1, 1]), (1.5, [1, 1, 1, 1]), (0.0, [-1, -1, -1, 1])])
def test_label_rule(threshold, labels):
    det = NSA(base_model=FixedScores([0.8, 1.0, 0.79, 0.0]), anomaly_threshold=threshold)
    out = det.predict(np.zeros((4, 1)))
    assert out.shape == (4, 1) and out.dtype == np.float64
    np.testing.assert_array_equal(out.ravel(), labels)
