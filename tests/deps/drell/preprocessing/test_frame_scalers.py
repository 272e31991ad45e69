import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from zentra_ts_libs.deps.drell.preprocessing import frame_scalers as fs


def frame():
    return pd.DataFrame({"a": [1.0, 2, 3, 4], "b": [1.0, 2, 3, np.nan]}, index=[10, 11, 12, 13])


def test_forward_and_reverse_with_and_without_dropna():
    s = fs.StandardScaler()
    out = s.forward_transform(frame())
    z = 1.224744871391589
    np.testing.assert_allclose(out["a"], [-z, 0, z, 2 * z], rtol=1e-6)
    np.testing.assert_allclose(out["b"].iloc[:3], [-z, 0, z], rtol=1e-6)
    assert np.isnan(out["b"].iloc[3]) and list(out.index) == [10, 11, 12, 13]
    back = s.reverse_transform(out)
    assert list(back.index) == [0, 1, 2] and list(back.columns) == ["a", "b"]
    np.testing.assert_allclose(back.values, [[1, 1], [2, 2], [3, 3]])
    kept = fs.StandardScaler().forward_transform(frame(), dropna=False)
    np.testing.assert_allclose(kept["a"], [-1.3416, -0.4472, 0.4472, 1.3416], atol=1e-4)
    np.testing.assert_allclose(kept["b"].iloc[:3], out["b"].iloc[:3])
    pd.testing.assert_frame_equal(fs.standard_scaler(frame(), False), kept)
    assert fs.SKLStandardScaler is __import__("sklearn.preprocessing").preprocessing.StandardScaler


def test_statistics_are_replaced_and_unfitted_reverse_fails():
    s = fs.StandardScaler()
    with pytest.raises(NotFittedError):
        s.reverse_transform(frame())
    s.forward_transform(frame())
    s.forward_transform(pd.DataFrame({"a": [10.0, 20], "b": [0.0, 2]}))
    np.testing.assert_allclose(s.reverse_transform(pd.DataFrame({"a": [0.0], "b": [0.0]})).values, [[15, 1]])


def test_constant_columns_and_min_max():
    const = pd.DataFrame({"c": [5.0, 5, 5], "d": [2.0, 4, 6]})
    assert (fs.StandardScaler().forward_transform(const)["c"] == 0).all()
    with pytest.warns(RuntimeWarning, match="constant"):
        out = fs.min_max_scaler(const)
    assert out["c"].isna().all()
    np.testing.assert_allclose(out["d"], [0, 0.5, 1])
    with pytest.raises(ValueError):
        fs.min_max_scaler(pd.DataFrame({"a": [np.nan]}))
