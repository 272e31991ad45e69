"""Rolling-window statistics per asset: the serial functions, the C++ rolling loop against
pandas' rolling apply, and the three transformers."""
import copy
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.pipeline import FeatureUnion

from zentra_ts_libs.deps.drell.feature_engineering.timeseries import feature_name_map as fnm
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import functions as fn
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import rolling_statistics_features as rs

FIFTEEN = ["rate_of_change", "sum_of_change", "absoluate_sum_of_changes", "trend_slop", "abs_energy",
           "mean_abs_change", "mean_change", "mean_second_derivate_central", "count_above_mean", "count_below_mean",
           "last_location_of_maximum", "first_location_of_maximum", "corr_coefficient", "delta_diff", "past_value"]
PARALLEL_DEFAULTS = ["mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt", "quantile_25",
                     "quantile_75", "quantile_range", "absoluate_sum_of_change"] + [n for n in FIFTEEN
                                                                                   if n != "absoluate_sum_of_changes"]


def sensor(dates=None):
    """Two assets, dates out of order, a reading without an asset id, one missing value, a column
    the functions ignore.  Asset A in date order: rows 2, 5, 1; asset B: rows 4, 0."""
    if dates is None:
        dates = pd.to_datetime(["2021-01-02", "2021-01-03", "2021-01-01", "2021-01-01", "2021-01-01", "2021-01-02"])
    return pd.DataFrame({"machine": ["B", "A", "A", None, "B", "A"], "when": dates,
                         "temp": [10.0, 3.0, 1.0, 7.0, 20.0, np.nan], "load": [1.0, 2.0, 4.0, 8.0, 16.0, 32.0],
                         "note": list("uvwxyz")})


INCIDENT_DATES = np.array([100, 200, 50, 50, 60, 150], dtype=np.int64)


# ------------------------------------------------------------------ the window feature functions it relies on

@pytest.mark.parametrize("name", sorted(set(FIFTEEN) | set(PARALLEL_DEFAULTS)))
def test_window_functions_module_offers_what_the_rolling_statistics_use(name):
    func = fnm.mapper(name) if name not in FIFTEEN else getattr(rs, name)
    if isinstance(func, str):  # the rolling window's own statistics
        assert func == name
        return
    own = "absoluate_sum_of_changes" if name == "absoluate_sum_of_change" else name
    assert func is getattr(fn, own) and func.__name__ == own
    assert pickle.loads(pickle.dumps(func)) is func
    window = pd.Series([3.0, np.nan, 1.0, 4.0], index=pd.to_datetime(["2021-01-04", "2021-01-02", "2021-01-03",
                                                                       "2021-01-01"]))
    value = func(window)
    assert np.ndim(value) == 0 and float(value) == float(func(window.to_numpy())) or np.isnan(float(value))
    integer_labels = pd.Series([3.0, 1.0, 4.0], index=[7, 3, 5])  # read by position, labels play no part
    assert float(func(integer_labels)) == pytest.approx(float(func(np.array([3.0, 1.0, 4.0]))), nan_ok=True)


def test_the_module_binds_the_fifteen_functions():
    for name in FIFTEEN:
        assert getattr(rs, name) is getattr(fn, name)


# ------------------------------------------------------------------ hand-checked results

MEAN_2 = [15.0, 3.0, 1.0, np.nan, 20.0, 1.0]  # per reading, table order


