"""Rolling-window statistics per asset in a process pool: the workers, the five summaries in a
real pool, and where they agree with and differ from the serial functions."""
import multiprocessing
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.feature_engineering.timeseries import feature_name_map as fnm
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import functions as fn
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import rolling_statistics_features as rs
from zentra_ts_libs.deps.drell.feature_engineering.timeseries import rolling_statistics_features_parallel as rp

ADVANCE = ["rate_of_change", "sum_of_change", "absoluate_sum_of_change", "trend_slop", "abs_energy",
           "mean_abs_change", "mean_change", "mean_second_derivate_central", "count_above_mean", "count_below_mean",
           "last_location_of_maximum", "first_location_of_maximum", "corr_coefficient", "delta_diff", "past_value"]
WIDE = ("The 'when' column should either be in shifts or timestamps.             Either provide integer values for "
        "shifts or datetime.datetime values for timestamps in 'when' column.            If the 'when' column is "
        "timestamps but strings format, specify the format of date using             'date_clm_format' variable.")


def sensor(dates=None):
    """Two assets, dates out of order, a reading without an asset id, one missing value."""
    if dates is None:
        dates = pd.to_datetime(["2021-01-02", "2021-01-03", "2021-01-01", "2021-01-01", "2021-01-01", "2021-01-02"])
    return pd.DataFrame({"machine": ["B", "A", "A", None, "B", "A"], "when": dates,
                         "temp": [10.0, 3.0, 1.0, 7.0, 20.0, np.nan], "load": [1.0, 2.0, 4.0, 8.0, 16.0, 32.0]})


INCIDENT_DATES = np.array([100, 200, 50, 50, 60, 150], dtype=np.int64)


def item(x, statistic=("mean",), aggregation_type="time", window=2, min_periods=1):
    return (x, "machine", "when", aggregation_type, window, min_periods, list(statistic) if isinstance(
        statistic, tuple) else statistic)


def test_module_names_are_read_at_call_time():
    assert rp.pd is pd and rp.np is np and rp.Pool is multiprocessing.Pool
    assert rp.cpu_count is multiprocessing.cpu_count and rp.mapper is fnm.mapper
    for worker in (rp.single_asset_univariate_summary, rp.single_asset_bivariate_summary):
        assert pickle.loads(pickle.dumps(worker)) is worker


# ------------------------------------------------------------------ workers

def test_univariate_worker_orders_names_variable_by_variable(capsys):
    x = sensor(INCIDENT_DATES).iloc[[1, 2, 5]]  # asset A, out of date order
    out = rp.single_asset_univariate_summary(item(x, ("sum", "skew", "absoluate_sum_of_change"),
                                                  aggregation_type="incident", window="60s"))
    assert list(out.columns) == ["when", "temp__sum__60s", "temp__skew__60s", "temp__absoluate_sum_of_changes__60s",
                                 "load__sum__60s", "load__skew__60s", "load__absoluate_sum_of_changes__60s",
                                 "machine"]
    assert list(out["when"]) == [50, 150, 200] and list(out.index) == [0, 1, 2]
    np.testing.assert_array_equal(out["temp__sum__60s"], [1.0, np.nan, 3.0])  # 150 s: the window holds NaN only
    np.testing.assert_array_equal(out["load__sum__60s"], [4.0, 32.0, 34.0])
    assert list(out["machine"]) == ["A"] * 3 and "machine" not in x.columns  # the direct call alters x
    assert capsys.readouterr().out == "aggregation_methods:  ['sum', 'skew', " \
                                      "<function absoluate_sum_of_changes>]\n"


@pytest.mark.parametrize("members, error, text", [
    (lambda x: item(x, aggregation_type="Time"), Exception, "Please provide a valid aggregation_type."),
    (lambda x: item(x, (), aggregation_type=None), Exception, "Please provide a valid aggregation_type."),
    (lambda x: item(x, ("mean", "absoluate_sum_of_changes")), KeyError, "absoluate_sum_of_changes"),
    (lambda x: item(x) + (1,), ValueError, "too many values to unpack (expected 7)"),
    (lambda x: item(x)[:6], ValueError, "not enough values to unpack (expected 7, got 6)"),
    (lambda x: item(x.iloc[:0]), IndexError, ""),
    (lambda x: item(x, ()), Exception, ""),  # an empty list fails in pandas' aggregation
])
def test_univariate_worker_failures_print_nothing_before_them(capsys, members, error, text):
    with pytest.raises(error) as info:
        rp.single_asset_univariate_summary(members(sensor().iloc[[1, 2, 5]]))
    assert text in str(info.value)
    if text:
        assert capsys.readouterr().out == ""


