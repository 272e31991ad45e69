import inspect
import pickle

import numpy as np
import pytest
from sklearn.covariance import MinCovDet

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.robust_covariance_detector import ExtendedMinCovDet


def table(n=80, p=6, seed=0):
    return np.random.RandomState(seed).normal(size=(n, p))


def test_signature_and_base():
    params = inspect.signature(ExtendedMinCovDet).parameters
    assert list(params) == ["store_precision", "assume_centered", "support_fraction", "random_state", "num_rows",
                            "num_cols"]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    assert ExtendedMinCovDet.__bases__ == (MinCovDet,)
    with pytest.raises(TypeError):
        ExtendedMinCovDet(True)


def test_all_columns_and_rows_when_within_limits():
    X = table()
    est = ExtendedMinCovDet(num_cols=6, num_rows=80, random_state=0).fit(X)
    np.testing.assert_array_equal(est.selected_columns_, np.arange(6))
    ref = MinCovDet(random_state=0).fit(X)
    np.testing.assert_allclose(est.covariance_, ref.covariance_)
    np.testing.assert_allclose(est.mahalanobis(X), ref.mahalanobis(X))
    assert est.score(X) == pytest.approx(ref.score(X))


def test_drawn_columns_and_rows_follow_numpys_generator():
    X = table(200, 60)
    np.random.seed(3)
    a = ExtendedMinCovDet(num_rows=100, random_state=0).fit(X)
    np.random.seed(3)
    cols = np.random.choice(np.arange(60), 50, replace=False)
    rows = np.random.choice(np.arange(200), 100, replace=False)
    np.testing.assert_array_equal(a.selected_columns_, cols)
    ref = MinCovDet(random_state=0).fit(X[:, cols][rows])
    np.testing.assert_allclose(a.location_, ref.location_)
    assert a.mahalanobis(X).shape == (200,)
    np.testing.assert_allclose(a.mahalanobis(X), ref.mahalanobis(X[:, cols]))
    np.random.seed(3)
    b = ExtendedMinCovDet(num_rows=100, random_state=5).fit(X)
    np.testing.assert_array_equal(a.selected_columns_, b.selected_columns_)
    again = pickle.loads(pickle.dumps(a))
    np.testing.assert_array_equal(again.mahalanobis(X), a.mahalanobis(X))


def test_before_fit():
    with pytest.raises(AttributeError):
        ExtendedMinCovDet().mahalanobis(table())
