"""Lag windows of several series and their row-by-row standardisation."""
import logging
import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import NotFittedError

import zentra_ts_libs.sklearn.row_centering_transformers as rc
from zentra_ts_libs.sklearn.row_centering_transformers import (StandardRowMeanCenter, StandardRowMeanCenterMTS,
                                                               WindowStandardRowMeanCenterMTS,
                                                               WindowStandardRowMeanCenterUTS, WindowTransformerMTS)
from zentra_ts_libs.utils.messages.messages import Messages

NAN = np.nan
S = np.sqrt(1.5)  # 1.2247...: (v - mean) / population deviation of three consecutive values


def text(message_id):
    return Messages.get_message(message_id=message_id)


def test_module_facts_and_parameters():
    assert rc.logger is logging.getLogger()
    for cls in (WindowTransformerMTS, StandardRowMeanCenter, StandardRowMeanCenterMTS,
                WindowStandardRowMeanCenterUTS, WindowStandardRowMeanCenterMTS):
        assert cls.__bases__ == (BaseEstimator,)
    assert WindowTransformerMTS().get_params() == {"lookback_window": None, "prediction_horizon": 1}
    assert StandardRowMeanCenter().get_params() == {"add_noise": True, "noise_var": 1e-05, "random_state": 42}
    assert StandardRowMeanCenterMTS(3).get_params() == {"lookback_window": 3, "random_state": 42}
    expected = {"lookback_window": 10, "prediction_horizon": 1, "random_state": 42}
    assert WindowStandardRowMeanCenterUTS().get_params() == expected
    assert WindowStandardRowMeanCenterMTS().get_params() == expected


# ------------------------------------------------------------------ WindowTransformerMTS

def test_lag_windows_with_target():
    a, b = np.arange(6.0), np.arange(10.0, 16.0)
    X = np.column_stack([a, b])
    Xw, yw = WindowTransformerMTS(3).fit_transform(X, X + 100)
    np.testing.assert_array_equal(Xw, [[0, 1, 2, 10, 11, 12], [1, 2, 3, 11, 12, 13], [2, 3, 4, 12, 13, 14]])
    np.testing.assert_array_equal(yw, [[103, 113], [104, 114], [105, 115]])
    assert Xw.dtype == yw.dtype == np.float64


def test_lag_windows_without_target_fill_the_missing_lags_with_column_means():
    a = np.arange(6.0).reshape(-1, 1)
    Xw, yw = WindowTransformerMTS(3).transform(a)
    assert yw is None and Xw.shape == (6, 3)
    m2, m1 = a[:4].mean(), a[:5].mean()
    np.testing.assert_array_equal(Xw[0], [m2, m1, 0])
    np.testing.assert_array_equal(Xw[1], [m2, 0, 1])
    np.testing.assert_array_equal(Xw[5], [3, 4, 5])


def test_lag_feature_and_target_layouts():
    t = WindowTransformerMTS(2, prediction_horizon=2)
    X = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(t.transform_feature_(X=X), [[NAN, NAN, 0, 1], [0, 1, 2, 3], [2, 3, 4, 5]])
    np.testing.assert_array_equal(t.transform_target_(X=X), [[2, 3, 4, 5], [4, 5, NAN, NAN], [NAN] * 4])


@pytest.mark.parametrize("L", [1, 0])
def test_look_back_one_pairs_each_value_with_the_next(L):
    X = np.arange(4.0).reshape(-1, 1)
    Xw, yw = WindowTransformerMTS(L).transform(X, X)
    np.testing.assert_array_equal(Xw, [[0], [1], [2]])
    np.testing.assert_array_equal(yw, [[1], [2], [3]])