def test_a_list_of_seven_works_like_the_tuple():
    x = sensor().iloc[[1, 2, 5]]
    a = rp.single_asset_univariate_summary(list(item(x.copy())))
    b = rp.single_asset_univariate_summary(item(x.copy()))
    pd.testing.assert_frame_equal(a, b)


@pytest.mark.parametrize("statistic, names", [
    ("correlation", ["temp__load__correlation__3"]),
    ("covariance", ["temp__temp__covariance__3", "temp__load__covariance__3", "load__load__covariance__3"]),
])
def test_bivariate_worker_block(statistic, names):
    x = sensor().iloc[[1, 2, 5]]
    out = rp.single_asset_bivariate_summary(item(x, statistic, window=3, min_periods=2))
    assert list(out.columns) == ["when"] + names + ["machine"]
    assert list(out["when"]) == list(pd.to_datetime(["2021-01-01", "2021-01-02", "2021-01-03"]))
    assert out.iloc[0, 1:-1].isna().all()
    with pytest.raises(ValueError):
        rp.single_asset_bivariate_summary(item(sensor().iloc[[1, 2]], "variance"))


# ------------------------------------------------------------------ the summaries in a real pool

class SizedPool:
    """multiprocessing's pool, recording the size it is asked for."""
    sizes = []

    def __new__(cls, processes, **kwargs):
        cls.sizes.append(processes)
        return multiprocessing.Pool(processes, **kwargs)


# the pool size asked for with cpu_count() 3: two processes, capped at the permitted processors
TWO_CAPPED = min(2, len(os.sched_getaffinity(0)))


@pytest.fixture
def pool_of_two(monkeypatch):
    SizedPool.sizes = []
    monkeypatch.setattr(rp, "cpu_count", lambda: 3)
    monkeypatch.setattr(rp, "Pool", SizedPool)
    return SizedPool.sizes


@pytest.mark.parametrize("function", ["correlation_statistics", "covariance_statistics"])
@pytest.mark.parametrize("window, kwargs, dates", [("2D", {}, None), (2, dict(min_periods=2), None),
                                                   (100, dict(aggregation_type="incident"), INCIDENT_DATES)])
def test_pairwise_statistics_equal_the_serial_ones(pool_of_two, function, window, kwargs, dates):
    serial = getattr(rs, function)(sensor(dates), window, ["temp", "load"], "machine", "when", **kwargs)
    parallel = getattr(rp, function)(sensor(dates), window, ["temp", "load"], "machine", "when", **kwargs)
    pd.testing.assert_frame_equal(parallel, serial)
    assert pool_of_two == [TWO_CAPPED]


def test_summaries_differ_from_the_serial_ones_where_stated(pool_of_two, capsys):
    df = sensor()
    out = rp.simple_summary_statistics(df, "2D", ["temp", "load"], "machine", "when",
                                       aggregation_methods=["mean", "skew", "quantile_25"])
    assert list(out.columns) == ["asset_id", "datetime", "temp", "load", "temp__mean__2D", "temp__skew__2D",
                                 "temp__quantile_25__2D", "load__mean__2D", "load__skew__2D", "load__quantile_25__2D"]
    assert out["datetime"].dtype == "datetime64[ns]" and list(out.index) == list(range(6))
    serial = rs.simple_summary_statistics(sensor(), "2D", ["temp", "load"], "machine", "when",
                                          aggregation_methods=["mean"])
    np.testing.assert_array_equal(out["temp__mean__2D"], serial["temp__mean__2D"])
    assert out.iloc[3, 4:].isna().all()
    assert "temp__mean__2D" in capsys.readouterr().out  # the caller prints the head of the features
    same = rp.higher_order_summary_statistics(sensor(), "2D", ["temp", "load"], "machine", "when",
                                              aggregation_methods=["mean", "skew", "quantile_25"])
    pd.testing.assert_frame_equal(same, out)
    adv = rp.advance_summary_statistics(sensor(INCIDENT_DATES), 300, ["load"], "machine", "when",
                                        aggregation_type="incident")
    names = [fnm.mapper(n).__name__ for n in ADVANCE]
    assert list(adv.columns[3:]) == [f"load__{n}__300s" for n in names] and adv["datetime"].dtype == np.int64
    serial_adv = rs.advance_summary_statistics(sensor(INCIDENT_DATES), 300, ["load"], "machine", "when",
                                               aggregation_type="incident", aggregation_methods=["abs_energy"])
    np.testing.assert_array_equal(adv["load__abs_energy__300s"], serial_adv["load__abs_energy__300s"])
    assert pool_of_two == [TWO_CAPPED] * 3


