"""DataProcessor: validated tables cut into X and Y and split in time order."""
import logging
import pickle
import time

import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs.utils.dataset_preparer as dp
from zentra_ts_libs.utils.dataset_preparer import DataProcessor
from zentra_ts_libs.utils.messages.messages import Messages

F = "forecasting"
SPLIT_ERROR = "\n Error in splitting x,y into Train/Test lists due to: "


def table(n=100, times=True):
    """Columns t (hourly date-times), a, b, c (numbers), lab (labels)."""
    df = pd.DataFrame({"a": np.arange(n, dtype=float), "b": np.arange(n) * 10.0, "c": -np.arange(n, dtype=float),
                       "lab": (np.arange(n) % 7 == 0).astype(float)})
    if times:
        df.insert(0, "t", pd.date_range("2020-01-01", periods=n, freq="H"))
    return df


def processor(**kw):
    args = dict(target_columns=["a"], feature_columns=["a", "b"], timestamp_column="t")
    args.update(kw)
    return DataProcessor(**args)


def test_constructor_stores_settings_and_empty_results():
    p = DataProcessor()
    assert (p.df, p.holdout_param, p.evaluation_param, p.target_columns, p.feature_columns) == (None, 0.2, 0, [], [])
    assert (p.random_state, p.sep, p.engine, p.skiprows, p.tshirt_size) == (20, "[,|\t]", "python", 0, "L")
    assert p.learning_type == "timeseries_anomaly_prediction" and p.return_timestamp_column is False
    assert p.target_columns is not DataProcessor().target_columns
    assert p.feature_columns is not DataProcessor().feature_columns and p.feature_columns is not p.target_columns
    assert p.learning_type is dp.LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION
    for name in ["lookback_window", "x", "y", "x_train", "y_train", "x_test", "y_test", "x_evaluation",
                 "y_evaluation", "train_size", "test_size", "evaluation_size", "original_time_values_on_holdout",
                 "actual_used_feature_names"]:
        assert getattr(p, name) is None
    for accessor in ["get_x_y_train", "get_x_y_test", "get_x_y_evaluation", "get_x_y_all"]:
        assert getattr(p, accessor)() == (None, None)


@pytest.mark.parametrize(
    "n, holdout, evaluation, train, test, evaluated",
    [
        (100, 0.2, 0, (0, 80), (80, 100), None),
        (100, 0.2, None, (0, 80), (80, 100), None),
        (100, 20, 10, (0, 70), (70, 90), (90, 100)),
        (100, 0.2, 0.1, (0, 70), (70, 90), (90, 100)),  # validation made the share a row count
        (95, 20, 0.1, (0, 65), (65, 85), (85, 95)),  # a share is taken up to the next whole row
    ],
)
def test_prep_data_split_layout(n, holdout, evaluation, train, test, evaluated):
    p = processor(holdout_param=holdout, evaluation_param=evaluation, timestamp_column=None, learning_type=F)
    out = p.prep_data(table(n, times=False), warn_msg=[])
    assert isinstance(out, pd.DataFrame) and len(out) == n
    for part, rows in [("train", train), ("test", test), ("evaluation", evaluated)]:
        x, y = getattr(p, f"get_x_y_{part}")()
        if rows is None:
            assert x is None and y is None
            continue
        assert isinstance(x, np.ndarray) and x.ndim == 2 and y.ndim == 2
        np.testing.assert_array_equal(x[:, 0], np.arange(*rows, dtype=float))
        assert np.isnan(y).all() and y.shape == (rows[1] - rows[0], 1)
    assert (p.train_size, p.test_size, p.evaluation_size) == (
        train[1], test[1] - test[0], 0 if evaluated is None else evaluated[1] - evaluated[0])
    assert p.get_x_y_all()[0].shape == (n, 2)


