"""DataHelper: order of the input checks, catalogue errors and warnings, and the prepared table."""
import copy
import datetime as dt
import json
import os
import re
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs.utils.input_validation as iv
import zentra_ts_libs.utils.messages as messages_package
from zentra_ts_libs.utils.constants import DataType
from zentra_ts_libs.utils.input_validation import DataHelper
from zentra_ts_libs.utils.messages.messages import Messages

F = "forecasting"
A = "timeseries_anomaly_prediction"
P = "VERERIVEZIRU"
BOTH = F + " or " + A
SIZES = "[S, M, L, XL]"


def frame(n=120, start=0):
    """Hourly text times, a text column of numbers and three float columns."""
    times = pd.date_range("2020-01-01", periods=n, freq="H") + pd.Timedelta(hours=start)
    return pd.DataFrame(
        {
            "t": pd.Series(list(times.strftime("%Y-%m-%d %H:%M:%S")), dtype=object),
            "a": pd.Series([str(float(i)) for i in range(start, start + n)], dtype=object),
            "b": np.linspace(0.0, 1.0, n),
            "c": np.cos(np.arange(n, dtype=float)),
            "lab": np.zeros(n),
        }
    )


def with_cells(df, column, cells):
    df = df.copy()
    df[column] = df[column].astype(object)
    for row, value in cells.items():
        df.at[row, column] = value
    return df


BASE = dict(learning_type=F, target_columns=["a"], feature_columns=["a", "b"], timestamp_column="t",
            anomaly_label_column=None, holdout_size=0.2, user_holdout_df=None, tshirt_size="L")
ANOMALY = dict(learning_type=A, target_columns=["b"], feature_columns=["a", "b"])


def anomaly(**kw):
    return {**ANOMALY, **kw}


def run(warn=None, **kw):
    args = {**BASE, "df": frame(), **kw, "warn_msg": warn}
    return DataHelper.process_data(**args)


def msg(msg_id, *args):
    return Messages.get_message(*args, message_id=P + msg_id)


@pytest.fixture
def limits(monkeypatch):
    """A private copy of the limits table, installed in the module for one test."""
    table = copy.deepcopy(iv.INPUT_DATA_LIMITATION)
    monkeypatch.setattr(iv, "INPUT_DATA_LIMITATION", table)
    return table


# ---- every error id, in the order the checks run ----------------------------------------

