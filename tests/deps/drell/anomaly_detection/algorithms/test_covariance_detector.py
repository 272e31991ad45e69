import numpy as np
import pandas as pd
import pytest
from sklearn.covariance import EmpiricalCovariance
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.covariance_detector import CovarianceAnomaly
from zentra_ts_libs.deps.drell.utils import distribution_distances as dd


def series(n=120, m=3, seed=0):
    return np.random.RandomState(seed).normal(size=(n, m))


def reference(det, X, fn):
    """The per-window numpy loop a user would write."""
    T = det.train_covDB_[0]
    w = det.lookback_win
    need = int(det.lookback_win_data_cutoff * w)
    out = np.full(X.shape, np.nan)
    for k in range(len(X) - w + 1):
        rows = X[k:k + w]
        rows = rows[~np.isnan(rows).any(axis=1)]
        if len(rows) >= need:
            out[k + w - 1] = fn(T, np.cov(rows.T))
    return out


@pytest.mark.parametrize("metric,fn", [("euclidean", dd.compute_euclidean_distance),
                                       ("logdet", dd.compute_logdet_distance),
                                       ("riemannian", dd.compute_riemannian_distance),
                                       ("kullback", dd.compute_sym_kullback_distance)])
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_scores_equal_numpy_loop(metric, fn, n_jobs):
    X = series()
    X[30:34, 1] = np.nan
    X[60:100:2, 0] = np.nan
    det = CovarianceAnomaly(distance_metric=metric, lookback_win=20, n_jobs=n_jobs).fit(series(200, seed=1))
    np.testing.assert_allclose(det.train_covDB_[0], np.cov(series(200, seed=1).T))
    got = det.anomaly_score(X)
    np.testing.assert_allclose(got, reference(det, X, fn), rtol=1e-9, equal_nan=True)
    assert np.isnan(got[:19]).all() and not np.isnan(got[19:30]).any()
    np.testing.assert_array_equal(det.predict(X), got)
    np.testing.assert_array_equal(det.predict(pd.DataFrame(X)), got)


def test_row_rules():
    with pytest.raises(Exception, match="Insufficient Data Point for Learning"):
        CovarianceAnomaly().fit(series(4))
    X = series(9)
    X[5:, 0] = np.nan
    CovarianceAnomaly().fit(X)
    assert int(0.29 * 100) == 28
    with pytest.raises(Exception, match="Insufficient Data Point for Learning"):
        CovarianceAnomaly(lookback_win=100, lookback_win_data_cutoff=0.29).fit(series(27))
    CovarianceAnomaly(lookback_win=100, lookback_win_data_cutoff=0.29).fit(series(28))
    det = CovarianceAnomaly(lookback_win=10).fit(series())
    assert np.isnan(det.predict(series(9))).all()
    out = det.predict(series(10))
    assert np.isnan(out[:9]).all() and not np.isnan(out[9]).any()
    same = np.vstack([series(60, seed=3)] * 2)
    det = CovarianceAnomaly(lookback_win=60).fit(series(60, seed=3))
    assert det.predict(same)[59, 0] == pytest.approx(0.0, abs=1e-12)
    a = CovarianceAnomaly(base_learner="slide_covariance", lookback_win=10).fit(series()).predict(series(seed=4))
    b = CovarianceAnomaly(lookback_win=10).fit(series()).predict(series(seed=4))
    np.testing.assert_array_equal(a, b)


def test_errors():
    with pytest.raises(Exception, match="Invalid base learner."):
        CovarianceAnomaly(base_learner="other").fit(series())
    with pytest.raises(NotFittedError):
        CovarianceAnomaly().predict(series())
    det = CovarianceAnomaly(distance_metric="cosine", lookback_win=10).fit(series())
    with pytest.raises(ValueError, match="distance_metric"):
        det.predict(series())
    sing = series(60)
    sing[:, 2] = sing[:, 1]
    det = CovarianceAnomaly(distance_metric="kullback", lookback_win=10).fit(series())
    with pytest.raises(np.linalg.LinAlgError):
        det.predict(sing)


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_estimator_base_learner(n_jobs):
    X = series(80)
    det = CovarianceAnomaly(base_learner=EmpiricalCovariance(), lookback_win=20, n_jobs=n_jobs).fit(series(200, seed=1))
    got = det.anomaly_score(X)
    ref = reference(det, X, lambda T, C: dd.compute_euclidean_distance(T, C * (19 / 20)))
    np.testing.assert_allclose(got, ref, rtol=1e-9, equal_nan=True)
