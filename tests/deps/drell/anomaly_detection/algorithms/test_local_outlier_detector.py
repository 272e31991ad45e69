"""LOFNearestNeighborAnomalyModel and ExtendedLocalOutlierFactor: scores against the library's
factors (bit for bit, on the tables the scoring kernel takes and those it leaves to the model), the
model's threads, the label rule, the parameter rules, the absent-model texts and `sig`."""
import os

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.neighbors import LocalOutlierFactor

from zentra_ts_libs import _runtime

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


def _tables(rows, cols, integers, seed):
    rng = np.random.default_rng(seed)
    if integers:  # small integers: many equal distances, whose neighbours the model's tree picks
        X, Y = (rng.integers(0, 4, size=(r, cols)).astype(float) for r in (rows, rows // 2))
    else:
        X, Y = rng.normal(size=(rows, cols)) * 50, rng.normal(size=(rows // 2, cols)) * 60
    Y[:3] = X[:3]  # rows of the training table itself
    return X, Y


# Below 64 training rows the fit's search of the training rows' neighbours is the kernel's (with the
# tree for the rows whose neighbours tie); above, whichever is the faster here.
@pytest.mark.filterwarnings("ignore:n_neighbors")
@pytest.mark.parametrize("rows, cols, k, integers", [
    (400, 3, 10, False), (150, 7, 1, False), (40, 2, 60, False), (300, 3, 10, True), (90, 1, 5, True),
    (60, 4, 5, False), (60, 1, 5, True), (50, 3, 4, True), (600, 10, 10, False)])
def test_scores_are_the_models_own_bit_for_bit(rows, cols, k, integers, package_threads):
    """The fitted neighbour data, the training scores and the new rows' scores are the library's own
    fit's, whatever the thread cap (the small integer tables: rows with more copies than neighbours)."""
    X, Y = _tables(rows, cols, integers, rows + cols)
    det = LOFNearestNeighborAnomalyModel(n_neighbors=k).fit(X)
    ref = LocalOutlierFactor(n_neighbors=k, novelty=True).fit(X)
    for fitted in ("_distances_fit_X_", "_lrd", "negative_outlier_factor_"):
        np.testing.assert_array_equal(getattr(det.model, fitted), getattr(ref, fitted), err_msg=fitted)
    train = -ref.decision_function(X)
    assert det.train_mean == np.mean(train) and det.train_std == np.std(train)
    want = -ref.decision_function(Y)
    np.testing.assert_array_equal(det.anomaly_score(Y), want)
    np.testing.assert_array_equal(det.anomaly_score(np.asfortranarray(Y)), want)
    np.testing.assert_array_equal(det.predict(Y), det.predict(Y[::-1])[::-1])


@pytest.mark.parametrize("model, table", [
    (dict(algorithm="brute"), np.asarray), (dict(metric="manhattan"), np.asarray), (dict(), np.float32),
    (dict(), lambda X: pd.DataFrame(X, columns=["a", "b", "c"]))])
def test_models_and_tables_the_kernel_leaves_to_the_model(model, table):
    X, Y = _tables(200, 3, False, 1)
    det = LOFNearestNeighborAnomalyModel()
    det.model = LocalOutlierFactor(n_neighbors=10, novelty=True, **model)
    ref = LocalOutlierFactor(n_neighbors=10, novelty=True, **model).fit(table(X))
    det.fit(table(X))
    train = -ref.decision_function(table(X))
    assert det.train_mean == np.mean(train) and det.train_std == np.std(train)
    np.testing.assert_array_equal(det.anomaly_score(table(Y)), -ref.decision_function(table(Y)))


def test_scoring_refusals_are_the_models(table):
    det = LOFNearestNeighborAnomalyModel().fit(table)
    with pytest.raises(ValueError, match="X has 3 features, but LocalOutlierFactor is expecting 2 features"):
        det.anomaly_score(np.ones((4, 3)))
    with pytest.raises(ValueError, match="NaN"):
        det.anomaly_score(np.array([[0.0, np.nan]]))
    with pytest.raises(NotFittedError):
        LOFNearestNeighborAnomalyModel().anomaly_score(table)


@pytest.mark.parametrize("algorithm", ["auto", "brute"])
def test_the_models_searches_run_on_one_thread_on_its_tree(monkeypatch, algorithm):
    """The model's own neighbour searches (in its fit, and for the rows whose neighbours tie) run with
    n_jobs 1 on its tree (threads sharing the tree slow one another down) and at the package's thread
    cap by brute force; the model's setting is put back, one set by the user is kept, and the fit
    leaves no search of its own in the model, also when it fails."""
    seen = []
    search = LocalOutlierFactor.kneighbors

    def spy(self, *args, **kwargs):
        seen.append(self.n_jobs)
        return search(self, *args, **kwargs)

    monkeypatch.setattr(LocalOutlierFactor, "kneighbors", spy)
    X, Y = _tables(200, 2, True, 3)
    saved = _runtime.get_num_threads()
    try:
        for cap in (1, 3):
            _runtime.set_num_threads(cap)
            seen.clear()
            det = LOFNearestNeighborAnomalyModel()
            det.model.set_params(algorithm=algorithm)
            det.fit(X).anomaly_score(Y)
            want = 1 if algorithm == "auto" else min(cap, int(os.environ.get("OMP_NUM_THREADS", cap)))
            assert len(seen) >= 2 and set(seen) == {want} and det.model.n_jobs is None
            assert "kneighbors" not in vars(det.model)
        seen.clear()
        det.model.set_params(n_jobs=2)
        det.fit(X).anomaly_score(Y)
        assert set(seen) == {2} and det.model.n_jobs == 2
        with pytest.raises(ValueError, match="NaN"):
            det.fit(np.vstack([X, [[np.nan, 0.0]]]))
        assert "kneighbors" not in vars(det.model)
    finally:
        _runtime.set_num_threads(saved)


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