ERRORS = [
    # parameters
    ("0068E", lambda: dict(learning_type="forecast"), (BOTH, "forecast")),
    ("0068E", lambda: dict(learning_type=None, tshirt_size="nope"), (BOTH, "None")),
    ("0092E", lambda: dict(target_columns=None), ("target", "target")),
    ("0092E", lambda: anomaly(feature_columns=None, user_holdout_df=frame(5)), ("feature", "feature")),
    ("0094E", lambda: anomaly(user_holdout_df=frame(5)), ()),
    ("0103E", lambda: dict(tshirt_size="l"), ("l", SIZES)),
    ("0103E", lambda: dict(tshirt_size=None), ("None", SIZES)),
    # holdout size and user holdout
    ("0069E", lambda: dict(df=None, user_holdout_df=frame(5)), ()),
    ("0081E", lambda: dict(user_holdout_df=frame(5).assign(d=1.0)), (6, 5)),
    ("0082E", lambda: dict(user_holdout_df=frame(5)[["a", "t", "b", "c", "lab"]]),
     (["a", "t", "b", "c", "lab"], ["t", "a", "b", "c", "lab"])),
    ("0070E", lambda: dict(user_holdout_df=frame(0)), (0, 120)),
    ("0095E", lambda: dict(holdout_size=0), (0,)),
    ("0095E", lambda: anomaly(holdout_size=-0.5), (-0.5,)),
    ("0098E", lambda: anomaly(holdout_size=0.05), (0.05, 0.083)),
    ("0097E", lambda: anomaly(holdout_size=5), (5, 10)),
    ("0101E", lambda: dict(holdout_size=41), (41, 40, Fraction(1, 3))),
    ("0101E", lambda: dict(df=frame(2), holdout_size=0.2), (0.2, 0, Fraction(1, 3))),
    ("0102E", lambda: dict(holdout_size=0.34), (0.34, Fraction(1, 3))),
    # column references
    ("0072E", lambda: dict(target_columns=["x", 9]), ("target", ["x", "9"])),
    ("0072E", lambda: dict(target_columns=-1), ("target", [])),
    ("0072E", lambda: anomaly(feature_columns=[]), ("feature", [])),
    ("00104E", lambda: dict(timestamp_column="nope"), ("timestamp", ["nope"])),
    ("00104E", lambda: anomaly(anomaly_label_column="zz"), ("anomaly label", ["zz"])),
    ("0074E", lambda: dict(feature_columns=["a", "t"]), ("t", "feature")),
    ("0074E", lambda: dict(target_columns=[0]), ("t", "target")),
    # cell values
    ("0073E", lambda: dict(df=with_cells(frame(), "a", {3: "x1"})),
     ("target", "a", "could not convert string to float: 'x1'")),
    ("0073E", lambda: anomaly(target_columns=["a"], df=with_cells(frame(), "a", {3: "x1"})),
     ("feature", "a", "could not convert string to float: 'x1'")),
    ("0073E", lambda: dict(feature_columns=["a", "c"], df=with_cells(frame(), "c", {0: None})),
     ("feature", "c", "could not convert string to float: 'None'")),
    ("0091E", lambda: anomaly(df=with_cells(frame(), "b", {5: np.nan})), ("b",)),
    # time column
    ("0075E", lambda: dict(df=with_cells(frame(), "t", {1: "2020-01-01 00:00:00"})), ()),
    ("0075E", lambda: dict(df=with_cells(frame(), "t", {1: None, 2: None})), ()),
    # the same time written in two ways
    ("0075E", lambda: dict(df=with_cells(frame(), "t", {1: "2020-01-01T00:00:00"})), ()),
    ("0076E", lambda: dict(df=with_cells(frame(), "t", {3: "not a date"})), ("t", "not a date")),
    ("0077E", lambda: dict(df=frame().assign(t=pd.to_timedelta(np.arange(120), unit="h"))), (" in the input data",)),
    ("0077E", lambda: dict(df=frame().assign(t=pd.to_timedelta(np.arange(120), unit="h")),
                           user_holdout_df=frame(5, start=120)), (" in the training data",)),
    ("0087E", lambda: dict(user_holdout_df=frame(30, start=50)), ()),
    ("0071E", lambda: dict(df=frame(100), user_holdout_df=frame(3, start=100).assign(t="2020-01-05 04:00:00")),
     ("t", " in the holdout data")),
    ("0070E", lambda: dict(user_holdout_df=with_cells(frame(2, start=120), "t", {0: None, 1: None})), (0, 120)),
    # row limits
    ("0084E", lambda: dict(df=frame(49), holdout_size=5), ("50",)),
    ("0096E", lambda: anomaly(df=frame(49), holdout_size=10), ("50",)),
]


@pytest.mark.parametrize("msg_id, make, args", ERRORS, ids=[f"{c[0]}-{i}" for i, c in enumerate(ERRORS)])
def test_process_data_errors(msg_id, make, args):
    with pytest.raises(Exception) as got:
        run(warn=[], **make())
    assert type(got.value) is Exception
    assert got.value.args == (msg(msg_id, *args),)


def test_column_limit_error(limits):
    limits[F]["L"]["column"]["max"] = 2
    with pytest.raises(Exception) as got:
        run(feature_columns=["a", "b", "c"])
    assert got.value.args == (msg("0093E", "target and supporting feature", "2"),)


# ---- warnings -------------------------------------------------------------------------------

def irregular():
    df = frame()
    df["t"] = list((pd.Timestamp("2020-01-01") + pd.to_timedelta(np.arange(120) ** 1.5, unit="h")).astype(str))
    return df


