import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.anomaly_pca import AnomalyPCA


def test_reconstruction_error_matches_the_library():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 2)) @ np.array([[3.0, 1.0, 0.5, 0.0], [0.0, 1.0, 2.0, 1.0]]) + 0.05 * rng.normal(size=(200, 4))
    est = AnomalyPCA(random_state=0).fit(X)
    assert est.get_params() == {"random_state": 0, "anomaly_score_option": "reconstruction", "n_components": 0.9}
    pca = PCA(n_components=0.9, random_state=0).fit(X)
    new = rng.normal(size=(10, 4))
    expected = ((new - pca.inverse_transform(pca.transform(new))) ** 2).sum(axis=1)
    np.testing.assert_allclose(est.decision_function(new), expected, rtol=1e-10, atol=1e-12)
    assert est.decision_function(X).shape == (200,)


def test_errors():
    with pytest.raises(NotFittedError):
        AnomalyPCA().decision_function(np.zeros((3, 2)))
    est = AnomalyPCA(n_components=1).fit(np.random.default_rng(1).normal(size=(20, 3)))
    with pytest.raises(ValueError, match="columns"):
        est.decision_function(np.zeros((2, 4)))
    with pytest.raises(ValueError, match="anomaly_score_option"):
        AnomalyPCA(anomaly_score_option="distance").fit(np.zeros((5, 2)))