@pytest.mark.parametrize("window, extra, dates, mean", [
    (2, dict(min_periods=1, aggregation_type="record"), None, MEAN_2),
    ("2D", {}, None, MEAN_2),
    (60, dict(aggregation_type="incident"), INCIDENT_DATES, [15.0, 3.0, 1.0, np.nan, 20.0, np.nan]),
])
def test_simple_summary_by_count_span_and_incident(window, extra, dates, mean):
    df = sensor(dates)
    out = rs.simple_summary_statistics(df, window, ["temp", "load"], "machine", "when", **extra)
    text = f"{window}s" if extra.get("aggregation_type") == "incident" else str(window)
    methods = ["mean", "max", "min", "median", "std", "sum", "count"]
    assert list(out.columns) == ["asset_id", "datetime", "temp", "load"] + [
        f"{v}__{m}__{text}" for m in methods for v in ("temp", "load")]
    assert list(out.index) == list(range(6))
    np.testing.assert_array_equal(out["temp"], df["temp"])
    np.testing.assert_allclose(out[f"temp__mean__{text}"], mean)
    assert list(out["asset_id"].iloc[[0, 1, 2, 4]]) == ["B", "A", "A", "B"] and out["asset_id"].iloc[3] is None
    assert out.iloc[3, 4:].isna().all()  # no asset: every statistic missing
    if dates is None:
        assert list(out["datetime"]) == ["2021-01-02 00:00:00", "2021-01-03 00:00:00", "2021-01-01 00:00:00",
                                         "2021-01-01 00:00:00", "2021-01-01 00:00:00", "2021-01-02 00:00:00"]
    else:
        assert list(out["datetime"]) == ["100", "200", "50", "50", "60", "150"]
    # B's second reading: both values in the window
    assert out[f"load__sum__{text}"].iloc[0] == 17.0 and out[f"temp__std__{text}"].iloc[0] == pytest.approx(
        np.std([10.0, 20.0], ddof=1))


def test_higher_order_and_advanced_keep_the_dates_and_name_by_method():
    df = sensor(INCIDENT_DATES)
    out = rs.higher_order_summary_statistics(df, 300, ["temp"], "machine", "when", aggregation_type="incident")
    assert list(out.columns) == ["asset_id", "datetime", "temp"] + [
        f"temp__{m}__300s" for m in ("sum", "skew", "kurt", "quantile_25", "quantile_75", "quantile_range")]
    assert out["datetime"].dtype == np.int64 and list(out["datetime"]) == list(INCIDENT_DATES)
    # A at 200 s: the window holds 1, NaN, 3
    assert out["temp__quantile_range__300s"].iloc[1] == 1.0 and out["temp__sum__300s"].iloc[1] == 4.0
    adv = rs.advance_summary_statistics(df, 5, ["temp", "load"], "machine", "when", min_periods=1,
                                        aggregation_methods=["past_value", "delta_diff"])
    assert list(adv.columns) == ["asset_id", "datetime", "temp", "load", "temp__past_value__5", "load__past_value__5",
                                 "temp__delta_diff__5", "load__delta_diff__5"]
    assert adv["datetime"].dtype == np.int64
    # A in date order: loads 4, 32, 2 at rows 2, 5, 1
    np.testing.assert_array_equal(adv["load__past_value__5"].iloc[[2, 5, 1]], [4.0, 4.0, 4.0])
    np.testing.assert_array_equal(adv["load__delta_diff__5"].iloc[[2, 5, 1]], [0.0, 28.0, -2.0])
    default = rs.advance_summary_statistics(df, 3, ["temp"], "machine", "when", min_periods=1)
    assert [c.split("__")[1] for c in default.columns[3:]] == FIFTEEN[:13]


def test_simple_summary_datetime_text_is_full_for_an_all_midnight_column():
    out = rs.simple_summary_statistics(sensor(), "1D", ["temp"], "machine", "when", aggregation_methods=[])
    assert out["datetime"].iloc[0] == "2021-01-02 00:00:00"
    assert list(out.index) == list(range(6))


def test_text_dates_are_parsed_into_the_callers_table():
    df = sensor(pd.Series(["02/01/2021", "03/01/2021", "01/01/2021", "01/01/2021", "01/01/2021", "02/01/2021"]))
    out = rs.higher_order_summary_statistics(df, "2D", ["temp"], "machine", "when", date_clm_format="%d/%m/%Y")
    assert df["when"].dtype == "datetime64[ns]" and out["datetime"].dtype == "datetime64[ns]"
    assert out["temp__sum__2D"].iloc[0] == 30.0