WARNINGS = [
    (lambda: dict(feature_columns=["a", "zz", -1, 7]), [("0016W", "zz"), ("0016W", "-1"), ("0016W", "7")], 24),
    (lambda: dict(df=frame(100)), [("0007W",)], 20),
    (lambda: dict(df=frame(101)), [], 20),
    (lambda: dict(df=irregular()), [("0004W", " in the input data")], 24),
    (lambda: anomaly(holdout_size=50), [("0012W", 50, 40, 40)], 40),
    (lambda: anomaly(holdout_size=0.5), [("0013W", 0.5, 0.333, 0.333)], 40),
    (lambda: dict(df=frame(100), user_holdout_df=frame(60, start=100)), [("0006W", "one third")], 53),
]


@pytest.mark.parametrize("make, expected, holdout", WARNINGS)
def test_process_data_warnings(make, expected, holdout):
    warn = ["kept"]
    result = run(warn=warn, **make())
    assert warn == ["kept"] + [msg(w[0], *w[1:]) for w in expected]
    assert result[2] == holdout
    # without a list the results are the same and nothing is collected
    quiet = run(warn=None, **make())
    pd.testing.assert_frame_equal(quiet[0], result[0])
    assert quiet[2:] == result[2:]


def test_long_table_keeps_its_last_rows(limits):
    limits[F]["L"]["row"]["max"] = 100
    warn = []
    df, *_ = run(warn=warn)
    assert warn == [msg("0005W", "100")]
    assert list(df.index) == list(range(20, 120)) and df["a"].iloc[0] == 20.0


def test_user_holdout_capped_by_another_ratio_keeps_its_argument(limits):
    limits[F]["row"]["holdout_max_ratio"] = Fraction(1, 4)
    warn = []
    df, hold, size, *_ = run(warn=warn, df=frame(100), user_holdout_df=frame(60, start=100))
    assert warn == [msg("0006W", "1/4")] and size == 40 and len(hold) == 40 and len(df) == 140


def test_warnings_before_an_error_stay_and_cells_stay_converted():
    warn = []
    df = with_cells(frame(), "t", {3: "not a date"})
    df["c"] = df["c"].astype(str)
    with pytest.raises(Exception, match="not a date"):
        run(warn=warn, df=df, feature_columns=["a", "zz", "c"])
    assert warn == [msg("0016W", "zz")]
    assert df["a"].dtype == float and df["c"].dtype == float and df["t"].dtype == object


# ---- results ------------------------------------------------------------------------------

RESULTS = [
    # kwargs, (targets, features, time position, label)
    (anomaly(target_columns=-1), ([], [1, 2], 0, None)),
    (dict(target_columns=3, feature_columns=["a"]), ([3], [1], 0, None)),
    (dict(target_columns="c", feature_columns=-1), ([3], [], 0, None)),
    (anomaly(feature_columns=[3, 1, 2], timestamp_column=None), ([2], [1, 2, 3], -1, None)),
    (dict(feature_columns=[3, 1], timestamp_column=-1.0), ([1], [3, 1], -1, None)),
    (dict(target_columns=[np.int64(3)], feature_columns=np.array([1, 2])), ([3], [1, 2], 0, None)),
    (dict(feature_columns=("a", "b")), ([1], [1, 2], 0, None)),
    (anomaly(anomaly_label_column="lab"), ([2], [1, 2], 0, 4)),
    (anomaly(anomaly_label_column=4.0), ([2], [1, 2], 0, 4)),
    (dict(anomaly_label_column="lab"), ([1], [1, 2], 0, "lab")),
]


@pytest.mark.parametrize("kwargs, expected", RESULTS)
def test_process_data_results(kwargs, expected):
    df, hold, size, targets, features, ts, label = run(warn=[], **kwargs)
    assert (targets, features, ts, label) == expected
    assert hold is None and size == 24 and isinstance(size, int)
    for pos in targets + features:
        assert df.dtypes.iloc[pos] == float


def test_prepared_frame_is_ordered_parsed_and_changed_in_place():
    src = frame()
    src = src.iloc[::-1].copy()
    src.loc[119, "t"] = None  # a row without a time is dropped from the caller's frame
    src["lab"] = src["lab"].astype(str)
    df, _, size, *_ = run(df=src, warn=[], anomaly_label_column="lab")
    assert len(src) == 119 and src["a"].dtype == float and src["lab"].dtype == float
    assert src["t"].dtype == "datetime64[ns]" and list(src.index[:2]) == [118, 117]
    assert df is not src and list(df.index) == list(range(119)) and df["t"].is_monotonic_increasing
    assert size == 24


