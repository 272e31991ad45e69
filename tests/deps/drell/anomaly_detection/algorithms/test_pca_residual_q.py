import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pca_residual_q import AnomalyPCA_RESIDUAL_Q


def table(n=100, seed=0):
    rng = np.random.RandomState(seed)
    base = rng.normal(size=(n, 2))
    return np.column_stack([base[:, 0], base[:, 0] * 2 + 0.1 * rng.normal(size=n), base[:, 1],
                            base[:, 1] - 0.1 * rng.normal(size=n)])


def test_defaults_and_unfitted():
    det = AnomalyPCA_RESIDUAL_Q()
    assert det.get_params() == {"scale": True, "variance_threshold": 0.7, "alpha": 0.05}
    assert det.ucl == 0 and det.pca is None and det.scaler is None
    for op in (det.anomaly_score, det.predict, det.decision_function):
        with pytest.raises(Exception, match="Please train the model."):
            op(table())


@pytest.mark.parametrize("scale", [True, False])
def test_scores_and_limit_match_a_hand_computation(scale):
    X = table()
    det = AnomalyPCA_RESIDUAL_Q(scale=scale, variance_threshold=0.9).fit(X)
    Z = StandardScaler().fit_transform(X) if scale else X
    full = PCA().fit(Z)
    k = int(np.argmax(np.cumsum(full.explained_variance_ratio_) >= 0.9)) + 1
    assert det.pca.n_components == k
    s = full.singular_values_[k:]
    q1, q2, q3 = s.sum(), (s ** 2).sum(), (s ** 3).sum()
    h0 = 1 - 2 * q1 * q3 / (3 * q2 * q2)
    a = 1 + q2 * h0 * (h0 - 1) / q1 ** 2
    b = 1.6448536269514722 * h0 * np.sqrt(2 * q2) / q1
    assert det.ucl == pytest.approx((a + b) * q1, rel=1e-9)
    C = det.pca.components_
    Y = table(20, seed=5)
    Zy = det.scaler.transform(Y) if scale else Y
    expected = np.linalg.norm(Zy - Zy @ C.T @ C, axis=1)
    np.testing.assert_allclose(det.anomaly_score(Y), expected, rtol=1e-10)
    np.testing.assert_array_equal(det.decision_function(Y), det.anomaly_score(Y))
    np.testing.assert_array_equal(det.predict(Y), np.where(expected >= det.ucl, -1.0, 1.0))


def test_fit_failures_and_missing_values():
    rng = np.random.RandomState(1)
    X2 = rng.normal(size=(100, 2))
    with pytest.raises(Exception, match="variance_threshold should be reduced"):
        AnomalyPCA_RESIDUAL_Q(variance_threshold=0.99).fit(X2)
    with pytest.raises(ValueError):
        AnomalyPCA_RESIDUAL_Q(variance_threshold=2.0).fit(table())
    for seed in range(20):  # a threshold of 1 needs every component
        with pytest.raises(Exception, match="variance_threshold should be reduced"):
            AnomalyPCA_RESIDUAL_Q(variance_threshold=1.0).fit(np.random.RandomState(seed).normal(size=(30, 3)))
    # fewer rows than columns: never all the columns
    assert AnomalyPCA_RESIDUAL_Q(variance_threshold=0.999).fit(rng.normal(size=(3, 6))).pca.n_components <= 3
    X = table()
    out = AnomalyPCA_RESIDUAL_Q().fit(X).predict(np.vstack([X[:3], [np.nan, 0, 0, 0]]))
    assert np.isnan(out[3]) and set(out[:3]) <= {-1.0, 1.0}


def test_lenient_set_params():
    det = AnomalyPCA_RESIDUAL_Q().fit(table())
    pca, ucl = det.pca, det.ucl
    assert det.set_params(variance_threshold=0.9, other=1) is det
    assert det.variance_threshold == 0.9 and det.pca is pca and det.ucl == ucl and not hasattr(det, "other")
