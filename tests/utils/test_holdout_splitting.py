"""make_holdout_split: training and holdout matrices and their row positions."""
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.utils.holdout_splitting import make_holdout_split
from zentra_ts_libs.utils.messages.messages import Messages

F = "forecasting"
A = "timeseries_anomaly_prediction"


def table(n=100, start=0):
    """Numbers 0..n-1 in column p, scaled copies in q, r, s and hourly times in t."""
    v = np.arange(start, start + n, dtype=float)
    return pd.DataFrame({"p": v, "q": 10 * v, "r": 100 * v, "s": 1000 * v,
                         "t": pd.date_range("2020-01-01", periods=n, freq="H") + pd.Timedelta(hours=start)})


def rows(a):
    return a[:, 0].tolist() if a.ndim == 2 else a.tolist()


@pytest.mark.parametrize(
    "n, test_size, lookback, train, x_rows, y_rows",
    [
        (100, None, 0, 80, (80, 100), (80, 100)),
        (101, 0.25, 0, 76, (76, 101), (76, 101)),
        (120, 30.9, 0, 90, (90, 120), (90, 120)),
        (100, 20, 5, 80, (75, 100), (80, 100)),
        (100, 20, 80, 80, (0, 100), (80, 100)),
    ],
)
def test_forecasting_split_layout(n, test_size, lookback, train, x_rows, y_rows):
    X_train, X_test, y_train, y_test, i_xtr, i_xte, i_ytr, i_yte = make_holdout_split(
        table(n), target_columns=["p"], test_size=test_size, feature_columns=["p", "q"], timestamp_column="t",
        lookback_window=lookback)
    assert X_train.dtype == np.float64 and X_train.shape == (train, 2) and y_train.shape == (train, 1)
    assert rows(X_train) == rows(y_train) == list(range(train))
    assert rows(X_test) == list(range(*x_rows)) and rows(y_test) == list(range(*y_rows))
    for got, expected in [(i_xtr, (0, train)), (i_ytr, (0, train)), (i_xte, x_rows), (i_yte, y_rows)]:
        assert got.dtype == np.int64 and got.tolist() == list(range(*expected))
    assert np.shares_memory(X_test, X_train) == (lookback > 0)


@pytest.mark.parametrize(
    "targets, features, x_cols, y_cols",
    [
        (["p", "s"], ["r", "p"], ["r", "p", "s"], ["p", "s"]),
        ([3, 0], [2, 0], ["r", "p", "s"], ["s", "p"]),
        (["q", "p"], None, ["q", "p"], ["q", "p"]),
        ("q", -1, ["q"], ["q"]),
    ],
)
def test_forecasting_data_columns(targets, features, x_cols, y_cols):
    df = table(100)
    X_train, X_test, y_train, y_test = make_holdout_split(df, targets, F, 10, features, return_indices=False)
    np.testing.assert_array_equal(np.vstack([X_train, X_test]), df[x_cols].to_numpy())
    np.testing.assert_array_equal(np.vstack([y_train, y_test]), df[y_cols].to_numpy())


@pytest.mark.parametrize("lookback", [81, -1])
def test_forecasting_lookback_outside_the_training_rows(lookback):
    with pytest.raises(ValueError, match=r"^lookback_window must be between 0 and the 80 training rows, got -?\d+$"):
        make_holdout_split(table(100), ["p"], lookback_window=lookback)


def test_forecasting_user_holdout_rows_come_last():
    warn = []
    X_test, y_test, i_x, i_y = make_holdout_split(
        table(100), ["p"], test_dataset=table(30, start=100), timestamp_column="t", return_only_holdout=True,
        warn_msg=warn, lookback_window=2)
    assert rows(y_test) == list(range(100, 130)) and rows(X_test) == list(range(98, 130))
    assert i_x.tolist() == list(range(98, 130)) and i_y.tolist() == list(range(100, 130)) and warn == []


