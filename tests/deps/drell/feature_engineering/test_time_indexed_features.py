import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from zentra_ts_libs.deps.drell.feature_engineering.event_counters import ConsecutiveEventCount, DaysSinceLastEvent
from zentra_ts_libs.deps.drell.feature_engineering.feature_engineering import MovingAverage
from zentra_ts_libs.deps.drell.feature_engineering.timeseries.calendar_features import DateTimeFeatureExtractor
from zentra_ts_libs.deps.drell.feature_engineering.timeseries.feature_gap_interpolation import FeatureInterpolation

ALL = ["Year", "Month", "Day", "Hour", "Minute", "Second", "WeekofYear", "Quarter", "DayofWeek", "DayofYear",
       "isWeekDay"]


# ------------------------------------------------------------------------------------------ calendar

@pytest.fixture
def stamps():
    return pd.DataFrame({"ts": ["2020-03-30 10:00", "2020-04-04 08:30", "2021-01-01 00:00"], "value": [1, 2, 3]},
                        index=pd.date_range("2000-01-01", periods=3))


def test_calendar_worked_example(stamps):
    d = DateTimeFeatureExtractor("ts").fit(stamps)
    assert d.clmName == ["Year_2020", "Year_2021", "Month_1", "Month_3", "Month_4", "Quarter_1", "Quarter_2",
                         "isWeekDay_0", "isWeekDay_1"]
    assert list(d.enc.get_feature_names_out()) == d.clmName
    out = d.transform(stamps)
    assert list(out.index) == [0, 1, 2] and list(out.columns) == d.clmName and out.dtypes.eq(np.float64).all()
    assert out.values.astype(int).tolist() == [[1, 0, 0, 1, 0, 1, 0, 0, 1], [1, 0, 0, 0, 1, 0, 1, 1, 0],
                                               [0, 1, 1, 0, 0, 1, 0, 0, 1]]
    unseen = d.transform(pd.DataFrame({"ts": ["2022-06-15"], "value": [0]}))
    assert unseen.values.astype(int).tolist() == [[0, 0, 0, 0, 0, 0, 1, 0, 1]]
    assert stamps["ts"].dtype == object  # the caller's table is not changed
    swapped = DateTimeFeatureExtractor("ts", features=["isWeekDay", "Year", "Year"]).fit(stamps)
    assert swapped.clmName == ["isWeekDay_0", "isWeekDay_1", "Year_2020", "Year_2021", "Year_2020", "Year_2021"]


class ElementWise(DateTimeFeatureExtractor):
    """Every per-value method overridden by a call of the base's: the element-by-element route."""


for _name in ("_year_features", "_month_features", "_day_features", "_hour_features", "_minute_features",
              "_second_features", "_weekofyear_features", "_quarter_features", "_dayofweek_features",
              "_dayofyear_features", "_isWeekDay_features"):
    setattr(ElementWise, _name, (lambda n: lambda self, x: getattr(DateTimeFeatureExtractor, n)(self, x))(_name))


@pytest.mark.parametrize("values", [
    pd.to_datetime(["1969-12-31 23:59:59", "1900-02-28 12:30:05", "2000-02-29", "2024-12-30 07:08:09",
                    "2021-01-03", "2019-12-30", "2015-12-31 23:00"]),
    pd.to_datetime(["2021-01-01", None, "2019-12-30"]),
    [1.6e9, 3e9],  # numbers are nanoseconds
])
def test_calendar_fast_route_equals_the_element_route(values):
    X = pd.DataFrame({"t": values})
    fast = DateTimeFeatureExtractor("t", features=ALL)._generate_intermediate_features(X)
    slow = ElementWise("t", features=ALL)._generate_intermediate_features(X)
    pd.testing.assert_frame_equal(fast, slow)


def test_calendar_fields():
    X = pd.DataFrame({"t": ["2021-01-01", "2019-12-30", "2020-04-04", "2020-04-05", None, 1_600_000_000]})
    f = DateTimeFeatureExtractor("t", features=ALL)._generate_intermediate_features(X)
    assert f["WeekofYear"].tolist()[:2] == [53, 1]
    assert f["isWeekDay"].tolist() == [1, 1, 0, 0, 1, 1] and f["isWeekDay"].dtype == np.int64
    assert np.isnan(f.loc[4, "Year"]) and f.loc[5, "Year"] == 1970  # 1.6e9 ns after the epoch