def test_readings_sharing_an_asset_and_a_date_each_get_their_own_window():
    df = pd.DataFrame({"id": ["A"] * 4, "t": np.array([1, 2, 2, 3], dtype=np.int64), "v": [1.0, 2.0, 4.0, 8.0]})
    df = df.iloc[[2, 0, 3, 1]]  # out of order, table order of the tie: 4.0 before 2.0
    out = rs.simple_summary_statistics(df, 2, ["v"], "id", "t", aggregation_methods=["sum", "sum"])
    assert len(out) == 4
    # stable date order: 1, 4, 2, 8 -> pair sums nan, 5, 6, 10
    np.testing.assert_array_equal(out["v__sum__2_x"], [5.0, np.nan, 10.0, 6.0])
    np.testing.assert_array_equal(out["v__sum__2_y"], out["v__sum__2_x"])


def test_no_asset_gives_the_statistic_columns_all_missing():
    df = sensor()
    df["machine"] = None
    out = rs.advance_summary_statistics(df, 2, ["temp"], "machine", "when", aggregation_methods=["abs_energy", "bad"],
                                        aggregation_type="hour")
    assert list(out.columns) == ["asset_id", "datetime", "temp", "temp__abs_energy__2", "temp__bad__2"]
    assert out.iloc[:, 3:].isna().all().all()
    cov = rs.covariance_statistics(df.iloc[:0], 2, ["temp", "load"], "machine", "when")
    assert list(cov.columns)[4:] == ["temp__temp__covariance__2", "temp__load__covariance__2",
                                     "load__load__covariance__2"] and len(cov) == 0


# ------------------------------------------------------------------ messages

SINGLE = ("The 'when' column should either be in shifts or timestamps. Either provide integer values for shifts or "
          "datetime.datetime values for timestamps in 'when' column.If the 'when' column is timestamps but strings "
          "format, specify the format of date using 'date_clm_format' variable.")
WIDE = ("The 'when' column should either be in shifts or timestamps.             Either provide integer values for "
        "shifts or datetime.datetime values for timestamps in 'when' column.            If the 'when' column is "
        "timestamps but strings format, specify the format of date using             'date_clm_format' variable.")
TYPE = "Please provide a valid aggregation_type."
METHOD = "Invalid type in 'aggregation_methods'."


@pytest.mark.parametrize("function, dates, kwargs, message", [
    ("simple_summary_statistics", np.arange(6, dtype=np.int32), {}, SINGLE),
    ("higher_order_summary_statistics", np.arange(6.0), {}, SINGLE),
    ("advance_summary_statistics", list("abcdef"), {}, SINGLE),
    ("correlation_statistics", np.arange(6, dtype=np.int32), {}, WIDE),
    ("covariance_statistics", np.arange(6, dtype=np.int32), {}, WIDE),
    ("simple_summary_statistics", None, dict(aggregation_type="hour", aggregation_methods=["bogus"]), TYPE),
    ("simple_summary_statistics", None, dict(aggregation_type="Time"), TYPE),
    ("correlation_statistics", None, dict(aggregation_type="hour"), TYPE),
    ("simple_summary_statistics", None, dict(aggregation_methods=["mean", "skew"]), METHOD),
    ("simple_summary_statistics", None, dict(aggregation_methods="mean"), METHOD),
    ("simple_summary_statistics", None, dict(aggregation_methods=["Mean"]), METHOD),
    ("higher_order_summary_statistics", None, dict(aggregation_methods=["mean"]), METHOD),
    ("advance_summary_statistics", None, dict(aggregation_methods=["abs_energy", "absoluate_sum_of_change"]), METHOD),
    ("advance_summary_statistics", None, dict(aggregation_methods=["mean"]), METHOD),
])
def test_messages_and_their_precedence(function, dates, kwargs, message):
    df = sensor(dates)
    with pytest.raises(Exception) as info:
        getattr(rs, function)(df, 2, ["temp"], "machine", "when", **kwargs)
    assert type(info.value) is Exception and str(info.value) == message