@pytest.mark.parametrize(
    "n, test_size, train",
    [(100, None, 80), (104, None, 84), (100, 25, 75), (100, 0.3, 70)],
)
def test_anomaly_split_layout(n, test_size, train):
    X_train, X_test, y_train, y_test, i_xtr, i_xte, i_ytr, i_yte = make_holdout_split(
        table(n), learning_type=A, test_size=test_size, feature_columns=["q", "p"], timestamp_column="t")
    assert X_train.shape == (train, 2) and X_test.shape == (n - train, 2)
    assert X_train[:, 0].tolist() == list(range(train)) and X_train[:, 1].tolist() == [10.0 * i for i in range(train)]
    assert y_train.shape == (train, 1) and np.isnan(y_test).all()
    assert i_xtr.tolist() == i_ytr.tolist() == list(range(train))
    assert i_xte.tolist() == i_yte.tolist() == list(range(train, n)) and i_xte.dtype == np.int64


def test_anomaly_split_ignores_targets_and_lookback():
    first = make_holdout_split(table(100), ["s"], A, None, ["p"], lookback_window=7)
    second = make_holdout_split(table(100), None, A, None, ["p"])
    third = make_holdout_split(table(100), None, A, None, ["p"], lookback_window="not used")
    for a, b, c in zip(first, second, third):
        np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(a, c)


@pytest.mark.parametrize(
    "only_holdout, indices, length",
    [(True, True, 4), (True, False, 2), (False, True, 8), (False, False, 4)],
)
@pytest.mark.parametrize("lt", [F, A])
def test_result_forms(lt, only_holdout, indices, length):
    out = make_holdout_split(table(100), ["p"], lt, None, ["p"], return_only_holdout=only_holdout,
                             return_indices=indices)
    assert isinstance(out, tuple) and len(out) == length
    holdout = 20
    if only_holdout:
        assert len(out[0]) == len(out[1]) == holdout
    else:
        assert [len(o) for o in out[:4]] == [80, holdout, 80, holdout]


def test_unknown_learning_type_returns_none_and_adds_nothing():
    warn = ["x"]
    assert make_holdout_split(table(5), ["p"], "classification", warn_msg=warn) is None
    assert make_holdout_split(table(5), ["p"], None, warn_msg=warn) is None
    assert warn == ["x"]


@pytest.mark.parametrize(
    "kwargs, name",
    [(dict(learning_type=3), "learning_type"), (dict(tshirt_size=1), "tshirt_size"), (dict(warn_msg="w"), "warn_msg"),
     # the forecasting split needs an integer look-back
     (dict(lookback_window="5"), "lookback_window")],
)
def test_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=rf"^make_holdout_split\(\): argument '{name}' must be .*, not (int|str)$"):
        make_holdout_split(table(100), ["p"], **kwargs)


@pytest.mark.parametrize(
    "kwargs, msg_id, args",
    [
        (dict(test_size=40), "VERERIVEZIRU0101E", (40, 33, Fraction(1, 3))),
        (dict(learning_type=A, feature_columns=None), "VERERIVEZIRU0092E", ("feature", "feature")),
        (dict(learning_type=A, feature_columns=["p"], test_dataset=table(5)), "VERERIVEZIRU0094E", ()),
    ],
)
def test_check_errors_pass_through(kwargs, msg_id, args):
    with pytest.raises(Exception) as got:
        make_holdout_split(table(100), ["p"], **kwargs)
    assert type(got.value) is Exception and got.value.args == (Messages.get_message(*args, message_id=msg_id),)


def test_warnings_reach_the_callers_list_only():
    warn = []
    make_holdout_split(table(100), ["p", "zz"], feature_columns=["p", "zz"], warn_msg=warn)
    assert warn == [Messages.get_message("zz", message_id="VERERIVEZIRU0016W"),
                    Messages.get_message(message_id="VERERIVEZIRU0007W")]
    assert len(make_holdout_split(table(100), ["p"], warn_msg=None)) == 8