def test_lag_windows_edge_cases():
    Xw, yw = WindowTransformerMTS(4).transform(np.zeros((3, 2)), np.zeros((3, 2)))
    assert Xw.shape == (0, 8) and yw.shape == (0, 2)
    assert WindowTransformerMTS().transform(np.zeros((3, 0))) == (None, None)
    with pytest.raises(ValueError, match=text("VERERIVEZIRU0008E")):
        WindowTransformerMTS().transform(np.zeros((3, 1)))
    # fewer rows than the look-back: the lag columns with no value are dropped by the imputer
    Xw, _ = WindowTransformerMTS(5).transform(np.arange(3.0).reshape(-1, 1))
    assert Xw.shape == (3, 3)


def test_rows_with_a_gap_go_for_every_series_alike():
    a = np.arange(8.0)
    b = np.arange(8.0) + 10
    b[5] = NAN
    X = np.column_stack([a, b])
    Xw, yw = WindowTransformerMTS(2).transform(X, X)
    # b's gap at row 5 removes the windows of steps 4 (its target), 5 and 6 for both series
    np.testing.assert_array_equal(Xw, [[0, 1, 10, 11], [1, 2, 11, 12], [2, 3, 12, 13]])
    np.testing.assert_array_equal(yw, [[2, 12], [3, 13], [4, 14]])
    # gaps at different places of equal size keep the rows of both series lined up
    c = np.arange(8.0) + 20
    c[1] = NAN
    Xw, yw = WindowTransformerMTS(2).transform(np.column_stack([a, b, c]), np.column_stack([a, b, c]))
    for row, target in zip(Xw, yw):
        assert row[1] + 10 == row[3] and row[1] + 20 == row[5] and target[0] + 10 == target[1]


def test_a_target_with_a_longer_horizon_is_refused():
    with pytest.raises(ValueError, match="prediction_horizon 1"):
        WindowTransformerMTS(2, 2).transform(np.zeros((5, 1)), np.zeros((5, 1)))


# ------------------------------------------------------------------ StandardRowMeanCenter

def test_row_standardisation_worked_examples():
    r = StandardRowMeanCenter(add_noise=False)
    Xs, ys = r.fit_transform(np.array([[1.0, 2, 3], [5, 5, 5]]), np.array([[4.0], [7]]))
    np.testing.assert_allclose(Xs, [[-S, 0, S], [0, 0, 0]])
    np.testing.assert_allclose(ys, [[2 * S], [2]])
    np.testing.assert_allclose(r.X_mu, [[2], [5]])
    np.testing.assert_allclose(r.X_std, [[np.sqrt(2 / 3)], [1.0]])
    np.testing.assert_array_equal(r.zero_std_idx, [1])
    assert r.X_mu.shape == r.X_std.shape == (2, 1) and r.zero_std_idx.dtype == np.int64


def test_rows_without_spread_become_seeded_noise():
    X = np.array([[5.0, 5, 5], [1, 2, 3], [7, 7, 7]])
    Xs, ys = StandardRowMeanCenter().fit_transform(X, np.array([[7.0], [4], [9]]))
    np.testing.assert_allclose(Xs[1], [-S, 0, S])
    expected = np.random.default_rng(42).normal(0, 1e-05, size=(2, 3))
    np.testing.assert_array_equal(Xs[[0, 2]], expected)
    np.testing.assert_allclose(ys.ravel(), [2, 2 * S, 2])  # the target never gets noise
    other = StandardRowMeanCenter(random_state=7).fit_transform(X)[0]
    assert not np.array_equal(other[[0, 2]], expected)
    one_column = StandardRowMeanCenter(add_noise=False).fit_transform(np.arange(3.0).reshape(-1, 1))[0]
    np.testing.assert_array_equal(one_column, np.zeros((3, 1)))


def test_noise_stream_continues_across_fits():
    r = StandardRowMeanCenter()
    X = np.array([[1.0, 1], [1, 2]])
    first, second = r.fit_transform(X)[0], r.fit_transform(X)[0]
    np.testing.assert_array_equal(first[1], second[1])
    assert not np.array_equal(first[0], second[0])