def test_user_holdout_rows_are_appended_and_relabelled():
    hold = frame(30, start=120)
    df, h, size, *_ = run(user_holdout_df=hold, warn=[])
    assert size == 30 and len(df) == 150 and list(df.index) == list(range(150))
    assert df["a"].dtype == float and df["a"].iloc[-1] == 149.0 and hold["a"].dtype == float
    assert h["t"].iloc[0] == pd.Timestamp("2020-01-06 00:00:00")


@pytest.mark.parametrize(
    "kwargs, name",
    [
        (dict(learning_type=1), "learning_type"),
        (dict(tshirt_size=b"L"), "tshirt_size"),
        (dict(warn=("a",)), "warn_msg"),
    ],
)
def test_process_data_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=rf"^DataHelper.process_data\(\): argument '{name}' must be "):
        run(**kwargs)


def test_process_data_takes_exactly_ten_arguments():
    with pytest.raises(TypeError, match=r"process_data\(\) missing 1 required positional argument: 'warn_msg'"):
        DataHelper.process_data(frame(), F, ["a"], ["a"], "t", None, 0.2, None, "L")
    with pytest.raises(TypeError, match=r"process_data\(\) takes 10 positional arguments but 11 were given"):
        DataHelper.process_data(frame(), F, ["a"], ["a"], "t", None, 0.2, None, "L", [], 1)


def test_checks_run_on_one_fresh_instance_in_order(monkeypatch):
    calls = []
    for name in ["validate_input_params", "validate_input_data", "get_cols_idx", "validate_input_data_col_num",
                 "check_time_col_specified_twice", "str2float", "check_missing", "process_data_by_time_col",
                 "validate_data_len"]:
        original = getattr(DataHelper, name)

        def spy(self, *args, _name=name, _original=original, **kwargs):
            calls.append((_name, id(self)))
            return _original(self, *args, **kwargs)

        monkeypatch.setattr(DataHelper, name, spy)
    run(**ANOMALY, warn=[], anomaly_label_column="lab")
    assert [c[0] for c in calls] == [
        "validate_input_params", "validate_input_data", "get_cols_idx", "get_cols_idx",
        "validate_input_data_col_num", "get_cols_idx", "check_time_col_specified_twice",
        "check_time_col_specified_twice", "get_cols_idx", "str2float", "check_missing", "str2float", "str2float",
        "process_data_by_time_col", "validate_data_len",
    ]
    assert len({c[1] for c in calls}) == 1


# ---- column references ----------------------------------------------------------------------

COLS = [
    # labels, cols, role, learning type, result, warned texts
    (list("abcd"), [1, "b", 2.9], "target", F, [1, 1, 2], []),
    (list("abcd"), [-1, -0.5], "target", F, [0], ["-1"]),
    (list("abcd"), [np.int64(2), np.float64(1.7), np.float32(3.2), True], "other", F, [2, 1, 3, 1], []),
    (list("abcd"), [None, [1], "c", "3"], "feature", F, [2], ["3"]),
    (list("abcd"), [3, 0], "feature", F, [3, 0], []),
    (list("abcd"), [3, 0, 2], "feature", A, [0, 2, 3], []),
    (list("abcd"), [3, 0], "target", A, [0, 3], []),
    (list("abcd"), ["x"], "target", A, [], ["x"]),
    (list("abcd"), ["c", 0], "timestamp", F, 2, []),
    (list("abcd"), [4, "d"], "anomaly label", A, 3, ["4"]),
    ([10, 20, 30], [20, 1, "20"], "other", F, [1], ["20", "20"]),
    # numpy integers are positions too, never labels: 20 is a label here, np.int32(20) no position
    ([10, 20, 30], [np.int64(0), np.int32(20), np.uint8(2)], "other", F, [0, 2], ["20"]),
    (list("abcd"), [np.int64(0)], "target", F, [0], []),
    (["x", "y", "x"], ["x"], "other", F, [0], []),
]


