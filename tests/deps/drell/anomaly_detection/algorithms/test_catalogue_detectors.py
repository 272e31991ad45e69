"""The extended isolation forest, the cumulative-sum detector and the PCA reconstruction detector."""
import inspect
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.anomaly_pca import AnomalyPCA
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.cusum import CUSUM
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.extended_isolation_forest import ExtendedIsolationForest


@pytest.fixture
def planted():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 4))
    X[150] = [9.0, -9.0, 9.0, 9.0]
    return X


# (detector, scoring method)
DETECTORS = [(ExtendedIsolationForest, "anomaly_score"), (CUSUM, "predict"), (AnomalyPCA, "decision_function")]


@pytest.mark.parametrize("cls, method", DETECTORS)
def test_one_score_per_row_ranking_the_planted_outlier_first(cls, method, planted):
    model = cls().fit(planted)
    scores = getattr(model, method)(planted)
    assert scores.shape == (300,) and np.isfinite(scores).all()
    assert scores[150] > np.percentile(scores, 90)
    if cls is not CUSUM:  # cumulative sums stay high after a jump
        assert np.argmax(scores) == 150
    again = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(getattr(again, method)(planted), scores)
    assert type(clone(model)) is cls
    assert "self" in inspect.signature(cls.fit).parameters  # text signatures for the generic wrapper


def test_forest_seeds_and_numpy_global_generator(planted):
    a = ExtendedIsolationForest(random_state=5).fit(planted).anomaly_score(planted)
    b = ExtendedIsolationForest(random_state=5).fit(planted).anomaly_score(planted)
    np.testing.assert_array_equal(a, b)
    np.random.seed(11)
    c = ExtendedIsolationForest().fit(planted).anomaly_score(planted)
    np.random.seed(11)
    d = ExtendedIsolationForest().fit(planted).anomaly_score(planted)
    np.testing.assert_array_equal(c, d)
    assert not np.array_equal(a, c)
    assert ((a > 0) & (a <= 1)).all()


def test_forest_threads_do_not_change_the_scores(planted):
    from zentra_ts_libs import _runtime
    before = _runtime.get_num_threads() if hasattr(_runtime, "get_num_threads") else None
    if before is None:
        pytest.skip("the build has no thread cap setter")
    try:
        _runtime.set_num_threads(1)
        one = ExtendedIsolationForest(random_state=1).fit(planted).anomaly_score(planted)
        _runtime.set_num_threads(4)
        many = ExtendedIsolationForest(random_state=1).fit(planted).anomaly_score(planted)
    finally:
        _runtime.set_num_threads(before)
    np.testing.assert_array_equal(one, many)


@pytest.mark.parametrize("level", [0, 1, None])
def test_forest_extension_levels(level, planted):
    model = ExtendedIsolationForest(extension_level=level, n_estimators=20, random_state=0).fit(planted)
    nonzero = (model.node_normal_[model.node_left_ >= 0] != 0).sum(axis=1)
    assert (nonzero == (4 if level is None else level + 1)).all()


@pytest.mark.parametrize("make, fit_rows, match", [
    (lambda: ExtendedIsolationForest(n_estimators=0), None, "n_estimators"),
    (lambda: ExtendedIsolationForest(max_samples="auto"), None, "max_samples"),
    (lambda: ExtendedIsolationForest(), np.array([[1.0, np.nan]] * 5), "NaN"),
    (lambda: ExtendedIsolationForest(), np.ones(5), "two-dimensional"),
    (lambda: AnomalyPCA(anomaly_score_option="other"), None, "anomaly_score_option"),
])
def test_bad_input_is_refused(make, fit_rows, match, planted):
    with pytest.raises((ValueError, TypeError), match=match):
        make().fit(planted if fit_rows is None else fit_rows)


def test_width_is_checked_at_scoring_and_damaged_trees_are_refused(planted):
    forest = ExtendedIsolationForest(n_estimators=5, random_state=0).fit(planted)
    with pytest.raises(ValueError, match="features"):
        forest.anomaly_score(planted[:, :3])
    with pytest.raises(ValueError, match="features"):
        CUSUM().fit(planted).predict(planted[:, :2])
    forest.node_left_ = forest.node_left_ + 10 ** 6
    with pytest.raises(ValueError, match="damaged"):
        forest.anomaly_score(planted)


def test_cusum_sums():
    X = np.array([[0.0], [2.0], [0.0], [2.0]])  # mean 1, sd 1: z = -1, 1, -1, 1
    model = CUSUM().fit(X)
    np.testing.assert_allclose(model.predict(X), [0.5, 0.5, 0.5, 0.5])
    np.testing.assert_allclose(CUSUM(drift=0.0).fit(X).predict(np.array([[3.0], [3.0]])), [2.0, 4.0])
    assert CUSUM().fit(np.ones((4, 1))).scale_[0] == 1.0


nan, inf = np.nan, np.inf


@pytest.mark.parametrize("rows, scores", [
    ([[0, 0], [nan, 0], [2, 0], [0, 0]], [0.5, nan, nan, nan]),  # a NaN sum stays NaN, whatever the other column
    ([[0, 0], [inf, 0], [0, 0]], [0.5, inf, inf]),
    ([[-inf, 0], [0, 0]], [inf, inf]),
    ([[inf, 0], [-inf, 0]], [inf, nan]),  # the infinities of both signs meet: NaN
])
def test_cusum_non_finite_values_leave_no_finite_sums(rows, scores):
    X = np.array([[0.0, 0.0], [2.0, 0.0], [0.0, 0.0], [2.0, 0.0]])  # column 0: z = x - 1; column 1: z = 0
    np.testing.assert_array_equal(CUSUM().fit(X).predict(np.array(rows, dtype=float)), scores)


def test_pca_keywords_reach_the_pca(planted):
    model = AnomalyPCA(random_state=3, n_components=2).fit(planted)
    assert model.pca_.n_components_ == 2 and model.pca_.random_state == 3
    assert AnomalyPCA().get_params() == {"random_state": None, "anomaly_score_option": "reconstruction",
                                         "n_components": 0.9}