def test_row_inverse_and_target_of_several_columns():
    r = StandardRowMeanCenter()
    X = np.array([[1.0, 2, 3], [2, 4, 9]])
    y = np.array([[4.0, 0], [1, 3]])
    _, ys = r.fit_transform(X, y)
    assert ys.shape == (2, 2)
    np.testing.assert_allclose(r.inverse_transform(ys[:, 0]), y[:, :1])
    np.testing.assert_allclose(r.inverse_transform(ys[:, 1:]), y[:, 1:], atol=1e-12)
    with pytest.raises(ValueError, match="broadcast"):
        r.inverse_transform(np.zeros(3))
    single = StandardRowMeanCenter().fit(np.array([[1.0, 3]]))
    np.testing.assert_allclose(single.inverse_transform(np.array([0.0, 1, -1])), [[2], [3], [1]])


def test_missing_values_give_missing_rows():
    r = StandardRowMeanCenter()
    Xs, _ = r.fit_transform(np.array([[1.0, NAN], [1, 1]]))
    assert np.isnan(Xs[0]).all() and list(r.zero_std_idx) == [1]


def test_negative_noise_is_refused_by_the_generator():
    with pytest.raises(ValueError):
        StandardRowMeanCenter(noise_var=-1.0).fit_transform(np.ones((1, 2)))


# ------------------------------------------------------------------ StandardRowMeanCenterMTS

def test_block_standardisation_and_inverse():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(5, 14))
    y = rng.normal(size=(5, 4))
    c = StandardRowMeanCenterMTS(4)
    Xs, ys = c.fit_transform(X, y)
    assert len(c.transformers) == 3 and Xs.shape == (5, 12) and ys.shape == (5, 3)
    block = X[:, 4:8]
    np.testing.assert_allclose(Xs[:, 4:8], (block - block.mean(1, keepdims=True)) / block.std(1, keepdims=True))
    np.testing.assert_allclose(c.inverse_transform(ys), y[:, :3])
    np.testing.assert_allclose(c.inverse_transform(ys[:, 0]), y[:, :1])
    assert c.transform(X)[1] is None
    assert c.transform(np.zeros((2, 3))) == (None, None)


def test_block_seeds_come_from_the_generator_in_series_order():
    c = StandardRowMeanCenterMTS(2, random_state=5).fit(np.zeros((1, 6)))
    draws = np.random.default_rng(5).integers(1000000, size=3)
    assert [t.random_state for t in c.transformers] == list(draws)
    X = np.array([[1.0, 1, 2, 3, 4, 4]])
    a = StandardRowMeanCenterMTS(2).fit_transform(X)[0]
    b = StandardRowMeanCenterMTS(2).fit_transform(X)[0]
    np.testing.assert_array_equal(a, b)
    assert abs(a[0, 0]) < 1e-3 and a[0, 0] != 0  # a constant block became noise
    np.testing.assert_allclose(a[0, 2:4], [-1, 1])


def test_block_errors_carry_the_catalogue_texts():
    with pytest.raises(ValueError, match=text("VERERIVEZIRU0008E")):
        StandardRowMeanCenterMTS()
    c = StandardRowMeanCenterMTS(2)
    with pytest.raises(ValueError, match=text("VERERIVEZIRU0009E")):
        c.inverse_transform(np.zeros((1, 1)))
    with pytest.raises(ValueError, match=text("VERERIVEZIRU0009E")):
        c.transform(np.zeros((1, 4)))
    c.fit_transform(np.arange(4.0).reshape(1, 4))
    with pytest.raises(ValueError, match=text("VERERIVEZIRU0010E")):
        c.inverse_transform(None)
    with pytest.raises(ZeroDivisionError):
        StandardRowMeanCenterMTS(0).fit(np.zeros((1, 2)))


def test_single_window_statistics_apply_to_every_prediction_row():
    c = StandardRowMeanCenterMTS(3)
    c.fit_transform(np.array([[1.0, 2, 3, 10, 20, 30]]))
    np.testing.assert_allclose(c.inverse_transform(np.array([[0.0, 1.0]])), [[2, 20 + np.sqrt(200 / 3)]])


