import inspect
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.hotelling_squared_detector import HotellingT2


def table(n=40, p=3, seed=0):
    return np.random.RandomState(seed).normal(size=(n, p))


def reference(train, block):
    n1 = len(train)
    rows = block[~np.isnan(block).any(axis=1)]
    n2 = len(rows)
    d = train.mean(axis=0) - rows.mean(axis=0)
    V = ((n1 - 1) * np.cov(train.T) + (n2 - 1) * np.cov(rows.T)) / (n1 + n2 - 1.0)
    return n1 * n2 * d @ np.linalg.inv(V) @ d / (n1 + n2)


def test_statistic_and_forms():
    assert len(inspect.signature(HotellingT2).parameters) == 0
    with pytest.raises(TypeError):
        HotellingT2(1)
    det = HotellingT2()
    assert det.get_params() == {} and det.train_cov is None
    train, block = table(), table(10, seed=1) + 0.5
    block[3, 1] = np.nan
    assert det.fit(train) is det and det.train_num_rows == 40 and det.train_num_col == 3
    expected = reference(train, block)
    for X in (block, pd.DataFrame(block)):
        for op in (det.anomaly_score, det.predict, det.decision_function):
            assert op(X) == pytest.approx(expected, rel=1e-12)
    centred = np.vstack([table(5, seed=2)] * 2)
    centred = centred - centred.mean(axis=0) + train.mean(axis=0)
    assert det.anomaly_score(centred) == pytest.approx(0.0, abs=1e-12)
    assert pickle.loads(pickle.dumps(det)).anomaly_score(block) == pytest.approx(expected)


def test_failures():
    det = HotellingT2()
    with pytest.raises(Exception, match="You must call fit method"):
        det.predict(table())
    with pytest.raises(Exception, match="Column does not match"):
        det.anomaly_score(table())
    det.fit(table())
    with pytest.raises(Exception, match="Column does not match"):
        det.decision_function(table(p=2))
    one = HotellingT2().fit(table(p=1))
    assert one.anomaly_score(table(10, p=1, seed=3)) is None



def with_missing(block, missing):
    out = block.astype(object)
    out[3, 1] = missing
    return out


# Tables of Python numbers (object cells, a missing one as None or NaN) and the float table each stands for.
OBJECT_TABLES = [
    ("object array", lambda b: b.astype(object), False),
    ("object frame", lambda b: pd.DataFrame(b.astype(object)), False),
    ("None cell", lambda b: with_missing(b, None), True),
    ("NaN cell", lambda b: with_missing(b, np.nan), True),
]


@pytest.mark.parametrize("make, missing", [c[1:] for c in OBJECT_TABLES], ids=[c[0] for c in OBJECT_TABLES])
@pytest.mark.parametrize("rows", [10, 5, 1])
def test_tables_of_python_numbers_score_as_float_tables(make, missing, rows):
    train, block = table(), table(10, seed=1) + 0.5
    numeric = block.copy()
    if missing:
        numeric[3, 1] = np.nan
    det = HotellingT2().fit(train)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a block of one row has no covariance
        got, expected = det.anomaly_score(make(block)[:rows]), det.anomaly_score(numeric[:rows])
    assert np.array_equal(got, expected, equal_nan=True)
    fitted = HotellingT2().fit(train.astype(object))
    assert fitted.train_cov.dtype == np.float64
    np.testing.assert_array_equal(fitted.train_cov, det.train_cov)