@pytest.mark.parametrize("kwargs", [dict(aggregation_type="hour", aggregation_methods=[]),
                                    dict(aggregation_type="hour", date_clm_format="%Y")])
def test_an_invalid_type_raises_nothing_without_methods_or_assets(kwargs):
    df = sensor(INCIDENT_DATES)  # int64 dates: the format is ignored
    if "date_clm_format" in kwargs:
        df["machine"] = None
        kwargs["aggregation_methods"] = ["bogus"]
    out = rs.simple_summary_statistics(df, 2, ["temp"], "machine", "when", **kwargs)
    assert list(out.columns[:3]) == ["asset_id", "datetime", "temp"]


def test_pandas_errors_pass_through():
    with pytest.raises(KeyError):
        rs.simple_summary_statistics(sensor(), 2, ["temp"], "machine", "missing")
    with pytest.raises(TypeError):
        rs.simple_summary_statistics(sensor(), 2, ("temp",), "machine", "when")
    with pytest.raises(ValueError):  # a time span over integer dates
        rs.advance_summary_statistics(sensor(INCIDENT_DATES), "2D", ["temp"], "machine", "when")
    with pytest.raises(ValueError):  # min_periods above a count window
        rs.advance_summary_statistics(sensor(), 2, ["temp"], "machine", "when", min_periods=3)


# ------------------------------------------------------------------ pairwise

@pytest.mark.parametrize("variables, corr, cov", [
    (["temp"], [], ["temp__temp"]),
    (["temp", "load"], ["temp__load"], ["temp__temp", "temp__load", "load__load"]),
    (["temp", "load", "x"], ["temp__load", "temp__x", "load__x"],
     ["temp__temp", "temp__load", "temp__x", "load__load", "load__x", "x__x"]),
])
def test_pair_columns_in_triangle_order_with_pandas_values(variables, corr, cov):
    df = sensor()
    df["x"] = [5.0, 1.0, 2.0, 0.0, 3.0, 9.0]
    for function, pairs, word in ((rs.correlation_statistics, corr, "correlation"),
                                  (rs.covariance_statistics, cov, "covariance")):
        out = function(df, "3D", variables, "machine", "when", min_periods=1)
        names = [f"{p}__{word}__3D" for p in pairs]
        assert list(out.columns) == ["asset_id", "datetime"] + variables + names
        assert out["datetime"].dtype == "datetime64[ns]"
        for asset, rows in (("A", [2, 5, 1]), ("B", [4, 0])):
            block = df.iloc[rows].set_index("when")[variables].rolling("3D", min_periods=1)
            matrices = getattr(block, "cov" if word == "covariance" else "corr")()
            for name in names:
                a, b = name.split("__")[:2]
                expected = matrices.xs(a, level=1)[b].to_numpy()
                np.testing.assert_allclose(out[name].iloc[rows].to_numpy(), expected, equal_nan=True)


# ------------------------------------------------------------------ the C++ rolling loop against pandas' apply

def random_table(seed, span):
    rng = np.random.default_rng(seed)
    n = 120
    dates = rng.integers(0, 40, size=n)  # duplicates within an asset
    df = pd.DataFrame({"asset": rng.integers(0, 3, size=n).astype(float),
                       "t": pd.Timestamp("2021-01-01") + pd.to_timedelta(dates, unit="h") if span else dates,
                       "u": rng.normal(size=n), "w": rng.integers(-3, 4, size=n).astype(float)})
    df.loc[rng.random(n) < 0.15, "u"] = np.nan
    df.loc[rng.random(n) < 0.05, "w"] = np.inf
    df.loc[rng.random(n) < 0.05, "asset"] = np.nan
    return df


