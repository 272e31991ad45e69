import importlib
import inspect
import pickle

import numpy as np
import pytest
from scipy.optimize import minimize_scalar
from scipy.stats import gaussian_kde
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.mixture import BayesianGaussianMixture

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.bayesian_mixture_outlier import BayesianGMMOutlier


def table(n=300, seed=0):
    rng = np.random.default_rng(seed)
    return np.vstack([rng.normal(size=(n // 2, 2)), rng.normal(size=(n - n // 2, 2)) + 4])


def test_signature_seed_and_base():
    names = list(inspect.signature(BayesianGMMOutlier).parameters)
    assert names[:2] == ["threshold", "method"]
    assert names[2:] == list(inspect.signature(BayesianGaussianMixture).parameters)
    det = BayesianGMMOutlier()
    assert det.get_params()["random_state"] == 42 and clone(det).get_params()["random_state"] == 42
    assert BayesianGMMOutlier(random_state=7).random_state == 7
    assert det.allowed_methods == ["quantile", "stddev"] and "allowed_methods" not in det.get_params()
    assert isinstance(det, BayesianGaussianMixture) and len(det.get_params()) == 19
    assert BayesianGMMOutlier.__doc__.startswith("Anomaly class based on Bayesian Gaussian mixture model.")
    X = table()
    assert BayesianGMMOutlier().fit(X).likelihood_threshold_ == BayesianGMMOutlier().fit(X).likelihood_threshold_


@pytest.mark.parametrize("cov", ["full", "tied", "diag", "spherical"])
def test_quantile_threshold_scores_and_labels(cov):
    X = table()
    det = BayesianGMMOutlier(n_components=2, covariance_type=cov).fit(X, np.arange(len(X)))
    L = BayesianGaussianMixture(n_components=2, covariance_type=cov, random_state=42).fit(X).score_samples(X)
    np.testing.assert_allclose(det.score_samples(X), L, rtol=1e-12)  # the log-likelihood itself
    assert det.likelihood_threshold_ == np.quantile(det.score_samples(X), 1 - 0.99)
    d = det.decision_function(X)
    np.testing.assert_allclose(d, det.likelihood_threshold_ - det.score_samples(X), rtol=1e-12)
    labels = det.predict(X)
    assert labels.dtype == np.int64
    np.testing.assert_array_equal(labels, np.where(det.score_samples(X) <= det.likelihood_threshold_, -1, 1))
    assert (labels == -1).sum() == 3
    assert det.fit_predict(X).max() <= 1  # the mixture's own component labels


def test_stddev_threshold():
    X = table()
    det = BayesianGMMOutlier(threshold=2.5, method="stddev").fit(X)
    L = det.score_samples(X, call_parent=True)
    density = gaussian_kde(L)
    mode = minimize_scalar(lambda x: -density(x)).x
    assert det.likelihood_threshold_ == pytest.approx(L.mean() - 2.5 * L[L < mode].std(), rel=1e-9)


def test_a_row_at_the_threshold_is_an_anomaly():
    X = table()
    det = BayesianGMMOutlier(threshold=0.5).fit(X)
    L = det.score_samples(X)
    det.likelihood_threshold_ = float(L[0])
    assert det.decision_function(X[:1])[0] == 0 and det.predict(X[:1])[0] == -1


@pytest.mark.parametrize("threshold, method, text", [
    (1.5, "quantile", "Threshold 1.5 with method quantile needs to be 0 < threshold < 1"),
    (1, "quantile", "Threshold 1 with method quantile needs to be 0 < threshold < 1"),
    (0, "quantile", "Threshold 0 with method quantile needs to be 0 < threshold < 1"),
    (-0.5, "quantile", "Threshold -0.5 with method quantile needs to be 0 < threshold < 1"),
    (0, "stddev", "Threshold 0 with method stddev needs to be 0 < threshold "),
    (-0.5, "stddev", "Threshold -0.5 with method stddev needs to be 0 < threshold "),
    (5, "Quantile", "Method not recognised. Method must be in ['quantile', 'stddev']"),
    (0.5, "mean", "Method not recognised. Method must be in ['quantile', 'stddev']")])
def test_parameter_errors(threshold, method, text):
    det = BayesianGMMOutlier(threshold=threshold, method=method)
    with pytest.raises(ValueError) as e:
        det.fit(table())
    assert str(e.value) == text and not hasattr(det, "means_")
    with pytest.raises(ValueError, match="Expected 2D array"):
        BayesianGMMOutlier(method="nothing").fit(np.arange(5.0))


def test_stddev_without_values_below_the_mode_is_refused(monkeypatch):
    import scipy.optimize
    monkeypatch.setattr(scipy.optimize, "minimize_scalar", lambda f: type("R", (), {"x": -1e9})())
    det = BayesianGMMOutlier(method="stddev", threshold=1)
    with pytest.raises(ValueError, match="below the mode"):
        det.fit(table())
    assert not hasattr(det, "likelihood_threshold_")


def test_not_fitted_and_pickle():
    det = BayesianGMMOutlier()
    for method in (det.score_samples, det.decision_function, det.predict):
        with pytest.raises(NotFittedError, match="likelihood_threshold_|not fitted"):
            method(table())
    with pytest.raises(NotFittedError):
        det.score_samples(table(), call_parent=True)
    X = table()
    det.fit(X)
    back = pickle.loads(pickle.dumps(det))
    np.testing.assert_array_equal(back.decision_function(X), det.decision_function(X))
    assert back.get_params() == det.get_params()


def test_deviation_detector_binds_nothing():
    module = importlib.import_module("zentra_ts_libs.deps.drell.anomaly_detection.algorithms.deviation_detector")
    assert [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))] == []