@pytest.mark.parametrize("labels, cols, role, lt, expected, warned", COLS)
def test_get_cols_idx(labels, cols, role, lt, expected, warned):
    df = pd.DataFrame([range(len(labels))], columns=labels)
    warn = []
    got = DataHelper().get_cols_idx(df, cols, role, lt, warn)
    assert got == expected and all(type(i) is int for i in (got if isinstance(got, list) else [got]))
    assert warn == [msg("0016W", w) for w in warned]
    assert DataHelper().get_cols_idx(df, cols, role, lt) == expected


@pytest.mark.parametrize(
    "cols, exc",
    [([float("nan")], ValueError), ([float("inf")], OverflowError), (None, TypeError), ((1,), TypeError)],
)
def test_get_cols_idx_bad_references(cols, exc):
    with pytest.raises(exc):
        DataHelper().get_cols_idx(pd.DataFrame([[1, 2]]), cols, "target", F)


@pytest.mark.parametrize(
    "lt, size, targets, features, role",
    [
        (F, "L", [0, 1], [0, 1, 2, 3, 4], "target and supporting feature"),
        (F, "L", [0, 1, 2, 3, 4], [0, 1, 2, 3, 4], "target"),
        (A, "L", [0], [0, 1, 2, 3, 4], "feature"),
        (F, "L", [0, 1, 2, 3], [0], None),
        (F, "Q", [0, 1, 2, 3, 4], [], None),
        ("other", "L", [0, 1, 2, 3, 4], [], None),
    ],
)
def test_column_count_limit(limits, lt, size, targets, features, role):
    for t in (F, A):
        limits[t]["L"]["column"]["max"] = 4
    if role is None:
        DataHelper().validate_input_data_col_num(lt, size, targets, features)
        return
    with pytest.raises(Exception) as got:
        DataHelper().validate_input_data_col_num(lt, size, targets, features)
    assert got.value.args == (msg("0093E", role, "4"),)


def test_time_column_given_twice():
    h = DataHelper()
    h.check_time_col_specified_twice(2, "t", [0, 1], "feature")
    with pytest.raises(Exception) as got:
        h.check_time_col_specified_twice(2, "t", [0, 2], "feature")
    assert got.value.args == (msg("0074E", "t", "feature"),)


# ---- cell values ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "cells, expected",
    [
        (['"12.5"', " 7 ", "", "nan", "1_000", "-1e3", "INF", np.nan], [12.5, 7.0, np.nan, np.nan, 1000.0, -1000.0,
                                                                        np.inf, np.nan]),
        ([' "3"'], ' "3'),
        ([None], "None"),
        (['"1"', "0x10"], "0x10"),
    ],
)
def test_str2float(cells, expected):
    df = pd.DataFrame({"n": np.arange(len(cells)), "s": pd.Series(cells, dtype=object), "u": ["9"] * len(cells)})
    if isinstance(expected, str):
        with pytest.raises(Exception) as got:
            DataHelper().str2float(df, [1], "feature")
        assert got.value.args == (msg("0073E", "feature", "s", f"could not convert string to float: {expected!r}"),)
        assert df["s"].tolist() == [str(c).strip('"') for c in cells]  # the first pass stays
        return
    assert DataHelper().str2float(df, [0, 1], "feature") is df
    np.testing.assert_array_equal(df["s"].to_numpy(), np.array(expected))
    assert df["n"].dtype == np.int64 and df["u"].tolist() == ["9"] * len(cells)


@pytest.mark.parametrize(
    "marker, positions, raises",
    [
        (np.nan, [0, 1], "x"),
        (np.nan, [2, 1], "y"),
        (0, [2], "z"),
        (float("nan"), [0, 1], None),
        (np.nan, [2], None),
    ],
)
def test_check_missing(marker, positions, raises):
    df = pd.DataFrame({"x": [1.0, np.nan, 3.0], "y": [np.nan, np.nan, 1.0], "z": [1, 0, 2]})
    h = DataHelper()
    call = (lambda: h.check_missing(df, positions)) if marker is np.nan else (lambda: h.check_missing(df, positions, marker))
    if raises is None:
        call()
        return
    with pytest.raises(Exception) as got:
        call()
    assert got.value.args == (msg("0091E", raises),)