@pytest.mark.parametrize(
    "targets, features, front, ts, label, x_cols, y_cols, after",
    [
        ([2, 0], [0, 1, 2, 3], False, -1, None, [2, 0, 1, 3], None,
         dict(target_columns=[0, 1], feature_columns=[1, 2, 0, 3], timestamp_column=-1, anomaly_label_column=None)),
        ([2, 0], [0, 1, 2, 3], True, 4, 5, [4, 2, 0, 1, 3], [4, 5],
         dict(target_columns=[1, 2], feature_columns=[2, 3, 1, 4], timestamp_column=0, anomaly_label_column=1)),
        ([2, 0], [0, 1, 2, 3], False, 4, 5, [2, 0, 1, 3], [5],
         dict(timestamp_column=-1, anomaly_label_column=0)),
        ([1, 0], [1, 0], True, 4, None, [4, 1, 0], [4], dict(target_columns=[1, 2], feature_columns=[1, 2])),
        ([1], [], False, None, None, [1], None, dict(target_columns=[0], feature_columns=[])),
        ([], [3, 1], False, -1, None, [3, 1], None, dict(target_columns=[], feature_columns=[0, 1])),
    ],
)
def test_get_X_Y(targets, features, front, ts, label, x_cols, y_cols, after):
    data = pd.DataFrame(np.arange(60.0).reshape(10, 6), columns=list("pqrstu"), index=range(100, 110))
    p = DataProcessor(target_columns=targets, feature_columns=features, timestamp_column=ts,
                      anomaly_label_column=label, return_timestamp_column=front)
    X, Y = p.get_X_Y(data)
    pd.testing.assert_frame_equal(X, data.iloc[:, x_cols])
    if y_cols is None:
        assert list(Y.columns) == [0] and list(Y.index) == list(range(10)) and Y.isna().all().all()
    else:
        pd.testing.assert_frame_equal(Y, data.iloc[:, y_cols])
    assert p.actual_used_feature_names == list(data.columns[x_cols])
    assert (p.orig_target_columns_idx, p.orig_feature_columns_idx) == (targets, features)
    assert p.orig_target_columns_idx is not targets and p.orig_feature_columns_idx is not features
    assert (p.orig_timestamp_column_idx, p.orig_anomaly_label_column_idx) == (ts, label)
    assert p.orig_data_columns_idx == (x_cols[1:] if front else x_cols)
    for name, value in after.items():
        assert getattr(p, name) == value


@pytest.mark.parametrize("size", [0.25, 3])
def test_split_test_train_keeps_time_order(size):
    x = pd.DataFrame({"v": np.arange(10.0)})
    y = np.arange(10.0).reshape(-1, 1)
    x_tr, x_te, y_tr, y_te = DataProcessor().split_test_train(x, y, size)
    assert list(x_tr.index) == list(range(7)) and list(x_te.index) == [7, 8, 9]
    np.testing.assert_array_equal(y_te[:, 0], [7.0, 8.0, 9.0])


@pytest.mark.parametrize("size", [0, 10, 1.0, -1])
def test_split_test_train_rejections(size):
    with pytest.raises(ValueError) as got:
        DataProcessor().split_test_train(np.zeros((10, 1)), np.zeros((10, 1)), size)
    assert str(got.value).startswith(SPLIT_ERROR) and len(str(got.value)) > len(SPLIT_ERROR)


@pytest.mark.parametrize("verbose, lines", [(True, 6), (False, 0)])
def test_split_logs_only_when_verbose(monkeypatch, caplog, verbose, lines):
    monkeypatch.setattr(dp, "VERBOSE", verbose)
    with caplog.at_level(logging.DEBUG, logger="zentra-ts-libs"):
        DataProcessor().split_test_train(np.zeros((10, 2)), np.zeros((10, 1)), 3)
    records = [r for r in caplog.records if r.name == "zentra-ts-libs"]
    assert len(records) == lines and all(r.levelno == logging.INFO for r in records)
    if verbose:
        texts = [r.getMessage() for r in records]
        assert texts[0] == "*" * 20 + " SPLITTED X/y_train X/y_test: " + "*" * 20
        assert texts[2] == "== input x/y.shape: (10, 2)(10, 1) test_size: 3"
        assert texts[4] == "== shape of 4 dataframes X/y_train/test after splitting: (7, 2)(7, 1)(3, 2)(3, 1)"
        assert texts[5] == "*" * 70