def test_calendar_arrays_refits_and_errors(stamps):
    arr = np.array([[pd.Timestamp("2020-01-06"), 1.0], [pd.Timestamp("2020-01-11"), 2.0]], dtype=object)
    d = DateTimeFeatureExtractor(0)
    d.fit(arr)
    assert d.time_id == "c_0" and d.get_params()["time_id"] == "c_0"
    out = d.transform(arr)
    assert isinstance(out, np.ndarray) and out.shape == (2, len(d.clmName))
    d.fit(arr)  # a refit keeps the name
    assert d.time_id == "c_0"
    np.testing.assert_array_equal(clone(d).fit(arr).transform(arr), out)
    for features in (["Week"], "Year"):
        with pytest.raises(Exception, match="cannot extrct some features"):
            DateTimeFeatureExtractor("ts", features=features).fit(stamps)
    with pytest.raises(KeyError):
        DateTimeFeatureExtractor("nope").fit(stamps)
    with pytest.raises(AttributeError):
        DateTimeFeatureExtractor("ts").transform(stamps)
    assert DateTimeFeatureExtractor("ts").features is not DateTimeFeatureExtractor("ts").features


# ------------------------------------------------------------------------------------------ event counters

@pytest.fixture
def daily():
    return pd.DataFrame({"time": pd.date_range("2021-01-01", periods=8, freq="D").astype(str),
                         "a": [0, 1, 1, 0, 0, 3, 2, 5]})


def test_counters_worked_example(daily):
    days = DaysSinceLastEvent(time_column="time").fit(daily).transform(daily)
    runs = ConsecutiveEventCount(time_column="time").fit_transform(daily)
    assert days["last_a"].tolist() == [2147483647, 0, 0, 1, 2, 0, 0, 0] and days["last_a"].dtype == np.float64
    assert runs["consecutive_a"].tolist() == [0, 0, 1, 0, 0, 0, 1, 2] and runs["consecutive_a"].dtype == np.int64
    for out in (days, runs):
        assert out.index.name == "time" and isinstance(out.index, pd.DatetimeIndex)
        assert list(out.columns[:2]) == ["time", "a"]
    assert daily.index.tolist() == list(range(8))
    full = DaysSinceLastEvent(time_column="time").transform(daily.iloc[1:])
    assert full["last_a"].dtype == np.int64


def test_counters_rules():
    t = pd.to_datetime(["2021-01-01 00:00", "2021-01-02 12:00", "2021-01-02 00:00", None, "2021-01-05"])
    X = pd.DataFrame({"time": t, "a": [1, 0, 0, 1, 0], "b": [np.nan, 1, 1, -1, 1], "c": [1, 1, 0, 0, 0],
                      "note": [1.0, np.nan, 1, 1, 1]})
    days = DaysSinceLastEvent(time_column="time", event_columns=["a", "b", "c"]).transform(X)
    assert days["last_a"].tolist() == [0, 1, 1, 2147483647, 4]  # 36 h -> 1; a stamp-less event restarts nothing
    assert days["last_b"].tolist() == [2147483647, 0, 0, 2147483647, 0]
    assert days["last_c"].tolist() == [0, 0, -1, 2147483647, 2]  # rows are not sorted: -12 h -> -1
    assert days["note"].tolist() == [1.0, 2147483647, 1, 1, 1]  # every missing value is filled
    runs = ConsecutiveEventCount(time_column="time", columns_to_be_ignored=["note", "c"]).transform(X)
    assert [c for c in runs.columns if c.startswith("consecutive_")] == ["consecutive_a", "consecutive_b"]
    assert runs["consecutive_b"].tolist() == [0, 0, 1, 0, 0]
    only_time = DaysSinceLastEvent(time_column="time", event_columns=["time"]).transform(X)
    assert not any(c.startswith("last_") for c in only_time.columns)
    X2 = X.assign(last_a=5.0)
    assert DaysSinceLastEvent(time_column="time", event_columns=["a"]).transform(X2).columns.tolist() == list(
        X2.columns)


@pytest.mark.parametrize("make, error, text", [
    (lambda: (DaysSinceLastEvent(time_column="x", event_columns=[1]), np.zeros((2, 2))), TypeError,
     "X should be of type : pandas.Dataframe"),
    (lambda: (ConsecutiveEventCount(time_column="time", event_columns=["a"], columns_to_be_ignored=[]), None),
     ValueError, "Please specify either event_columns or columns_to_be_ignored"),
    (lambda: (DaysSinceLastEvent(time_column="time"), pd.DataFrame({"time": ["2021-01-01"], "s": ["x"]})), TypeError,
     None),
    (lambda: (DaysSinceLastEvent(time_column="time", event_columns=["zz"]), None), KeyError, None),
])
def test_counter_errors(daily, make, error, text):
    est, X = make()
    with pytest.raises(error, match=text):
        est.transform(daily if X is None else X)