# ---- holdout size and row limits --------------------------------------------------------------

@pytest.mark.parametrize(
    "lt, n, size, hold_rows, expected",
    [
        (F, 101, 0.2, None, 20),
        (F, 120, 40, None, 40),
        (F, 120, 0.3333, None, 39),
        (F, 120, 20.0, None, 20),
        (F, 120, 2.5, None, 2),
        (F, 120, np.float32(0.25), None, 30),
        (F, 60, 0.2, 30, 30),
        ("other", 120, 0.0, None, 0),
        ("other", 120, -3, None, -3),
        (A, 120, 1, None, 1),
        (A, 120, 1.0, None, 1),
        (A, 100, 0.1, None, 10),
        (A, 120, 12, None, 12),
    ],
)
def test_validate_input_data_results(lt, n, size, hold_rows, expected):
    hold = None if hold_rows is None else frame(hold_rows)
    warn = []
    got = DataHelper().validate_input_data(frame(n), lt, size, warn, hold)
    assert got == expected and type(got) is int and warn == []


@pytest.mark.parametrize(
    "lt, n, raises, warned",
    [
        (F, 101, None, []),
        (F, 100, None, ["0007W"]),
        (F, 50, None, ["0007W"]),
        (F, 49, "0084E", []),
        (A, 49, "0096E", []),
        (A, 50, None, []),
    ],
)
def test_validate_data_len_bounds(lt, n, raises, warned):
    warn = []
    if raises:
        with pytest.raises(Exception) as got:
            DataHelper().validate_data_len(frame(n), lt, "L", warn)
        assert got.value.args == (msg(raises, "50"),) and warn == []
        return
    df = frame(n)
    assert DataHelper().validate_data_len(df, lt, "L", warn) is df
    assert warn == [msg(w) for w in warned]


@pytest.mark.parametrize("size, rows, cut", [("L", 100, False), ("L", 101, True), ("Q", 500, False)])
def test_validate_data_len_cut(limits, size, rows, cut):
    limits[A]["L"]["row"]["max"] = 100
    warn = []
    df = DataHelper().validate_data_len(frame(rows), A, size, warn)
    assert len(df) == (100 if cut else rows) and df.index[-1] == rows - 1
    assert warn == ([msg("0005W", "100")] if cut else [])


@pytest.mark.parametrize(
    "train_rows, rows, size, expected_size, kept",
    [
        (70, 30, 0.3, 0.3, None),
        (70, 30, 33, 33, None),
        (70, 30, 0.5, Fraction(1, 3), 30),  # a share above the ratio
        (60, 40, 40, 33, 33),  # 40 rows above a threshold of 33.3
    ],
)
def test_validate_user_holdout_len(train_rows, rows, size, expected_size, kept):
    hold = frame(rows, start=train_rows)
    warn = []
    h, s = DataHelper().validate_user_holdout_len(frame(train_rows), hold, F, size, warn)
    assert s == expected_size
    if kept is None:
        assert h is hold and warn == []
        return
    assert list(h.index) == list(range(kept))  # the first rows, nearest the training period
    assert warn == [msg("0006W", "one third")]


@pytest.mark.parametrize(
    "ratio, words",
    [(Fraction(1, 3), "one third"), (1 / 3, None), (Fraction(1, 2), None), ("1/3", None), (np.float64(1 / 3), None)],
)
def test_frac2words(ratio, words):
    assert DataHelper()._frac2words(ratio) == words


# ---- time column ----------------------------------------------------------------------------

UTC = dt.timezone.utc


