import inspect
import pickle

import numpy as np
import pytest
from scipy.optimize import minimize_scalar
from scipy.stats import gaussian_kde
from sklearn.exceptions import NotFittedError
from sklearn.mixture import GaussianMixture

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mixture_outlier import GMMOutlier


def table(n=300, seed=0):
    rng = np.random.default_rng(seed)
    return np.vstack([rng.normal(size=(n // 2, 2)), rng.normal(size=(n - n // 2, 2)) + 4])


def test_signature_and_base():
    names = list(inspect.signature(GMMOutlier).parameters)
    assert names[:2] == ["threshold", "method"] and names[2:] == list(inspect.signature(GaussianMixture).parameters)
    det = GMMOutlier()
    assert det.allowed_methods == ["quantile", "stddev"] and "allowed_methods" not in det.get_params()
    assert len(det.get_params()) == 16 and isinstance(det, GaussianMixture)


@pytest.mark.parametrize("cov", ["full", "tied", "diag", "spherical"])
def test_quantile_threshold(cov):
    X = table()
    det = GMMOutlier(n_components=2, covariance_type=cov, random_state=0).fit(X)
    L = det.score_samples(X, call_parent=True)
    assert det.likelihood_threshold_ == np.quantile(L, 1 - 0.99)
    np.testing.assert_array_equal(det.score_samples(X), -L)
    np.testing.assert_allclose(det.decision_function(X), det.likelihood_threshold_ - L)
    labels = det.predict(X)
    assert labels.dtype.kind == "i" and set(labels) == {-1, 1}
    assert labels[np.argmin(L)] == -1
    np.testing.assert_array_equal(labels, np.where(L <= det.likelihood_threshold_, -1, 1))
    assert det.score(X) == pytest.approx(L.mean())  # the mixture's meaning, not the negated score
    assert det.bic(X) == pytest.approx(GaussianMixture(n_components=2, covariance_type=cov, random_state=0)
                                       .fit(X).bic(X))


def test_median_and_stddev_thresholds():
    X = table()
    det = GMMOutlier(threshold=0.5, random_state=0).fit(X)
    L = det.score_samples(X, call_parent=True)
    assert det.likelihood_threshold_ == pytest.approx(np.median(L))
    det = GMMOutlier(threshold=3, method="stddev", random_state=0).fit(X)
    density = gaussian_kde(L := det.score_samples(X, call_parent=True))
    mode = minimize_scalar(lambda x: -density(x)).x
    low = L[L < mode]
    assert det.likelihood_threshold_ == pytest.approx(L.mean() - 3 * low.std(), rel=1e-9)


@pytest.mark.parametrize("threshold, method, text", [
    (1, "quantile", "Threshold 1 with method quantile needs to be 0 < threshold < 1"),
    (1.5, "quantile", "Threshold 1.5 with method quantile needs to be 0 < threshold < 1"),
    (0, "stddev", "Threshold 0 with method stddev needs to be 0 < threshold "),
    (-2, "stddev", "Threshold -2 with method stddev needs to be 0 < threshold "),
    (5, "Quantile", "Method not recognised. Method must be in ['quantile', 'stddev']")])
def test_parameter_errors(threshold, method, text):
    det = GMMOutlier(threshold=threshold, method=method)
    with pytest.raises(ValueError) as e:
        det.fit(table())
    assert str(e.value) == text and not hasattr(det, "means_")


def test_stddev_without_values_below_the_mode_is_refused(monkeypatch):
    import scipy.optimize
    monkeypatch.setattr(scipy.optimize, "minimize_scalar", lambda f: type("R", (), {"x": -1e9})())
    with pytest.raises(ValueError, match="below the mode"):
        GMMOutlier(method="stddev", threshold=1).fit(table())


def test_not_fitted_and_pickle():
    with pytest.raises(NotFittedError):
        GMMOutlier().decision_function(table())
    X = table()
    det = GMMOutlier(random_state=0).fit(X)
    back = pickle.loads(pickle.dumps(det))
    np.testing.assert_array_equal(back.decision_function(X), det.decision_function(X))