def test_logging_failure_becomes_the_split_error(monkeypatch):
    monkeypatch.setattr(dp, "VERBOSE", True)
    with pytest.raises(ValueError, match="^\n Error in splitting x,y into Train/Test lists due to: .*shape"):
        DataProcessor().split_test_train([[1], [2], [3]], [1, 2, 3], 1)


@pytest.mark.parametrize(
    "column, expected",
    [
        (pd.Series([1.5, 2.5]), [1.5, 2.5]),
        (pd.to_datetime(["1970-01-02", "2020-01-01 00:00:00.5"]).tz_localize("UTC"), [86400.0, 1577836800.5]),
        (pd.to_datetime(["1970-01-02 01:00"]).tz_localize("Europe/Berlin"), [86400.0]),
        # times without a zone are UTC, whatever the zone of the process
        (pd.to_datetime(["1970-01-02", "1969-12-31 23:59:59.9999999"]), [86400.0, -0.000001]),
    ],
)
def test_reformat_date(monkeypatch, column, expected):
    monkeypatch.setenv("TZ", "America/New_York")
    time.tzset()
    try:
        df = pd.DataFrame({"v": np.zeros(len(column)), "t": column})
        assert DataProcessor._reformat_date(df, 1) is df
        np.testing.assert_array_equal(df["t"].to_numpy(), expected)
        assert df["v"].tolist() == [0.0] * len(column)
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()


def test_reformat_date_needs_a_frame():
    with pytest.raises(ValueError, match="^Unsupported input type in date column conversion$"):
        DataProcessor._reformat_date(np.zeros((2, 2)), 0)


@pytest.mark.parametrize(
    "n, ts, holdout, evaluation, rows",
    [
        (100, 0, 20, 10, (70, 90)),
        (100, 0, 20, None, (80, 100)),
        (101, 0, 0.2, 0, (80, 101)),  # 21 rows: as many as the split takes
        (100, 0, 0.2, 0.1, (72, 90)),
        (100, -1, 20, 0, None),
        (100, None, 20, 0, None),
        (100, 0, 0, 0, None),
    ],
)
def test_original_time_values_on_holdout(n, ts, holdout, evaluation, rows):
    df = table(n)
    p = DataProcessor(timestamp_column=ts, holdout_param=holdout, evaluation_param=evaluation)
    got = p._get_original_time_values_on_holdout(df)
    if rows is None:
        assert got is None
        return
    pd.testing.assert_series_equal(got, df["t"].iloc[rows[0]:rows[1]])


def test_prep_data_with_time_column_in_front():
    df = table(100)
    df["t"] = df["t"].astype(str)
    warn = []
    p = processor(anomaly_label_column="lab", return_timestamp_column=True, evaluation_param=10)
    out = p.prep_data(df, warn_msg=warn)
    assert warn == []
    start = pd.Timestamp("2020-01-01").timestamp()
    for x, y, first in [(p.x_train, p.y_train, 0), (p.x_test, p.y_test, 70), (p.x_evaluation, p.y_evaluation, 90),
                        (p.x, p.y, 0)]:
        assert x.dtype == float and x[0, 0] == start + 3600 * first and y[0, 0] == x[0, 0]
    assert p.x_train.shape == (70, 3) and p.y_test.shape == (20, 2)
    assert p.actual_used_feature_names == ["t", "a", "b"]
    assert (p.timestamp_column, p.target_columns, p.feature_columns, p.anomaly_label_column) == (0, [1], [1, 2], 1)
    assert (p.origin_target_columns, p.origin_timestamp_column) == (["a"], "t")
    hold_times = p.original_time_values_on_holdout
    assert hold_times.iloc[0] == pd.Timestamp("2020-01-03 22:00") and len(hold_times) == 20
    assert out["t"].dtype == "datetime64[ns]"  # the validated table keeps its times
    assert pickle.loads(pickle.dumps(p)).x_test.tolist() == p.x_test.tolist()