@pytest.mark.parametrize(
    "values, expected",
    [
        (['"2020-01-01 00:00"', '"2020-01-01 01:00"'], [pd.Timestamp("2020-01-01 00:00"), pd.Timestamp("2020-01-01 01:00")]),
        (["2020-001", "2020-002"], [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02")]),
        # forms only one of the two parsers reads, mixed in one column
        (["2020-W01-2", "Jan 3 2020"], [pd.Timestamp("2019-12-31"), pd.Timestamp("2020-01-03")]),
        # zone-aware and naive times together: the naive ones are UTC
        (["2020-01-01T00:00+01:00", "2020-01-01 00:00"],
         [dt.datetime(2020, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))), dt.datetime(2020, 1, 1, tzinfo=UTC)]),
        (pd.date_range("2020-01-01", periods=2, freq="D"), list(pd.date_range("2020-01-01", periods=2, freq="D", tz="UTC"))),
        (pd.date_range("2020-01-01", periods=2, freq="D", tz="Europe/Berlin"),
         list(pd.date_range("2019-12-31 23:00", periods=2, freq="D", tz="UTC"))),
        ([3, 1.5], [3.0, 1.5]),
    ],
)
def test_parse_time_col(values, expected):
    df = pd.DataFrame({"t": values, "v": [1.0, 2.0]})
    assert DataHelper().parse_time_col(df, "t", DataType.INPUT) is None
    assert df["t"].tolist() == expected

    def offsets(values):
        return [v.utcoffset() if hasattr(v, "utcoffset") else None for v in values]

    assert offsets(df["t"].tolist()) == offsets(expected)


