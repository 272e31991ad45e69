import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.robust_subspace_detector import AnomalyRobustPCA
from zentra_ts_libs.deps.drell.preprocessing.robust_principal_components import RobustPCA


def table(n=40, seed=0):
    rng = np.random.RandomState(seed)
    base = rng.normal(size=(n, 1))
    return np.hstack([base, 2 * base, -base]) + 0.01 * rng.normal(size=(n, 3))


def test_shared_default_and_state():
    a, b = AnomalyRobustPCA(), AnomalyRobustPCA()
    assert isinstance(a.base_learner, RobustPCA) and a.base_learner is b.base_learner
    own = RobustPCA()
    assert AnomalyRobustPCA(base_learner=own).base_learner is own
    assert a.trainX is None and a.train_mean is None and a.train_std is None and a.scaler is None
    for op in (a.anomaly_score, a.predict, a.decision_function):
        with pytest.raises(Exception, match="Please call fit method first."):
            op(table())


@pytest.mark.parametrize("order", [1, 2])
@pytest.mark.parametrize("scale", [False, True])
def test_scores_follow_the_joint_decomposition(order, scale):
    train, X = table(), table(10, seed=1)
    X[3] += [5.0, -5.0, 5.0]
    det = AnomalyRobustPCA(base_learner=RobustPCA(), scale=scale, error_order=order).fit(train)
    got = det.anomaly_score(X)
    from sklearn.preprocessing import StandardScaler
    sc = StandardScaler().fit(train) if scale else None
    T = sc.transform(train) if scale else train
    Y = sc.transform(X) if scale else X
    joint = np.vstack([T, Y])
    L = RobustPCA().transform(joint)
    s = (np.abs(joint - L) ** order).sum(axis=1)
    np.testing.assert_allclose(got, s[40:], rtol=1e-8, atol=1e-12)
    assert det.train_mean == pytest.approx(s[:40].mean())
    assert det.train_std == pytest.approx(s[:40].std())
    np.testing.assert_array_equal(det.decision_function(X), got)
    z = (got - det.train_mean) / det.train_std
    np.testing.assert_array_equal(det.predict(X), np.where(np.abs(z) >= 2.0, -1.0, 1.0))
    assert det.predict(X)[3] == -1.0
    np.testing.assert_allclose(det.anomaly_score(pd.DataFrame(X)), got)


def test_set_params_applies_only_scale():
    det = AnomalyRobustPCA()
    assert det.set_params(anomaly_threshold=3.0, scale=True) is det
    assert det.anomaly_threshold == 2.0 and det.scale is True


def test_empty_scoring_table():
    det = AnomalyRobustPCA(base_learner=RobustPCA()).fit(table())
    out = det.anomaly_score(np.empty((0, 3)))
    assert out.shape == (0,) and det.train_mean is not None