def test_readings_sharing_a_date_are_joined_reading_by_reading(pool_of_two):
    df = pd.DataFrame({"id": ["A"] * 4, "t": np.array([2, 1, 3, 2], dtype=np.int64), "v": [4.0, 1.0, 8.0, 2.0]})
    out = rp.simple_summary_statistics(df, 2, ["v"], "id", "t", aggregation_methods=["sum"])
    serial = rs.simple_summary_statistics(df, 2, ["v"], "id", "t", aggregation_methods=["sum"])
    assert len(out) == 4
    np.testing.assert_array_equal(out["v__sum__2"], [5.0, np.nan, 10.0, 6.0])
    np.testing.assert_array_equal(out["v__sum__2"], serial["v__sum__2"])


@pytest.mark.parametrize("function, kwargs, error, text", [
    ("advance_summary_statistics", dict(aggregation_methods=["absoluate_sum_of_changes"]), KeyError,
     "absoluate_sum_of_changes"),
    ("simple_summary_statistics", dict(aggregation_type="hour"), Exception, "Please provide a valid aggregation_type."),
    ("higher_order_summary_statistics", dict(aggregation_type="hour", aggregation_methods=[]), Exception,
     "Please provide a valid aggregation_type."),
    ("correlation_statistics", dict(aggregation_type="hour"), Exception, "Please provide a valid aggregation_type."),
])
def test_worker_errors_reach_the_caller_through_the_pool(pool_of_two, function, kwargs, error, text):
    with pytest.raises(error) as info:
        getattr(rp, function)(sensor(), 2, ["temp"], "machine", "when", **kwargs)
    assert text in str(info.value)


@pytest.mark.parametrize("function, message", [
    ("simple_summary_statistics", "The 'when' column should either be in shifts or timestamps"),
    ("advance_summary_statistics", "The 'when' column should either be in shifts or timestamps"),
    ("correlation_statistics", WIDE), ("covariance_statistics", WIDE)])
def test_date_messages_before_any_pool(monkeypatch, function, message):
    monkeypatch.setattr(rp, "Pool", None)
    with pytest.raises(Exception) as info:
        getattr(rp, function)(sensor(np.arange(6, dtype=np.int32)), 2, ["temp"], "machine", "when")
    assert type(info.value) is Exception and str(info.value) == message


def test_text_dates_are_parsed_into_the_callers_table_and_empty_tables_fail(pool_of_two):
    df = sensor(pd.Series(["2021-01-02"] * 6))
    rp.covariance_statistics(df, "1D", ["temp"], "machine", "when", date_clm_format="%Y-%m-%d")
    assert df["when"].dtype == "datetime64[ns]"
    with pytest.raises(ValueError, match="No objects to concatenate"):
        rp.simple_summary_statistics(sensor().iloc[:0], 2, ["temp"], "machine", "when")


def test_one_processor_still_gets_one_process(monkeypatch):
    SizedPool.sizes = []
    monkeypatch.setattr(rp, "cpu_count", lambda: 1)
    monkeypatch.setattr(rp, "Pool", SizedPool)
    rp.covariance_statistics(sensor(), 2, ["temp"], "machine", "when")
    assert SizedPool.sizes == [1]


def test_default_lists():
    calls = []

    def recording_map(worker, part):
        calls.append([p[6] for p in part])
        return [worker(p) for p in part]

    class InlinePool:
        def __init__(self, n, **kwargs):
            self.map = recording_map

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    rp_pool, rp.Pool = rp.Pool, InlinePool
    try:
        for function, expected in (("simple_summary_statistics", ["mean", "max", "min", "median", "std", "sum",
                                                                  "count"]),
                                   ("higher_order_summary_statistics", ["sum", "skew", "kurt", "quantile_25",
                                                                        "quantile_75", "quantile_range"]),
                                   ("advance_summary_statistics", ADVANCE)):
            with np.errstate(all="ignore"):
                getattr(rp, function)(sensor(), 3, ["temp"], "machine", "when", min_periods=1)
            assert calls[-1] == [expected, expected]
    finally:
        rp.Pool = rp_pool
    assert fn.absoluate_sum_of_changes is fnm.mapper("absoluate_sum_of_change")