@pytest.mark.parametrize("seed, window, span", [(0, 4, False), (1, "5h", True), (2, 1, False), (3, "1h", True)])
@pytest.mark.parametrize("min_periods", [0, 1, None])
def test_the_kernels_equal_the_pandas_route(monkeypatch, seed, window, span, min_periods):
    df = random_table(seed, span)
    if min_periods is None and not span:
        window = 3
    args = (window, ["u", "w"], "asset", "t")
    ours = rs.advance_summary_statistics(df.copy(), *args, min_periods=min_periods, aggregation_methods=FIFTEEN)
    for name in FIFTEEN:  # plain Python replacements of the same functions take pandas' route
        monkeypatch.setattr(rs, name, (lambda f: lambda x: f(x))(getattr(fn, name)))
    with np.errstate(all="ignore"):
        theirs = rs.advance_summary_statistics(df.copy(), *args, min_periods=min_periods, aggregation_methods=FIFTEEN)
    pd.testing.assert_frame_equal(ours, theirs)
    if window not in (1, "1h"):
        assert ours.iloc[:, 4:].notna().any().all()


def test_a_replaced_function_is_called_with_dated_windows(monkeypatch):
    seen = []
    monkeypatch.setattr(rs, "past_value", lambda x: seen.append(x.copy()) or 1.0)
    df = sensor()
    out = rs.advance_summary_statistics(df, 2, ["load"], "machine", "when", aggregation_methods=["past_value"],
                                        min_periods=2)
    assert [list(s) for s in seen] == [[4.0, 32.0], [32.0, 2.0], [16.0, 1.0]]
    assert list(seen[0].index) == list(pd.to_datetime(["2021-01-01", "2021-01-02"]))
    np.testing.assert_array_equal(out["load__past_value__2"], [1.0, 1.0, np.nan, np.nan, np.nan, 1.0])


# ------------------------------------------------------------------ transformers

CLASSES = [rs.SimpleSummaryStats, rs.HigherOrderStats, rs.AdvanceSummaryStats]


def int_sensor():
    return sensor(INCIDENT_DATES)


def test_advance_window_wrapping_and_attributes():
    given = ["6D"]
    assert rs.AdvanceSummaryStats(given).rolling_window_size is given
    assert rs.AdvanceSummaryStats("6D").get_params()["rolling_window_size"] == ["6D"]
    assert rs.AdvanceSummaryStats(("1D", "2D")).rolling_window_size == [("1D", "2D")]
    assert rs.SimpleSummaryStats(("1D", "2D")).rolling_window_size == ("1D", "2D")
    t = rs.AdvanceSummaryStats(3)
    assert list(vars(t)) == ["rolling_window_size", "sensor_feature_columns", "asset_id_column",
                             "sensor_datetime_column", "sensor_datetime_format", "aggregation_type",
                             "aggregation_methods", "_feature_names"]
    t._update_param("rolling_window_size", 4)
    assert t.rolling_window_size == 4
    with pytest.raises(TypeError):
        rs.SimpleSummaryStats()


@pytest.mark.parametrize("cls", CLASSES)
def test_transformers_run_in_a_feature_union_after_update_param(cls):
    stages = [("one", cls(2, aggregation_type="record")), ("two", rs.SimpleSummaryStats(3))]
    stages = copy.deepcopy(stages)
    for _, stage in stages:
        for attr, value in (("asset_id_column", "machine"), ("sensor_feature_columns", ["temp", "load"]),
                            ("sensor_datetime_column", "when"), ("sensor_datetime_format", "%Y")):
            if not getattr(stage, attr):
                stage._update_param(attr, value)
        assert clone(stage).get_params() == stage.get_params()
        assert stage.get_feature_names() is None and stage.fit(int_sensor()) is stage
    union = FeatureUnion(stages)
    X = int_sensor()
    out = union.fit_transform(X, pd.Series(range(6)))
    first, second = (s.get_feature_names() for _, s in stages)
    assert out.shape == (6, len(first) + len(second))
    assert {"asset_id", "datetime"} <= set(first) and first is stages[0][1].get_feature_names()
    np.testing.assert_array_equal(out[:, first.index("temp")].astype(float), X["temp"])  # rows aligned
    restored = pickle.loads(pickle.dumps(stages[0][1]))
    np.testing.assert_array_equal(restored.transform(X).astype(str), stages[0][1].transform(X, "ignored").astype(str))