# ------------------------------------------------------------------------------------------ interpolation

def test_interpolation_worked_example(caplog):
    X = pd.DataFrame({"t": [0, 1, 2, 3, np.nan], "f": [10, np.nan, 30, 40, 50], "g": [1, 2, np.nan, np.nan, 5]})
    points = [-1, 0.5, 2.5, 3.04, 3.1]
    est = FeatureInterpolation(["f", "g"], "t", points)
    out = est.fit(X).transform(X)
    assert list(out.index) == ["f", "g"] and list(out.columns) == points
    np.testing.assert_array_equal(out.loc["f"], [10, 15, 35, 40, np.nan])
    np.testing.assert_array_equal(out.loc["g"], [1, 1.5, np.nan, np.nan, np.nan])
    assert est.interpolation_point is points
    edge = FeatureInterpolation(["f"], "t", [3.05, 3.0500001]).transform(X)
    assert edge.iloc[0, 0] == 40 and np.isnan(edge.iloc[0, 1])
    single = FeatureInterpolation(["f"], "t", [-5, 0.05, 0.06]).transform(X.iloc[:1])
    np.testing.assert_array_equal(single.iloc[0], [10, 10, np.nan])
    assert FeatureInterpolation(["f"], "t").transform(X).shape == (1, 0)
    assert FeatureInterpolation().interpolation_point == []
    with caplog.at_level(logging.INFO):
        with pytest.raises(ValueError, match="^Input must be panda dataframe$"):
            est.transform(X.values)
    assert "Feature Sampler needs pandas dataframe" in caplog.text
    for bad in (FeatureInterpolation([], "t", points), FeatureInterpolation(["f"], "t", points)):
        with pytest.raises(ValueError):
            bad.transform(X if bad.feature_column == [] else X.assign(f=np.nan))
    assert clone(FeatureInterpolation()).interpolation_point == []


# ------------------------------------------------------------------------------------------ moving average

def test_moving_average():
    X = pd.DataFrame({"a": [1.0, 2, 3, 4, 5], "b": [10, 20, 30, 40, 50]})
    out = MovingAverage(3, column_names=["a"]).fit(X).transform(X)
    assert list(out.index) == [2, 3, 4] and list(out.columns) == ["a", "b", "a_mavg_3"]
    assert out["a_mavg_3"].tolist() == [2, 3, 4] and out["b"].tolist() == [30, 40, 50]
    pd.testing.assert_frame_equal(MovingAverage(3, columns_to_be_ignored=["b", "zz"]).transform(X), out)
    gap = X.assign(a=[1, np.nan, 3, 4, 5])
    assert MovingAverage(3, column_names=["a"]).transform(gap)["a_mavg_3"].tolist()[2:] == [4.0] and np.isnan(
        MovingAverage(3, column_names=["a"]).transform(gap)["a_mavg_3"].iloc[0])
    assert MovingAverage(3, 2, ["a"]).transform(gap)["a_mavg_3"].tolist() == [2, 3.5, 4]
    one = MovingAverage(1).transform(X)
    assert list(one.columns) == ["a", "b", "a_mavg_1", "b_mavg_1"] and one["b_mavg_1"].tolist() == X["b"].tolist()
    assert MovingAverage(5).transform(X.iloc[:2]).shape == (0, 4)
    assert MovingAverage(3, column_names=[]).transform(X).shape == (3, 2)
    arr = MovingAverage(2).transform(np.arange(6.0).reshape(3, 2))
    assert list(arr.columns) == [0, 1, "0_mavg_2", "1_mavg_2"] and list(arr.index) == [1, 2]
    rng = np.random.default_rng(0)
    long = pd.DataFrame({"x": rng.normal(size=500)})
    long.loc[rng.choice(500, 40), "x"] = np.nan
    np.testing.assert_allclose(MovingAverage(7, 3).transform(long)["x_mavg_7"],
                               long["x"].rolling(7, min_periods=3).mean().iloc[6:], rtol=1e-12)
    with pytest.raises(ValueError, match="Please specify either column_names or columns_to_be_ignored"):
        MovingAverage(column_names=[], columns_to_be_ignored=[]).transform(X)
    with pytest.raises(Exception, match="Input data must be either pandas dataframe or numpy ndarray."):
        MovingAverage().transform([[1, 2]])
    assert not hasattr(MovingAverage(), "get_params")
