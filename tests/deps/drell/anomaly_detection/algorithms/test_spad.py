import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.spad import SPAD


def table(n=200, seed=0):
    rng = np.random.default_rng(seed)
    return np.column_stack([rng.normal(size=n), rng.exponential(size=n), rng.integers(0, 5, size=n)])


def scan_scores(X, est):
    """The bin scan of the rules, cell by cell."""
    out = np.zeros(X.shape)
    for i in range(X.shape[0]):
        for j in range(X.shape[1]):
            e, c = est.bin_edges_[j], est.hist_[j]
            B, cnt = len(c), 0
            for k in range(B):
                if (e[k] <= X[i, j] < e[k + 1]) or (k == B - 1 and e[k] <= X[i, j] <= e[k + 1]):
                    cnt = c[k]
                    break
            out[i, j] = np.log((cnt + 1) / (est.n_samples + B))
    return out.sum(axis=1)


def test_worked_example():
    est = SPAD(bins=2).fit(np.array([[0.0], [0.0], [0.0], [1.0]]))
    assert est.n_samples == 4 and est.hist_[0].tolist() == [3, 1] and est.bin_edges_[0].tolist() == [0, 0.5, 1]
    scores = est.anomaly_score(np.array([[0.0], [0.5], [1.0], [2.0], [-1.0]]))
    np.testing.assert_allclose(scores, np.log([4 / 6, 2 / 6, 2 / 6, 1 / 6, 1 / 6]), rtol=1e-15)
    np.testing.assert_array_equal(est.decision_function(np.array([[0.5]])), scores[1:2])


@pytest.mark.parametrize("bins", ["auto", "fd", 7, [-1.0, 0.0, 0.5, 1.0, 3.0]])
def test_scores_follow_the_bin_scan(bins):
    X = table()
    est = SPAD(bins=bins).fit(pd.DataFrame(X))
    assert len(est.hist_) == len(est.bin_edges_) == 3
    Y = np.vstack([X[:50], table(40, seed=1) * 1.5, est.bin_edges_[0][None, :3].repeat(1, 0)])
    np.testing.assert_allclose(est.anomaly_score(Y), scan_scores(Y, est), rtol=1e-12)
    np.testing.assert_allclose(est.decision_function(pd.DataFrame(Y)), scan_scores(Y, est), rtol=1e-12)
    if not isinstance(bins, list):
        # a training value always finds the bin that counted it
        assert (est.anomaly_score(X) > 3 * np.log(1 / (200 + max(len(h) for h in est.hist_)))).all()


def test_constant_column_single_row_and_refit():
    est = SPAD().fit(np.full((10, 1), 3.0))
    assert est.anomaly_score(np.array([[3.0], [9.0]])) == pytest.approx([0.0, np.log(1 / 11)])
    one = SPAD().fit(np.array([[1.0, 2.0]]))
    assert one.anomaly_score(np.array([[1.0, 2.0]]))[0] == pytest.approx(0.0)
    est.fit(np.array([[0.0], [1.0]]))
    assert est.n_samples == 2 and len(est.hist_) == 1 and est.hist_[0].sum() == 2


def test_errors_and_state():
    est = SPAD()
    assert est.hist_ == [] and est.bin_edges_ == [] and not hasattr(est, "n_samples")
    with pytest.raises(RuntimeError, match="^You must have trained model!$"):
        est.anomaly_score(np.array([[np.nan]]))
    with pytest.raises(ValueError):
        est.fit(np.array([[np.inf, 1.0]]))
    assert est.hist_ == []
    est.fit(table())
    # another width would be scored against the wrong features' histograms
    for width in (2, 4):
        with pytest.raises(ValueError, match=f"X has {width} features, but SPAD was trained on 3 features"):
            est.anomaly_score(np.zeros((2, width)))
    with pytest.raises(ValueError):
        SPAD(bins="no-such-rule").fit(table())
    with pytest.raises(ValueError, match="has no bin"):
        SPAD(bins=[1.0]).fit(table()).anomaly_score(table(3))
    assert clone(est).hist_ == [] and clone(est).get_params() == {"bins": "auto"}
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.anomaly_score(table(20, 3)), est.anomaly_score(table(20, 3)))