def test_advance_joins_windows_and_refuses_a_fourth():
    t = rs.AdvanceSummaryStats([2, 3], ["temp"], "machine", "when", aggregation_methods=["abs_energy"],
                               aggregation_type="record")
    out = t.transform(int_sensor())
    assert t.get_feature_names() == ["asset_id", "datetime", "temp_x", "temp__abs_energy__2", "temp_y",
                                     "temp__abs_energy__3"]
    assert out.shape == (6, 6)  # pandas' join pairs the missing asset ids too
    empty = rs.AdvanceSummaryStats([], ["temp"], "machine", "when")
    assert empty.transform(int_sensor()).shape == (0, 0) and empty.get_feature_names() == []
    four = rs.AdvanceSummaryStats([1, 2, 3, 4], ["temp"], "machine", "when")
    with pytest.raises(ValueError, match="at most three window sizes"):
        four.transform(int_sensor())
    assert four.get_feature_names() is None


def test_a_failing_transform_keeps_the_names_and_text_dates_are_parsed_in_place():
    t = rs.AdvanceSummaryStats([2, 3], ["temp"], "machine", "when", aggregation_methods=["abs_energy"])
    t.transform(int_sensor())
    names = t.get_feature_names()
    t._update_param("rolling_window_size", [2, "2D"])  # the second window fails over integer dates
    with pytest.raises(ValueError):
        t.transform(int_sensor())
    assert t.get_feature_names() is names
    X = sensor(pd.Series(["2021-01-02"] * 6))
    rs.SimpleSummaryStats("1D", ["temp"], "machine", "when", "%Y-%m-%d").transform(X)
    assert X["when"].dtype == "datetime64[ns]"


def test_transformers_look_their_function_up_at_every_call(monkeypatch):
    frame = pd.DataFrame({"asset_id": [1], "datetime": ["0"], "extra": [2.0]})
    calls = []
    monkeypatch.setattr(rs, "higher_order_summary_statistics", lambda **kw: calls.append(kw) or frame)
    t = rs.HigherOrderStats(5, ["temp"], "machine", "when", aggregation_type="record")
    X = int_sensor()
    out = t.transform(X)
    assert calls[0]["df"] is X and calls[0]["rolling_window_size"] == 5 and "aggregation_methods" not in calls[0]
    assert t.get_feature_names() == ["asset_id", "datetime", "extra"] and out.tolist() == [[1, "0", 2.0]]


def test_an_advanced_method_named_twice_gets_the_merge_suffixes():
    out = rs.advance_summary_statistics(int_sensor(), 3, ["load"], "machine", "when", min_periods=1,
                                        aggregation_methods=["abs_energy", "abs_energy", "abs_energy"])
    assert list(out.columns[3:]) == ["load__abs_energy__3_x", "load__abs_energy__3_y", "load__abs_energy__3"]
    np.testing.assert_array_equal(out.iloc[:, 3], out.iloc[:, 5])
    np.testing.assert_array_equal(out["load__abs_energy__3"].iloc[[2, 5, 1]], [16.0, 16.0 + 32.0 ** 2, 16.0 + 1024 + 4])


def test_a_reading_without_a_date_comes_last_in_its_assets_order():
    dates = pd.to_datetime(["2021-01-02", None, "2021-01-01", "2021-01-01", "2021-01-01", "2021-01-02"])
    out = rs.higher_order_summary_statistics(sensor(dates), 2, ["load"], "machine", "when", min_periods=1,
                                             aggregation_methods=["sum"])
    # A in date order: rows 2 (4), 5 (32), then 1 (2, no date)
    np.testing.assert_array_equal(out["load__sum__2"].iloc[[2, 5, 1]], [4.0, 36.0, 34.0])
    assert len(out) == 6
