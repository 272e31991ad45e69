"""Lag, look-ahead and target windows of short tables."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone

import zentra_ts_libs.sklearn.compact_window_transformers as cw
from zentra_ts_libs.sklearn.compact_window_transformers import (SmallDataWindowExogenousTransformer,
                                                                SmallDataWindowTargetTransformer,
                                                                SmallDataWindowTransformer)

NAN = np.nan


def column(values):
    return np.asarray(values, dtype=float).reshape(-1, 1)


def test_module_contents_bases_and_parameters():
    import logging
    assert cw.logger is logging.getLogger()
    names = [n for n, v in vars(cw).items() if isinstance(v, type) and v.__module__ == cw.__name__]
    assert names == ["SmallDataWindowTransformer", "SmallDataWindowExogenousTransformer",
                     "SmallDataWindowTargetTransformer"]
    for cls in (SmallDataWindowTransformer, SmallDataWindowExogenousTransformer, SmallDataWindowTargetTransformer):
        assert cls.__bases__ == (BaseEstimator,) and not hasattr(cls, "fit_transform")
    assert SmallDataWindowTransformer(4, True).get_params() == {"lookback_window": 4,
                                                                 "cache_last_window_trainset": True}
    assert SmallDataWindowExogenousTransformer(2, [1]).get_params() == {"lookback_window": 2,
                                                                         "lookahead_columns": [1]}
    assert SmallDataWindowTargetTransformer(prediction_horizon=3).get_params() == {"prediction_horizon": 3}
    with pytest.raises(TypeError):
        SmallDataWindowTargetTransformer()


def test_window_layout_oldest_block_first():
    X = np.arange(12.0).reshape(6, 2)
    got = SmallDataWindowTransformer(3).fit(X).transform(X)
    assert got.shape == (6, 6)
    # row t: column 0 at t-2, column 1 at t-2, column 0 at t-1, ..., column 1 at t
    np.testing.assert_array_equal(got[0], [NAN, NAN, NAN, NAN, 0, 1])
    np.testing.assert_array_equal(got[4], [4, 5, 6, 7, 8, 9])


@pytest.mark.parametrize("columns, chosen", [(6, 20), (5, 30)])
def test_fit_chooses_the_look_back_without_changing_the_parameter(columns, chosen):
    t = SmallDataWindowTransformer()
    t.fit(np.zeros((4, columns)))
    assert t.lookback_window_ == chosen and t.get_params()["lookback_window"] is None
    assert t.transform(np.zeros((4, columns))).shape == (4, chosen * columns)
    # a refit on a table of the other width chooses again
    t.fit(np.zeros((4, 11 - columns)))
    assert t.lookback_window_ == 50 - chosen


def test_look_back_one_is_the_table_in_its_own_type():
    X = np.arange(6).reshape(3, 2)
    got = SmallDataWindowTransformer(1).fit(X).transform(X)
    assert got.dtype == X.dtype and got is not X
    np.testing.assert_array_equal(got, X)


def test_transform_before_fit_without_look_back_is_a_clear_error():
    with pytest.raises(ValueError, match="look-back"):
        SmallDataWindowTransformer().transform(np.zeros((3, 2)))


def test_short_table_without_caching_lacks_its_oldest_blocks():
    got = SmallDataWindowTransformer(4).fit(column(range(10))).transform(column([1, 2]))
    np.testing.assert_array_equal(got, [[NAN, NAN, NAN, 1], [NAN, NAN, 1, 2]])


def test_cached_training_window_completes_a_following_table():
    train = column(range(10))
    t = SmallDataWindowTransformer(4, True).fit(train)
    np.testing.assert_array_equal(t.X_train_last_window_, train[6:])
    own = t.transform(train)
    assert own.shape == (10, 4) and np.isnan(own[:3]).any(axis=1).all() and not np.isnan(own[3:]).any()
    np.testing.assert_array_equal(t.transform(column([10, 11, 12])),
                                  [[7, 8, 9, 10], [8, 9, 10, 11], [9, 10, 11, 12]])
    following = t.transform(column(range(20, 28)))  # does not end with rows 6 to 9
    assert following.shape == (8, 4) and not np.isnan(following).any()
    np.testing.assert_array_equal(following[0], [7, 8, 9, 20])


def test_training_table_shorter_than_the_window_is_windowed_on_its_own():
    train = column([1, 2, 3])
    t = SmallDataWindowTransformer(5, True).fit(train)
    np.testing.assert_array_equal(t.transform(train),
                                  [[NAN] * 4 + [1], [NAN] * 3 + [1, 2], [NAN] * 2 + [1, 2, 3]])
    # a following table still takes its lags from the training rows
    np.testing.assert_array_equal(t.transform(column([4])), [[NAN, 1, 2, 3, 4]])


def test_missing_values_of_the_training_tail_still_match_it():
    train = column([0, 1, 2, NAN, 4, 5])
    t = SmallDataWindowTransformer(3, True).fit(train)
    np.testing.assert_array_equal(t.transform(train), SmallDataWindowTransformer(3).fit(train).transform(train))
    # a following table with a gap of its own follows the remembered rows
    np.testing.assert_array_equal(t.transform(column([NAN, 7])), [[4, 5, NAN], [5, NAN, 7]])


def test_cached_transform_of_no_rows_gives_no_rows():
    t = SmallDataWindowTransformer(3, True).fit(np.arange(10.0).reshape(5, 2))
    assert t.transform(np.zeros((0, 2))).shape == (0, 6)


def test_caching_before_fit_is_a_clear_error():
    with pytest.raises(ValueError, match="fit"):
        SmallDataWindowTransformer(3, True).transform(np.zeros((3, 1)))


@pytest.mark.parametrize("dtype, expected", [(np.int64, np.float64), (np.float32, np.float32)])
def test_result_types(dtype, expected):
    got = SmallDataWindowTransformer(2).fit(np.zeros((3, 1))).transform(np.arange(3, dtype=dtype).reshape(3, 1))
    assert got.dtype == expected


def test_look_ahead_layout():
    X = np.arange(12.0).reshape(6, 2)
    t = SmallDataWindowExogenousTransformer(2, [1])
    assert t.lookahead_window == 1 and t.window_transformer.get_params() == {
        "lookback_window": 2, "cache_last_window_trainset": False}
    got = t.fit(X).transform(X)
    # column 0 at t-1, column 1 at t-1, column 0 at t, column 1 at t, column 1 at t+1
    np.testing.assert_array_equal(got[1], [0, 1, 2, 3, 5])
    np.testing.assert_array_equal(got[5], [8, 9, 10, 11, NAN])


@pytest.mark.parametrize("columns, width", [([], 4), (1, 5), ([1, 0], 6)])
def test_look_ahead_columns_forms(columns, width):
    X = np.arange(12.0).reshape(6, 2)
    got = SmallDataWindowExogenousTransformer(2, columns).fit(X).transform(X)
    assert got.shape == (6, width)
    if width == 6:
        np.testing.assert_array_equal(got[0, 4:], [3, 2])


def test_look_ahead_without_columns_is_a_clear_error():
    with pytest.raises(ValueError, match="lookahead_columns"):
        SmallDataWindowExogenousTransformer(2).fit(np.zeros((3, 2))).transform(np.zeros((3, 2)))


def test_set_params_reaches_the_inner_lag_transformer_at_fit():
    X = np.arange(12.0).reshape(6, 2)
    t = SmallDataWindowExogenousTransformer(2, [0]).set_params(lookback_window=3)
    assert t.fit(X).transform(X).shape == (6, 7)
    chosen = SmallDataWindowExogenousTransformer(None, [0]).fit(X)
    assert chosen.lookback_window is None and chosen.window_transformer.lookback_window_ == 30


def test_target_layout():
    rows = np.arange(9.0).reshape(3, 3)
    got = SmallDataWindowTargetTransformer(2).fit(rows).transform(X=rows)
    np.testing.assert_array_equal(got, [list(rows[1]) + list(rows[2]), list(rows[2]) + [NAN] * 3, [NAN] * 6])
    one = SmallDataWindowTargetTransformer(3).transform(np.arange(4))
    np.testing.assert_array_equal(one, [[1, 2, 3], [2, 3, NAN], [3, NAN, NAN], [NAN, NAN, NAN]])
    assert one.dtype == np.float64
    assert SmallDataWindowTargetTransformer(2).transform(np.zeros((0, 3))).shape == (0, 6)
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    np.testing.assert_array_equal(SmallDataWindowTargetTransformer(1).transform(frame), [[2, 4], [NAN, NAN]])
    with pytest.raises(ValueError):
        SmallDataWindowTargetTransformer(0).transform(rows)


def test_clone_and_pickle_keep_the_windows():
    train = column(range(10))
    t = SmallDataWindowTransformer(4, True).fit(train)
    restored = pickle.loads(pickle.dumps(t))
    np.testing.assert_array_equal(restored.transform(column([10])), t.transform(column([10])))
    fresh = clone(t)
    assert fresh.X_train_last_window_ is None and not hasattr(fresh, "lookback_window_")