@pytest.mark.parametrize(
    "times, warned",
    [
        ([0, 60, 120, 240], True),
        ([0, 12, 20, 32, 40, 50], False),  # exactly 20 %
        ([0, 12, 20, 32, 40, 51], True),
        ([0, 1], False),
        ([5], False),
        (list(pd.date_range("2020", periods=5, freq="H", tz="UTC")), False),
        ([pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02"), pd.Timestamp("2020-01-05")], True),
    ],
)
def test_validate_time_interval(times, warned):
    warn = []
    DataHelper().validate_time_interval(pd.DataFrame({"t": times}), "t", warn, DataType.HOLDOUT)
    assert warn == ([msg("0004W", " in the holdout data")] if warned else [])


@pytest.mark.parametrize("times", [[7, 7], [7, 7, 7]])
def test_interval_without_time_span(times):
    with pytest.raises(Exception) as got:
        DataHelper().validate_time_interval(pd.DataFrame({"t": times}), "t", [], DataType.INPUT)
    assert got.value.args == (msg("0071E", "t", " in the input data"),)


def test_numeric_times_are_ordered_with_their_labels():
    df = pd.DataFrame({"t": [3, 1, 2], "v": [1.0, 2.0, 3.0]})
    warn = []
    out, hold, size = DataHelper().process_data_by_time_col(df, None, "t", F, 7, warn)
    assert list(out.index) == [1, 2, 0] and out["t"].tolist() == [1, 2, 3]
    assert hold is None and size == 7 and warn == [] and list(df.index) == [0, 1, 2]


def test_without_time_column():
    h = DataHelper()
    df, hold = frame(10), frame(5, start=10)
    same = h.process_data_by_time_col(df, None, None, F, 3, [])
    assert same[0] is df and same[1:] == (None, 3)
    out, h2, size = h.process_data_by_time_col(df, hold, None, F, 5, [])
    assert list(out.index) == list(range(15)) and h2 is hold and size == 5


def test_holdout_may_start_at_the_last_training_time():
    h = DataHelper()
    train, hold = pd.DataFrame({"t": [1, 2, 3]}), pd.DataFrame({"t": [3, 4]})
    h.check_user_holdout_newer(train, hold, "t")
    with pytest.raises(Exception) as got:
        h.check_user_holdout_newer(train, pd.DataFrame({"t": [2.5]}), "t")
    assert got.value.args == (msg("0087E"),)


def test_holdout_length_follows_rows_dropped_for_missing_times():
    hold = with_cells(frame(30, start=120), "t", {0: None})
    df, h, size, *_ = run(user_holdout_df=hold, warn=[])
    assert size == 29 == len(h) and len(df) == 149


@pytest.mark.parametrize(
    "method, args, name",
    [
        ("process_data_by_time_col", (frame(3), None, 0, F, 1, []), "time_col"),
        ("process_data_by_time_col", (frame(3), None, "t", F, 1, ()), "warn_msg"),
        ("parse_time_col", (frame(3), 1, DataType.INPUT), "time_col"),
        ("str2float", (frame(3), (1,), "target"), "col_idx"),
        ("check_time_col_specified_twice", (0, 0, [1], "feature"), "time_col_name"),
        ("validate_input_params", (F, [0], [0], None, 1), "tshirt_size"),
        # the holdout and row-limit checks take the same types as their siblings
        ("validate_input_data", (frame(3), 1, 0.2, []), "learning_type"),
        ("validate_input_data", (frame(3), F, 0.2, ("w",)), "warn_msg"),
        ("validate_data_len", (frame(3), F, 1, []), "tshirt_size"),
        ("validate_user_holdout_len", (frame(3), frame(3), b"f", 0.2, []), "learning_type"),
        ("check_missing", (frame(3), (0,)), "col_idx"),
    ],
)
def test_method_argument_types(method, args, name):
    with pytest.raises(TypeError, match=rf"^DataHelper.{method}\(\): argument '{name}' must be "):
        getattr(DataHelper(), method)(*args)


@pytest.mark.parametrize(
    "call",
    [
        lambda h: h.get_cols_idx(frame(3), None, "target", F),
        lambda h: h.str2float(frame(3), None, "target"),
        lambda h: h.check_missing(frame(3), None),
        lambda h: h.check_time_col_specified_twice(0, "t", None, "feature"),
        lambda h: h.validate_input_data_col_num(F, "L", [0], None),
    ],
)
def test_none_passes_the_type_test_but_not_the_use(call):
    with pytest.raises(TypeError, match="NoneType"):
        call(DataHelper())


def test_time_column_label_must_be_text():
    df = pd.DataFrame(np.arange(240.0).reshape(120, 2))
    with pytest.raises(TypeError, match=r"^DataHelper.check_time_col_specified_twice\(\): argument 'time_col_name' "
                                        r"must be str or None, not int$"):
        run(df=df, target_columns=[1], feature_columns=[1], timestamp_column=0)


def test_checks_called_internally_run_a_subclass_override(monkeypatch):
    class Worded(DataHelper):
        def _frac2words(self, ratio):
            return "a third"

        def str2float(self, df, col_idx, col_role):
            seen.append(col_role)
            return super().str2float(df, col_idx, col_role)

    seen = []
    monkeypatch.setattr(iv, "DataHelper", Worded)
    warn = []
    run(warn=warn, df=frame(100), user_holdout_df=frame(60, start=100))
    assert warn == [msg("0006W", "a third")] and seen[:2] == ["target", "feature"]


# ---- the catalogue texts of these checks ------------------------------------------------------

# message id: number of values its callers pass
ARITY = {
    "0004W": 1, "0005W": 1, "0006W": 1, "0007W": 0, "0012W": 3, "0013W": 3, "0016W": 1, "0068E": 2, "0069E": 0,
    "0070E": 2, "0071E": 2, "0072E": 2, "0073E": 3, "0074E": 2, "0075E": 0, "0076E": 2, "0077E": 1, "0081E": 2,
    "0082E": 2, "0084E": 1, "0087E": 0, "0091E": 1, "0092E": 2, "0093E": 2, "0094E": 0, "0095E": 1, "0096E": 1,
    "0097E": 2, "0098E": 2, "0101E": 3, "0102E": 2, "0103E": 2, "00104E": 2,
}


@pytest.mark.parametrize("msg_id, arity", sorted(ARITY.items()))
def test_catalogue_texts_take_the_callers_values(msg_id, arity):
    template = msg(msg_id)
    assert isinstance(template, str) and template
    fields = sorted(set(re.findall(r"\{(\d+)\}", template)))
    assert fields == [str(i) for i in range(arity)]
    filled = msg(msg_id, *[f"<{i}>" for i in range(arity)])
    assert all(f"<{i}>" in filled for i in range(arity))


def test_catalogue_file_is_sorted_one_object_per_line():
    path = os.path.join(os.path.dirname(messages_package.__file__), "messages_en.json")
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert lines[0] == "[" and lines[-1] == "]"
    codes = [json.loads(line.rstrip(","))["code"] for line in lines[1:-1]]
    assert codes == sorted(codes) and len(set(codes)) == len(codes)