def test_prep_data_without_time_column_in_front():
    p = processor(anomaly_label_column="lab", return_timestamp_column=True, timestamp_column=None)
    p.prep_data(table(100, times=False))
    assert p.x_train.shape == (80, 2) and p.y_train.shape == (80, 1) and p.timestamp_column == -1


def test_prep_data_user_holdout_and_warnings():
    warn = []
    p = processor(learning_type=F, holdout_df=table(30).assign(t=lambda d: d.t + pd.Timedelta(hours=100)))
    out = p.prep_data(table(100), warn_msg=warn)
    assert len(out) == 130 and p.holdout_param == 30 and len(p.holdout_df) == 30
    assert p.test_size == 30 and p.x_test[0, 0] == 0.0 and p.train_size == 100
    assert warn == []


def test_validation_errors_pass_through_after_origin_settings_are_kept():
    warn = []
    p = processor(feature_columns=["a", "zz"], timestamp_column="nope")
    with pytest.raises(Exception) as got:
        p.prep_data(table(), warn_msg=warn)
    assert type(got.value) is Exception
    assert got.value.args == (Messages.get_message("timestamp", ["nope"], message_id="VERERIVEZIRU00104E"),)
    assert warn == [Messages.get_message("zz", message_id="VERERIVEZIRU0016W")]
    assert p.origin_feature_columns == ["a", "zz"] and p.x_train is None


def test_train_hold_data_and_lookback_window():
    p = processor()
    with pytest.raises(ValueError, match=SPLIT_ERROR):
        p.get_x_y_train_hold_data()
    p.prep_data(table(100))
    x_tr, x_held, y_tr, y_held = p.get_x_y_train_hold_data()
    assert (len(x_tr), len(x_held), len(y_tr), len(y_held)) == (64, 16, 64, 16) and p.x_train.shape[0] == 80
    assert p.get_lookback_window() is None
    p.set_lookback_window([3, 4])
    assert p.get_lookback_window() == [3, 4]
    for path in (None, "holdout.csv"):
        with pytest.raises(NotImplementedError, match="^Not implemented$"):
            p.read_X_Y_holdout_test(path)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        (dict(learning_type=5), "The 'learning_type' parameter of DataProcessor must be str or None. Got 5 instead."),
        (dict(tshirt_size=b"L"), "The 'tshirt_size' parameter of DataProcessor must be str or None. Got b'L' instead."),
        (dict(return_timestamp_column="yes"),
         "The 'return_timestamp_column' parameter of DataProcessor must be bool. Got 'yes' instead."),
    ],
)
def test_wrong_parameter_types_are_named(kwargs, text):
    p = processor(**kwargs)
    with pytest.raises(TypeError) as got:
        p.prep_data(table(100))
    assert str(got.value) == text
    assert p.origin_target_columns == ["a"] and p.x_train is None  # the origin settings are kept first


def test_internal_calls_run_subclass_overrides():
    calls = []

    class Recording(DataProcessor):
        def split_test_train(self, x, y, test_size):
            calls.append(test_size)
            return super().split_test_train(x, y, test_size)

        def _get_original_time_values_on_holdout(self, df):
            calls.append("times")
            return None

    p = Recording(target_columns=["a"], feature_columns=["a", "b"], timestamp_column="t", evaluation_param=10)
    p.prep_data(table(100))
    assert calls == ["times", 10, 20] and p.original_time_values_on_holdout is None
    p.get_x_y_train_hold_data(0.5)
    assert calls[-1] == 0.5
