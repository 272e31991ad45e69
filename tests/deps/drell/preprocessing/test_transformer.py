import pickle

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.preprocessing.transformer import DataStationarizer


def table(n=300):
    rng = np.random.default_rng(0)
    return np.c_[np.cumsum(rng.normal(size=n)), rng.normal(size=n), np.full(n, 3.0)]


@pytest.mark.parametrize("targets, marked", [(None, [0]), ([1, 2], []), ([0, 0, -3], [0])])
def test_differences_unit_root_columns_only(targets, marked):
    X = table()
    est = DataStationarizer(target_columns=targets).fit(X)
    assert est.differenced_columns_ == marked
    out = est.transform(X)
    assert out.shape == X.shape and out.dtype == np.float64
    for j in range(3):
        if j in marked:
            assert out[0, j] == 0 and np.allclose(out[1:, j], np.diff(X[:, j]))
        else:
            assert np.array_equal(out[:, j], X[:, j])


def test_frames_short_columns_pickling_and_errors():
    X = table()
    frame = pd.DataFrame(X, columns=list("abc"))
    est = DataStationarizer(feature_columns=[0, 1], target_columns=[0]).fit(frame)
    np.testing.assert_array_equal(est.fit_transform(frame), est.transform(X))
    assert frame.equals(pd.DataFrame(X, columns=list("abc")))
    # too few finite values for the unit-root test: the column passes unchanged
    short = np.c_[np.cumsum(np.ones(11)), np.r_[np.arange(20.0), [np.nan] * 10][:11]]
    assert DataStationarizer().fit(short).differenced_columns_ == []
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.transform(X[:5]), est.transform(X[:5]))
    assert est.transform(X[:1]).tolist() == [[0.0, X[0, 1], 3.0]]
    with pytest.raises(ValueError, match="3 features"):
        est.transform(X[:, :2])
    with pytest.raises(ValueError, match="2-D"):
        DataStationarizer().fit(np.zeros(5))
    with pytest.raises(IndexError, match="out of range"):
        DataStationarizer(target_columns=[3]).fit(X)
    with pytest.raises(TypeError, match="positions"):
        DataStationarizer(target_columns=["a"]).fit(X)
