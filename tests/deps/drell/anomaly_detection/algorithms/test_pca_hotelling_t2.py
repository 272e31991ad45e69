import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pca_hotelling_t2 import AnomalyPCA_HOTELLING_T2


def table(n=12, seed=0):
    rng = np.random.RandomState(seed)
    base = rng.normal(size=(n, 2)) * [3.0, 2.0]
    return np.column_stack([base, base.sum(axis=1) + 0.01 * rng.normal(size=n)])


def test_defaults_and_unfitted():
    det = AnomalyPCA_HOTELLING_T2()
    assert det.get_params() == {"scale": True, "variance_threshold": 0.90, "alpha": 0.05}
    assert det.ucl == 0 and det.ucl_chi2 == 0 and det.pca is None
    for op in (det.anomaly_score, det.predict, det.decision_function):
        with pytest.raises(Exception, match="Please train the model."):
            op(table())


def test_limits_of_the_worked_example():
    det = AnomalyPCA_HOTELLING_T2(scale=False, variance_threshold=0.99).fit(table())
    assert det.pca.n_components == 2
    assert det.ucl == pytest.approx(9.0262, abs=1e-4)
    assert det.ucl_chi2 == pytest.approx(13.1812, abs=1e-4)


@pytest.mark.parametrize("scale", [True, False])
def test_scores_and_labels(scale):
    X = table(60, seed=1)
    det = AnomalyPCA_HOTELLING_T2(scale=scale).fit(X)
    Z = StandardScaler().fit_transform(X) if scale else X
    pca = PCA(n_components=det.pca.n_components).fit(Z)
    Y = table(15, seed=2) * 2
    Zy = det.scaler.transform(Y) if scale else Y
    expected = (pca.transform(Zy) ** 2 / pca.singular_values_).sum(axis=1)
    np.testing.assert_allclose(det.anomaly_score(Y), expected, rtol=1e-8)
    np.testing.assert_array_equal(det.decision_function(Y), det.anomaly_score(Y))
    np.testing.assert_array_equal(det.predict(Y), np.where(expected >= det.ucl, -1.0, 1.0))
    mean_row = X.mean(axis=0, keepdims=True)
    assert det.anomaly_score(mean_row)[0] == pytest.approx(0.0, abs=1e-12)
    assert det.predict(mean_row)[0] == 1.0
    with pytest.raises(ValueError):  # the analysis's transform rejects missing values
        det.predict(np.vstack([Y[:2], [np.nan, 0, 0]]))


@pytest.mark.parametrize("shape", [(30, 3), (200, 6), (41, 12)])
def test_a_threshold_of_one_keeps_every_component(shape):
    """All the components hold all the variance, however the sum of their ratios rounds."""
    for seed in range(20):
        X = np.random.RandomState(seed).normal(size=shape)
        assert AnomalyPCA_HOTELLING_T2(variance_threshold=1.0).fit(X).pca.n_components == shape[1]
    with pytest.raises(ValueError), np.errstate(invalid="ignore"):  # no variance: the ratios are not numbers
        AnomalyPCA_HOTELLING_T2(variance_threshold=1.0).fit(np.ones((10, 3)))


def test_degenerate_fits_and_set_params():
    with pytest.raises(ValueError):
        AnomalyPCA_HOTELLING_T2(variance_threshold=2.0).fit(table())
    det = AnomalyPCA_HOTELLING_T2(variance_threshold=1.0).fit(np.random.RandomState(0).normal(size=(30, 3)))
    assert det.pca.n_components == 3
    pca, ucl = det.pca, det.ucl
    assert det.set_params(variance_threshold=0.95, other=1) is det
    assert det.variance_threshold == 0.95 and det.pca is pca and det.ucl == ucl
