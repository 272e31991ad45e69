"""LOFNearestNeighborAnomalyModel and ExtendedLocalOutlierFactor: scores against the library's
factors, the label rule, the parameter rules, the absent-model texts and `sig`."""
import numpy as np
import pytest
from sklearn.neighbors import LocalOutlierFactor

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_detector import (
    LOFNearestNeighborAnomalyModel)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_extension import (
    ExtendedLocalOutlierFactor, sig)


@pytest.fixture(scope="module")
def table():
    return np.random.default_rng(4).normal(size=(60, 2))


def test_scores_statistics_and_labels(table):
    det = LOFNearestNeighborAnomalyModel(n_neighbors=8)
    assert det.fit(table, "ignored") is det
    ref = LocalOutlierFactor(n_neighbors=8, novelty=True).fit(table)
    new = np.vstack([table[:4], [[6.0, 6.0]]])
    np.testing.assert_allclose(det.anomaly_score(new), -ref.decision_function(new))
    np.testing.assert_array_equal(det.decision_function(new), det.anomaly_score(new))
    train = -ref.decision_function(table)
    assert det.train_mean == pytest.approx(train.mean()) and det.train_std == pytest.approx(train.std())
    labels = det.predict(new)
    assert labels[-1] == -1.0 and labels.dtype == np.float64
    z = (det.anomaly_score(new) - det.train_mean) / det.train_std
    np.testing.assert_array_equal(labels, np.where(np.abs(z) >= 2.0, -1.0, 1.0))


def test_parameter_rules(table):
    det = LOFNearestNeighborAnomalyModel()
    assert det.model.n_neighbors == 10 and det.model.novelty is True and "model" not in det.get_params()
    assert det.set_params(n_neighbors=5, other=1) is det
    assert det.n_neighbors == 5 and det.model.n_neighbors == 5
    det.set_params(anomaly_threshold=3.0)  # applied: labels need no refit
    assert det.anomaly_threshold == 3.0


@pytest.mark.parametrize("call, text", [
    (lambda d, X: d.fit(X), "You must have classifier for training!"),
    (lambda d, X: d.anomaly_score(X), "You must have classifier."),
    (lambda d, X: d.decision_function(X), "You must have classifier."),
    (lambda d, X: d.predict(X), "You must have trained model!"),
])
def test_absent_model_texts(table, call, text):
    det = LOFNearestNeighborAnomalyModel()
    det.model = None
    with pytest.raises(RuntimeError, match="^" + text.replace(".", r"\.") + "$"):
        call(det, table)


def test_extended_factor(table):
    lof = ExtendedLocalOutlierFactor(n_neighbors=20, algorithm="auto", leaf_size=30, metric="minkowski", p=2)
    assert isinstance(lof, LocalOutlierFactor) and lof.get_params()["normalize_score"] is False
    out = lof.fit_predict_score(table)
    assert out is lof.negative_outlier_factor_
    np.testing.assert_allclose(out, LocalOutlierFactor().fit(table).negative_outlier_factor_)
    second = lof.fit_predict_score(table[:30] * 3)
    np.testing.assert_allclose(second, LocalOutlierFactor().fit(table[:30] * 3).negative_outlier_factor_)
    squashed = ExtendedLocalOutlierFactor(normalize_score=True).fit_predict_score(table)
    assert ((squashed > 0) & (squashed < 1)).all()
    np.testing.assert_allclose(squashed, 1 / (1 + np.exp(-LocalOutlierFactor().fit(table).negative_outlier_factor_)))
    with pytest.raises(TypeError):
        ExtendedLocalOutlierFactor(20, "auto")
    assert ExtendedLocalOutlierFactor(5).n_neighbors == 5


def test_sig():
    assert sig(0) == 0.5
    assert sig(np.zeros((2, 3))).shape == (2, 3)
    with np.errstate(over="ignore"):
        assert sig(np.array([-1000.0]))[0] == 0.0