# ------------------------------------------------------------------ window and row centring

def test_one_series_window_centring():
    u = WindowStandardRowMeanCenterUTS(3)
    Xs, ys = u.fit_transform(np.arange(1.0, 7.0), np.arange(1.0, 7.0))
    np.testing.assert_allclose(Xs, [[-S, 0, S]] * 3)
    np.testing.assert_allclose(ys, [[2 * S]] * 3)
    np.testing.assert_allclose(u.inverse_transform(ys), [[4], [5], [6]])
    raw = WindowStandardRowMeanCenterUTS(3)
    Xs, ys = raw.transform(np.arange(1.0, 7.0))
    assert ys is None and Xs.shape == (6, 3)
    np.testing.assert_allclose(raw.row_transformer.X_mu.ravel()[:2], [np.mean([2.5, 3, 1]), np.mean([2.5, 1, 2])])


def test_one_series_drops_the_windows_touching_a_gap():
    x = np.arange(1.0, 9.0)
    x[4] = NAN
    Xs, ys = WindowStandardRowMeanCenterUTS(2, random_state=0).transform(x, x)
    # kept time steps: 1, 2 (target 3 ok, step 3's target is the gap), 6
    assert Xs.shape == (3, 2) and ys.shape == (3, 1)
    with pytest.raises(ValueError, match="prediction_horizon 1"):
        WindowStandardRowMeanCenterUTS(2, 2).transform(x, x)


def test_several_series_window_centring():
    A = np.column_stack([np.arange(1.0, 7.0), np.arange(10.0, 70.0, 10)])
    m = WindowStandardRowMeanCenterMTS(3)
    Xs, ys = m.fit_transform(A, A)
    np.testing.assert_allclose(Xs, [[-S, 0, S, -S, 0, S]] * 3, rtol=1e-12)
    np.testing.assert_allclose(ys, [[2 * S, 2 * S]] * 3)
    np.testing.assert_allclose(m.inverse_transform(ys), A[3:])
    Xs, ys = m.transform(A)
    assert Xs.shape == (6, 6) and ys is None
    np.testing.assert_allclose(m.inverse_transform(np.zeros(6)), m.row_transformers[0].row_transformer.X_mu)
    draws = np.random.default_rng(42).integers(1000000, size=2)
    assert [t.random_state for t in m.row_transformers] == list(draws)
    assert [t.random_state for t in clone(m).fit(A).row_transformers] == list(draws)


def test_several_series_before_fit_print_and_raise(capsys):
    m = WindowStandardRowMeanCenterMTS(3)
    with pytest.raises(NotFittedError):
        m.transform(np.zeros((4, 2)))
    with pytest.raises(NotFittedError):
        m.inverse_transform(np.zeros((4, 2)))
    assert capsys.readouterr().out == "ERROR: row_transformers is None\n" * 2
    m.fit(np.zeros((4, 2)))
    assert m.inverse_transform(None) is None
    assert capsys.readouterr().out == "ERROR: y is None\n"


def test_several_series_with_gaps_at_different_steps_are_refused():
    A = np.column_stack([np.arange(8.0), np.arange(8.0)])
    A[2, 0] = NAN
    A[5, 1] = NAN
    m = WindowStandardRowMeanCenterMTS(2).fit(A)
    with pytest.raises(ValueError, match="line up"):
        m.transform(A, A)


def test_several_series_of_no_columns():
    m = WindowStandardRowMeanCenterMTS(3).fit(np.zeros((4, 0)))
    assert m.row_transformers == [] and m.transform(np.zeros((4, 0))) == (None, None)
    assert m.inverse_transform(np.zeros((4, 0))) is None


def test_pickled_transformers_continue_the_same_noise():
    c = StandardRowMeanCenterMTS(2).fit(np.zeros((1, 4)))
    X = np.array([[3.0, 3, 1, 2]])
    restored = pickle.loads(pickle.dumps(c))
    np.testing.assert_array_equal(restored.transform(X)[0], c.transform(X)[0])
