"""The anomaly job: the wrapper's checks and preparation, the dispatch and the result forms, the
prediction-based and relationship runs, the file runner, the command line and the launcher.

The family runs, the pipeline search and the catalogues are replaced on the driver module (the job
reads them from its namespace at every call), so these tests stay fast; the end-to-end jobs at the
bottom run the real roads on small tables.
"""
import gzip
import json
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

import zentra_ts_libs
from zentra_ts_libs.deps.drell.time_series import anomaly_run_driver as drv

BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(zentra_ts_libs.__file__))))
LAUNCHER = os.path.join(BUILD, "bin", "zentra-anomaly-job")
SAMPLE = os.path.join(os.path.dirname(drv.__file__), "anomaly_sample.csv")

Algo = drv.AnomalyAlgorithmType
Mode = drv.AnomalyExecutionModeType
Scoring = drv.AnomalyScoringAlgorithmType
Pred = drv.AnomalyScoringPredictionType


def hourly(rows=120, seed=0, start="2026-01-01 00:00:00"):
    rng = np.random.default_rng(seed)
    times = pd.date_range(start, periods=rows, freq="H")
    return pd.DataFrame({
        "Time": times.strftime("%Y-%m-%d %H:%M:%S"),
        "sensor_1": rng.normal(10, 1, rows),
        "sensor_2": rng.normal(0, 1, rows),
    })


def record_for(test_data, n=None, **extra):
    n = len(test_data) if n is None else n
    rec = {
        "run_time": 0.5,
        "anomaly_score": np.linspace(0.0, 1.0, n),
        "anomaly_threshold": np.full(n, 0.75),
        "predictions": np.where(np.arange(n) % 2 == 0, 1, -1),
        "lookback_win": 3,
        "timestamps": test_data["Time"].astype(str).to_numpy()[-n:],
        "model_summary": "[('detector',Stub()),]",
        "num_pipelines_explored": 7,
        "num_pipelines_finished": 6,
    }
    rec.update(extra)
    return rec


@pytest.fixture
def runs(monkeypatch):
    """Every family run replaced by a recorder answering one row per test row."""
    calls = []

    def make(name):
        def run(**kwargs):
            calls.append((name, kwargs))
            return record_for(kwargs["test_data"])
        return run

    for name in ("run_timeseries_deepad", "run_timeseries_windowad", "run_timeseries_relationshipAD",
                 "run_timeseries_reconstructAD"):
        monkeypatch.setattr(drv, name, make(name))
    return calls


def job(frame, **kw):
    kw.setdefault("feature_columns", ["sensor_1"])
    kw.setdefault("target_columns", ["sensor_1"])
    kw.setdefault("time_column", "Time")
    kw.setdefault("lookback_win", 3)
    return drv.anomaly_run_driver_wrapper(frame, **kw)


# ---- refusals ---------------------------------------------------------------------------------

def _set(col, row, value):
    def change(f):
        f[col] = f[col].astype(object) if isinstance(value, str) else f[col]
        f.loc[row, col] = value
        return f
    return change


def _missing(cells):
    def change(f):
        f = f.copy()
        f.loc[: cells - 1, "sensor_2"] = np.nan
        return f
    return change


REFUSALS = [
    ("none", lambda f: None, {}, "Input data should not be None"),
    ("list", lambda f: [1, 2], {},
     "Allowed input data structure is Pandas DataFrame where as given structure is <class 'list'>"),
    ("too large", lambda f: hourly(50001), {}, "Data size too large. Max data size accepted is 50000 data points"),
    ("too small", lambda f: f.iloc[:49], {}, "Data size too small. Min data size accepted is 50 data points"),
    ("time column", lambda f: f, {"time_column": "When"},
     "Provided time column 'When' is not part of data schema ['Time', 'sensor_1', 'sensor_2']"),
    ("features", lambda f: f, {"feature_columns": ["sensor_1", "x"]},
     "Some or all of provided feature columns ['sensor_1', 'x'] are not part of input data schema "
     "['Time', 'sensor_1', 'sensor_2']"),
    ("targets", lambda f: f, {"target_columns": ["y"]},
     "Some or all of provided target columns ['y'] are not part of input data schema "
     "['Time', 'sensor_1', 'sensor_2']"),
    ("format mismatch", _set("Time", 5, "05/01/2026 00:00"), {},
     "Provided time format '%Y-%m-%d %H:%M:%S' does not match the format of time column in data: "
     "'2026-01-01 00:00:00'. Supported formats are: 'None' for any of numpy.int, numpy.int8, numpy.int16, "
     "numpy.int32, numpy.int64 and String for Pandas time format.. e.g. '%Y-%m-%d %H:%M:%S'"),
    ("dates only", lambda f: f.assign(Time=pd.date_range("2026-01-01", periods=len(f)).strftime("%Y-%m-%d")), {},
     "Provided time format '%Y-%m-%d %H:%M:%S' does not match the format of time column in data: "
     "'2026-01-01'. Supported formats are: 'None' for any of numpy.int, numpy.int8, numpy.int16, "
     "numpy.int32, numpy.int64 and String for Pandas time format.. e.g. '%Y-%m-%d %H:%M:%S'"),
    ("inferred", _set("Time", 3, "not a time"), {"time_format": None},
     "Time format of time column 'Time' should either be one of numpy.int, numpy.int8, numpy.int16, "
     "numpy.int32, numpy.int64 or Pandas time format.. e.g. '%Y-%m-%d %H:%M:%S'"),
    ("numeric", lambda f: f.assign(sensor_2=["a"] * len(f)), {"target_columns": ["sensor_2"]},
     "Feature columns and target columns need to be numeric"),
    ("duplicates", _set("Time", 7, "2026-01-01 03:00:00"), {},
     "Duplicate time values present in time column 'Time'. Remove deplicate time values and try again."),
    ("infinite", _set("sensor_1", 4, np.inf), {},
     "Infinite values are present in some of the feature columns. Remove infinite values and try again."),
    ("constant", lambda f: f.assign(sensor_2=1.0), {"feature_columns": ["sensor_1", "sensor_2"]},
     "Some of the feature columns are constant. Drop constant features and try again."),
    ("missing", _missing(37), {},
     "Data has too many missing values. Prepare data with missing values fewer than 10.0 percent of data or no "
     "missing values and try again."),
    ("columns", lambda f: pd.concat([f[["Time"]], pd.DataFrame(np.random.default_rng(1).normal(size=(len(f), 101)),
                                                               columns=[f"c{i}" for i in range(101)])], axis=1),
     {"feature_columns": [f"c{i}" for i in range(101)], "target_columns": ["c0"]},
     "Data has too many feature columns, enter fewer than 100 columns and try again"),
    ("observation window", lambda f: f, {"observation_window": 13},
     "Provided observation window size is too large. Please keep the value to smaller than 10.0% of the data size "
     "and try again."),
    ("default window, 99 rows", lambda f: f.iloc[:99], {},
     "Provided observation window size is too large. Please keep the value to smaller than 10.0% of the data size "
     "and try again."),
    ("irregular", lambda f: f.drop(index=range(10, 120, 7)).reset_index(drop=True), {},
     "The initial check on data suggest that the time series is not regularly sampled. Correct the time sampling "
     "and try again."),
    ("mode", lambda f: f, {"execution_mode": type("M", (), {"value": "Later"})()},
     "Provided execution mode Later is not accepted. Accepted values are 'Batch' or 'Stream'"),
    ("mode as text", lambda f: f, {"execution_mode": "Stream"},
     "Error during training: 'str' object has no attribute 'value'."),
    ("negative look-back", lambda f: f, {"lookback_win": -1},
     "Provided lookback window -1 is not accepted. Set lookback window to any positive integer lower than size "
     "of input data and try again."),
    ("look-back above training rows", lambda f: f, {"lookback_win": 120},
     "Lookback window value should be lower than size of data to be used for training. Set lookback window to "
     "any positive integer lower than size of input data and try again."),
]


@pytest.mark.parametrize("change, options, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_each_refusal_returns_its_text_and_leaves_the_frame(runs, change, options, message):
    frame = change(hourly())
    before = frame.copy(deep=True) if isinstance(frame, pd.DataFrame) else None
    assert job(frame, **options) == {"error": message}
    assert runs == []
    if before is not None:
        pd.testing.assert_frame_equal(frame, before)


@pytest.mark.filterwarnings("ignore:The table has .* empty cell")
def test_limits_pass_at_their_equalities(runs):
    # 100 rows with the default window of 10; 10 % missing cells; 100 feature columns; 50 rows with window 5
    frame = hourly(100)
    frame.loc[:29, "sensor_2"] = np.nan          # 30 of 300 cells
    assert "error" not in job(frame)
    wide = pd.concat([hourly(100)[["Time"]],
                      pd.DataFrame(np.random.default_rng(2).normal(size=(100, 100)),
                                   columns=[f"c{i}" for i in range(100)])], axis=1)
    assert "error" not in job(wide, feature_columns=list(wide.columns[1:]), target_columns=["c0"])
    assert "error" not in job(hourly(50), observation_window=5)
    assert "error" not in job(hourly(50000), execution_mode=Mode.BATCH)


def test_guard_a_prints_the_traceback_and_returns_the_error_text(runs, capsys):
    out = job(hourly(), time_column=None)
    assert out == {"error": "Comparison of source type <class 'list'> with target type <class 'NoneType'> "
                            "is not supported."}
    assert "Traceback" in capsys.readouterr().out


def test_guard_b_prints_nothing(runs, capsys):
    assert "error" in job(_set("Time", 5, "junk")(hourly()))
    assert capsys.readouterr().out == ""


@pytest.mark.filterwarnings("ignore:The table has .* empty cell")
def test_the_callers_frame_keeps_its_values_and_gaps(runs):
    frame = hourly().sample(frac=1.0, random_state=3)      # unsorted, regular once sorted
    frame.loc[frame.index[:5], "sensor_1"] = np.nan
    before = frame.copy(deep=True)
    assert "error" not in job(frame)
    pd.testing.assert_frame_equal(frame, before)
    train = runs[0][1]["train_data"]
    assert train["Time"].is_monotonic_increasing and not train.isna().any().any()


@pytest.mark.filterwarnings("ignore:The table has .* empty cell")
def test_gaps_are_filled_in_time_order(runs):
    frame = hourly(120)
    frame.loc[50, "sensor_1"] = np.nan
    shuffled = frame.iloc[::-1]                          # given newest first
    job(shuffled, execution_mode=Mode.BATCH)
    train = runs[0][1]["train_data"].reset_index(drop=True)
    assert train.loc[50, "sensor_1"] == frame.loc[49, "sensor_1"]   # the hour before, not after


FILLED = ("each was filled with the last value before it in time order (one before its column's first value with "
          "that value), and the job ran on the filled values: the rows of the gaps are kept and scored like the others")


def empty_cell_warnings(call):
    """What `call` returns, and the texts of the warnings about empty cells it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = call()
    return out, [str(w.message) for w in caught if "empty cell" in str(w.message)]


@pytest.mark.parametrize("algorithm", [Algo.WINDOWAD, Algo.DEEPAD])
@pytest.mark.parametrize("gaps, counted", [
    ({"sensor_1": [3, 40, 41, 80, 100, 119]}, "6 empty cells (6 in 'sensor_1')"),
    ({"sensor_1": [7, 60], "sensor_2": [0]}, "3 empty cells (2 in 'sensor_1', 1 in 'sensor_2')"),
    ({"sensor_2": [119]}, "1 empty cell (1 in 'sensor_2')"),
    ({}, None),
])
def test_empty_cells_are_counted_in_one_warning_and_their_rows_scored(runs, algorithm, gaps, counted):
    frame = hourly(120)
    for column, rows in gaps.items():
        frame.loc[rows, column] = np.nan
    out, said = empty_cell_warnings(lambda: job(frame, execution_mode=Mode.BATCH, algorithm_type=algorithm,
                                                feature_columns=["sensor_1", "sensor_2"]))
    assert said == ([] if counted is None else [f"The table has {counted}: {FILLED}"])
    assert len(out["result"]) == 120                          # every row scored, the gaps' rows too
    test = runs[0][1]["test_data"].reset_index(drop=True)
    filled = frame.ffill().bfill()                             # from the hour before; at the top, from after
    pd.testing.assert_frame_equal(test[["sensor_1", "sensor_2"]], filled[["sensor_1", "sensor_2"]])


def test_a_table_refused_for_its_gaps_gives_no_fill_warning(runs):
    out, said = empty_cell_warnings(lambda: job(_missing(37)(hourly())))
    assert out["error"].startswith("Data has too many missing values.") and said == [] and runs == []


def test_window_job_with_empty_cells_end_to_end():
    frame = related_frame()
    frame.loc[[0, 20, 21, 75], "sensor_1"] = np.nan
    out, said = empty_cell_warnings(lambda: drv.anomaly_run_driver(
        frame, execution_mode=Mode.BATCH, feature_columns=["sensor_1"], target_columns=["sensor_1"],
        time_column="Time", algorithm_type=Algo.WINDOWAD, lookback_win=5, prediction_type=Pred.BATCH))
    assert said == [f"The table has 4 empty cells (4 in 'sensor_1'): {FILLED}"]
    assert len(out["result"]) == 150
    assert all(out["result"][i]["value"]["anomaly_label"][0] in (-1.0, 1.0) for i in (0, 20, 21, 75))


# ---- regularity, resampling, splits, look-back -------------------------------------------------

def test_hourly_series_with_missing_hours_is_resampled(runs):
    frame = hourly(200).drop(index=[20, 21, 90, 150]).reset_index(drop=True)
    frame = frame[["sensor_1", "Time", "sensor_2"]]
    job(frame, execution_mode=Mode.BATCH)
    train = runs[0][1]["train_data"]
    assert list(train.columns) == ["Time", "sensor_1", "sensor_2"]
    assert list(train.index) == list(range(200))
    assert (train["Time"].diff().dropna() == pd.Timedelta(hours=1)).all()
    original = hourly(200)
    assert train.loc[20, "sensor_1"] == train.loc[21, "sensor_1"] == original.loc[19, "sensor_1"]


@pytest.mark.parametrize("dropped, refused", [((), False), ((40,), False), ((40, 70), True)])
def test_integer_time_tolerates_one_deviating_interval(runs, dropped, refused):
    frame = pd.DataFrame({"Time": np.arange(1, 121), "sensor_1": np.random.default_rng(4).normal(size=120)})
    frame = frame.drop(index=list(dropped)).reset_index(drop=True)
    out = job(frame, time_format=None)
    assert ("error" in out) == refused
    if refused:
        assert out["error"].startswith("The initial check on data suggest")


def test_resampling_that_would_exceed_the_row_limit_is_refused(runs):
    times = pd.Series(pd.date_range("2026-01-01", periods=300, freq="S"))
    times.iloc[100:] += pd.Timedelta(days=200)
    times.iloc[200:] += pd.Timedelta(days=200)
    frame = pd.DataFrame({"Time": times.dt.strftime("%Y-%m-%d %H:%M:%S"),
                          "sensor_1": np.random.default_rng(5).normal(size=300)})
    assert job(frame) == {"error": "Data size too large. Max data size accepted is 50000 data points"}
    assert runs == []


@pytest.mark.parametrize("mode, ratio, train_rows, test_rows", [
    (Mode.STREAM, 1, 119, 1), (Mode.STREAM, 0.25, 90, 30), (Mode.STREAM, 20, 100, 20), (Mode.BATCH, 1, 120, 120)])
def test_stream_and_batch_splits(runs, mode, ratio, train_rows, test_rows):
    job(hourly(), execution_mode=mode, train_test_split_ratio=ratio)
    kw = runs[0][1]
    assert (len(kw["train_data"]), len(kw["test_data"])) == (train_rows, test_rows)
    if mode is Mode.STREAM:
        assert kw["test_data"]["Time"].iloc[0] > kw["train_data"]["Time"].iloc[-1]
    else:
        assert kw["train_data"] is not kw["test_data"]
        pd.testing.assert_frame_equal(kw["train_data"], kw["test_data"])


def test_a_split_size_the_splitter_refuses_ends_in_the_training_error(runs, capsys):
    out = job(hourly(), train_test_split_ratio=500)
    assert out["error"].startswith("Error during training: ")
    assert "Traceback" in capsys.readouterr().out


@pytest.mark.parametrize("given", ["auto", None])
def test_automatic_lookback_takes_the_largest_of_six_recommendations(runs, monkeypatch, given):
    seen = []
    answers = {"aic": 4, "bic": 2, "t-stat": float("nan"), "cv": 9, "model-cv": 5, "multi-stat": 1}

    def recommend(values, **kw):
        seen.append((values, kw))
        return answers[kw["approach"]]

    monkeypatch.setattr(drv, "intelligent_lookback_window", recommend)
    frame = hourly()[["sensor_2", "Time", "sensor_1"]]
    job(frame, lookback_win=given, feature_columns=["sensor_1", "sensor_2"], target_columns=["sensor_1"])
    assert [kw["approach"] for _, kw in seen] == ["aic", "bic", "t-stat", "cv", "model-cv", "multi-stat"]
    values, kw = seen[0]
    assert values.shape == (119, 3)
    assert kw == {"feature_columns": [2, 0], "target_columns": [2], "approach": "aic", "max_lookback": 50}
    assert runs[0][1]["lookback_win"] == 9


@pytest.mark.parametrize("lookback, refused", [(0, False), (119, False), (120, True), (-1, True)])
def test_lookback_validation(runs, lookback, refused):
    assert ("error" in job(hourly(), lookback_win=lookback)) == refused


def test_a_lookback_that_cannot_be_compared_ends_in_the_training_error(runs):
    assert job(hourly(), lookback_win=[3])["error"].startswith("Error during training: ")


# ---- dispatch and results -------------------------------------------------------------------------

DEEP_KEYWORDS = ["train_data", "test_data", "feature_columns", "target_columns", "time_column", "lookback_win",
                 "total_execution_time", "execution_time_per_pipeline", "execution_type", "dag_type",
                 "num_estimators", "observation_window", "scoring_method", "scoring_threshold",
                 "anomaly_prediction_type", "n_jobs"]
OTHER_KEYWORDS = ["train_data", "test_data", "time_column", "feature_columns", "target_columns", "lookback_win",
                  "observation_window", "scoring_method", "scoring_threshold", "prediction_type",
                  "return_threshold", "anomaly_estimator"]


@pytest.mark.parametrize("algorithm, run, estimators", [
    ("PREDAD", "run_timeseries_deepad", 1), ("DEEPAD", "run_timeseries_deepad", 5),
    ("WINDOWAD", "run_timeseries_windowad", None), ("RELATIONSHIPAD", "run_timeseries_relationshipAD", None),
    ("RECONSTRUCTAD", "run_timeseries_reconstructAD", None)])
def test_dispatch_by_algorithm_type(runs, algorithm, run, estimators):
    job(hourly(), algorithm_type=getattr(Algo, algorithm), num_estimators=4, total_execution_time=2,
        scoring_method=Scoring.QSCORE, prediction_type=Pred.SLIDING, n_jobs=3)
    (name, kw), = runs
    assert name == run
    if estimators is None:
        assert list(kw) == OTHER_KEYWORDS
        assert kw["return_threshold"] is True and kw["prediction_type"] is Pred.SLIDING
        assert kw["anomaly_estimator"] is drv.WindowADAlgorithmType.ISOLATION_FOREST
    else:
        assert list(kw) == DEEP_KEYWORDS
        assert kw["num_estimators"] == estimators and kw["anomaly_prediction_type"] is Pred.SLIDING
        assert (kw["total_execution_time"], kw["n_jobs"], kw["execution_time_per_pipeline"]) == (2, 3, -1)
        assert kw["dag_type"] is drv.TSPDAGType.BENCHMARK_ML
    assert kw["scoring_method"] is Scoring.QSCORE and kw["feature_columns"] == ["sensor_1"]


def test_every_option_reaches_the_run_in_its_own_place(runs):
    marks = {"total_execution_time": 2, "execution_time_per_pipeline": 7, "execution_type": "single_node_random_search",
             "dag_type": drv.TSPDAGType.STATS, "observation_window": 5, "scoring_threshold": 3.5, "n_jobs": 3,
             "scoring_method": Scoring.IID, "prediction_type": Pred.BATCH}
    job(hourly(), algorithm_type=Algo.DEEPAD, lookback_win=6, **marks)
    job(hourly(), algorithm_type=Algo.RECONSTRUCTAD, lookback_win=6,
        anomaly_estimator=drv.ReconstructADAlgorithmType.CNN, **marks)
    (_, deep), (_, other) = runs
    for key in ("total_execution_time", "execution_time_per_pipeline", "execution_type", "dag_type",
                "observation_window", "scoring_threshold", "n_jobs", "scoring_method"):
        assert deep[key] is marks[key] or deep[key] == marks[key] and type(deep[key]) is type(marks[key]), key
    assert deep["anomaly_prediction_type"] is Pred.BATCH and deep["lookback_win"] == 6
    assert (other["observation_window"], other["scoring_threshold"], other["lookback_win"]) == (5, 3.5, 6)
    assert other["scoring_method"] is Scoring.IID and other["prediction_type"] is Pred.BATCH
    assert other["anomaly_estimator"] is drv.ReconstructADAlgorithmType.CNN


def test_members_are_compared_by_equality_with_the_module_enumeration(runs, monkeypatch):
    class Equal:
        """Equal to one member only, as a member of a subclass or a proxy would be."""
        def __init__(self, member):
            self.member = member

        def __eq__(self, other):
            return other is self.member

        __hash__ = None

    job(hourly(), algorithm_type=Equal(Algo.RELATIONSHIPAD))
    assert [name for name, _ in runs] == ["run_timeseries_relationshipAD"]


def test_an_unknown_algorithm_type_raises_naming_it(runs):
    with pytest.raises(ValueError, match="'HOLTAD'"):
        job(hourly(), algorithm_type="HOLTAD")
    assert runs == []


def _one_run(monkeypatch, record):
    monkeypatch.setattr(drv, "run_timeseries_windowad", lambda **kw: record(kw["test_data"]))


@pytest.mark.parametrize("scoring, from_service, keys", [
    (Scoring.CHISQUARE, False, ["anomaly_score", "anomaly_label", "anomaly_threshold"]),
    (Scoring.CHISQUARE, True, ["anomaly_score", "anomaly_label"]),
    (Scoring.IID, False, ["anomaly_score"]),
    (Scoring.IID, True, ["anomaly_score"])])
def test_final_result_forms(monkeypatch, scoring, from_service, keys):
    _one_run(monkeypatch, record_for)
    out = job(hourly(), algorithm_type=Algo.WINDOWAD, execution_mode=Mode.BATCH, scoring_method=scoring,
              from_service=from_service)
    assert list(out) == ["run_time", "lookback_window", "model_summary", "num_pipelines_explored",
                         "num_pipelines_finished", "result"]
    assert isinstance(out["run_time"], str) and float(out["run_time"]) >= 0
    assert (out["lookback_window"], out["model_summary"]) == ("3", "[('detector',Stub()),]")
    assert (out["num_pipelines_explored"], out["num_pipelines_finished"]) == (7, 6)
    assert len(out["result"]) == 120
    row = out["result"][1]
    assert row["timestamp"] == "2026-01-01 01:00:00" and list(row["value"]) == keys
    expected = {"anomaly_score": [1 / 119], "anomaly_label": [-1.0], "anomaly_threshold": [0.75]}
    assert row["value"] == {k: pytest.approx(expected[k]) for k in keys}
    for value in row["value"].values():
        assert all(type(x) is float for x in value)
    json.dumps(out)


def test_rows_follow_predictions_and_keep_nan_and_row_entries(monkeypatch):
    def record(test):
        n = len(test)
        scores = np.column_stack([np.arange(n + 5, dtype=float), np.ones(n + 5)])
        scores[0, 0] = np.nan
        return record_for(test, n=n - 10, anomaly_score=scores, anomaly_threshold=[2.5] * n,
                          predictions=[-1] + [1] * (n - 11), timestamps=list(test["Time"]))
    _one_run(monkeypatch, record)
    out = job(hourly(), algorithm_type=Algo.WINDOWAD, execution_mode=Mode.BATCH)
    assert len(out["result"]) == 110
    first = out["result"][0]["value"]
    assert math.isnan(first["anomaly_score"][0]) and first["anomaly_score"][1] == 1.0
    assert first["anomaly_label"] == [-1.0] and first["anomaly_threshold"] == [2.5]
    assert "NaN" in json.dumps(out)


def test_family_refusal_gives_the_error_carrying_result(monkeypatch):
    _one_run(monkeypatch, lambda test: {"error": "RelationshipAD requires Anomaly Scoring Method to be IID"})
    out = job(hourly(), algorithm_type=Algo.WINDOWAD)
    assert list(out.items()) == [(k, "na") for k in ["run_time", "lookback_window", "model_summary",
                                                      "num_pipelines_explored", "num_pipelines_finished",
                                                      "result"]] + [
        ("error", "RelationshipAD requires Anomaly Scoring Method to be IID")]


def test_a_failing_run_is_a_training_error_and_interrupts_pass(monkeypatch, capsys):
    def boom(**kw):
        raise RuntimeError("boom")
    monkeypatch.setattr(drv, "run_timeseries_windowad", boom)
    assert job(hourly(), algorithm_type=Algo.WINDOWAD) == {"error": "Error during training: boom."}
    assert "RuntimeError: boom" in capsys.readouterr().out

    def interrupted(**kw):
        raise KeyboardInterrupt
    monkeypatch.setattr(drv, "run_timeseries_windowad", interrupted)
    with pytest.raises(KeyboardInterrupt):
        job(hourly(), algorithm_type=Algo.WINDOWAD)


@pytest.mark.parametrize("broken", [{"timestamps": ["x"]}, {"model_summary": None}, {"anomaly_score": ["a"] * 200}])
def test_errors_of_the_result_building_reach_the_caller(monkeypatch, broken):
    def record(test):
        rec = record_for(test)
        rec.update(broken)
        if broken.get("model_summary", 1) is None:
            del rec["model_summary"]
        return rec
    _one_run(monkeypatch, record)
    with pytest.raises((IndexError, KeyError, TypeError)):
        job(hourly(), algorithm_type=Algo.WINDOWAD, execution_mode=Mode.BATCH)


# ---- the prediction-based run with a replaced search ----------------------------------------------

class FakeForecaster:
    def __init__(self, tag):
        self.steps = [("model", tag)]


class FakePredAD:
    made = []

    def __init__(self, **kw):
        self.kw = kw
        self.steps = kw["steps"]
        self.fitted = None
        FakePredAD.made.append(self)

    def fit(self, X):
        self.fitted = X
        return self

    def predict(self, X, prediction_type="recent"):
        self.predict_args = (X, prediction_type)
        return np.ones(self.rows(X), dtype=int)

    def anomaly_score(self, X=None, return_threshold=False, prediction_type="recent"):
        n = self.rows(X)
        return np.arange(n, dtype=float), np.full(n, 3.0)

    def rows(self, X):
        return 4 if X is None else len(X) + 2


class FakeDeepAD(FakePredAD):
    def fit(self, X):
        if not self.kw["steps"]:
            raise ValueError("zero-size array to reduction operation minimum which has no identity")
        return super().fit(X)


@pytest.fixture
def search(monkeypatch):
    calls = []
    FakePredAD.made = []
    scores = [0.9, 0.8, float("nan")]

    def generate(**kw):
        calls.append(kw)
        explored = [[FakeForecaster(f"p{i}"), s] for i, s in enumerate(scores)]
        return explored[: kw["num_estimators"]], explored

    monkeypatch.setattr(drv, "generate_tsp_models", generate)
    monkeypatch.setattr(drv, "PredAD", FakePredAD)
    monkeypatch.setattr(drv, "DeepAD", FakeDeepAD)
    monkeypatch.setattr(drv, "get_sklearn_str_repr", lambda p: "summary of " + p.steps[0][1])
    return calls


def tables():
    frame = hourly(30)
    frame["Time"] = pd.to_datetime(frame["Time"])
    return frame.iloc[:25].copy(), frame.iloc[25:].copy()


def test_deepad_run_searches_and_wraps_the_best(search):
    train, test = tables()
    before = train.copy(deep=True), test.copy(deep=True)
    rec = drv.run_timeseries_deepad(train, test, ["sensor_2", "sensor_1"], ["sensor_1"], "Time", lookback_win=4,
                                    num_estimators=1, total_execution_time=1, dag_type=drv.TSPDAGType.STATS,
                                    scoring_method=Scoring.QSCORE, n_jobs=2)
    (kw,) = search
    assert kw["feature_columns"] == [2, 1] and kw["target_columns"] == [1]
    assert kw["X"].dtype == np.float64 and kw["X"][0, 0] == float(pd.Timestamp("2026-01-01").value)
    assert {k: kw[k] for k in ("lookback_win", "pred_win", "total_execution_time", "execution_type",
                               "store_lookback_history", "num_estimators", "n_jobs")} == {
        "lookback_win": 4, "pred_win": 1, "total_execution_time": 1, "execution_type": "single_node_random_search",
        "store_lookback_history": True, "num_estimators": 1, "n_jobs": 2}
    (det,) = FakePredAD.made
    assert det.kw["steps"] == [("model", "p0")] and det.kw["scoring_method"] == "Q-Score"
    assert det.kw["time_column"] is None and det.kw["feature_columns"] == [2, 1]
    assert det.predict_args[1] == "recent" and det.predict_args[0].shape == (5, 3)
    assert list(rec) == ["timestamps", "model_summary", "run_time", "anomaly_score", "anomaly_threshold",
                         "predictions", "lookback_win", "num_pipelines_explored", "num_pipelines_finished"]
    # 7 scores for 5 test rows: the last 5 test texts only, outside the contextual rule
    assert rec["timestamps"] == list(test["Time"].astype(str))
    assert rec["model_summary"] == "summary of p0"
    assert (rec["num_pipelines_explored"], rec["num_pipelines_finished"], rec["lookback_win"]) == (3, 2, 4)
    pd.testing.assert_frame_equal(train, before[0])
    pd.testing.assert_frame_equal(test, before[1])


def test_deepad_run_builds_an_ensemble_of_at_most_the_candidates(search):
    train, test = tables()
    rec = drv.run_timeseries_deepad(train, test, ["sensor_1"], ["sensor_1"], "Time", num_estimators=5,
                                    anomaly_prediction_type=Pred.BATCH)
    ensemble = FakePredAD.made[-1]
    assert isinstance(ensemble, FakeDeepAD)
    assert [m.kw["steps"][0][1] for m in ensemble.kw["steps"]] == ["p0", "p1", "p2"]
    assert set(ensemble.kw) == {"steps", "observation_window", "scoring_method", "scoring_threshold"}
    assert ensemble.predict_args == (None, "batch")
    assert rec["timestamps"] == list(train["Time"].astype(str))[-4:]
    assert rec["model_summary"] == "summary of p0"
    with pytest.raises(ValueError, match="zero-size"):
        drv.run_timeseries_deepad(train, test, ["sensor_1"], ["sensor_1"], "Time", num_estimators=0)


def test_contextual_scores_reach_back_into_the_training_rows(search):
    train, test = tables()
    rec = drv.run_timeseries_deepad(train, test, ["sensor_1"], ["sensor_1"], "Time", num_estimators=1,
                                    scoring_method=Scoring.CONTEXTUAL_ANOMALY, anomaly_prediction_type=Pred.SLIDING)
    texts = list(train["Time"].astype(str)) + list(test["Time"].astype(str))
    assert rec["timestamps"] == texts[-7:]


@pytest.mark.parametrize("dag, word", [("STATS", "no candidate"), ("DL", "TensorFlow")])
def test_a_search_without_candidates_says_so(monkeypatch, search, dag, word):
    monkeypatch.setattr(drv, "generate_tsp_models", lambda **kw: ([], []))
    train, test = tables()
    with pytest.raises(Exception, match=word):
        drv.run_timeseries_deepad(train, test, ["sensor_1"], ["sensor_1"], "Time", num_estimators=1,
                                  dag_type=getattr(drv.TSPDAGType, dag))


# ---- the relationship run with a replaced catalogue -----------------------------------------------

class FakeRelationship:
    def __init__(self, **kw):
        self.kw = kw
        self.steps = [("time_tensor", type("Scaler", (), {})()), ("detector", object())]
        self.calls = []

    def fit(self, X):
        self.calls.append(("fit", X))

    def predict(self, X, prediction_type):
        self.calls.append(("predict", prediction_type))
        return np.ones(3 if X is None else len(X))

    def set_anomaly_scoring_params(self, scoring_method, scoring_threshold):
        self.calls.append(("params", scoring_method, scoring_threshold))

    def anomaly_score(self, X, return_threshold, prediction_type):
        self.calls.append(("score", return_threshold, prediction_type))
        n = 3 if X is None else len(X) - 1
        return (np.zeros(n), 0.5) if return_threshold else np.zeros(n)


def test_relationship_run_refuses_other_scoring_methods_before_anything(monkeypatch):
    monkeypatch.setattr(drv, "get_relationshipad_anomaly_estimator", lambda **kw: pytest.fail("catalogue called"))
    train, test = tables()
    assert drv.run_timeseries_relationshipAD(train, test, ["sensor_1"], ["sensor_1"], "Time",
                                             scoring_method=Scoring.CHISQUARE) == {
        "error": "RelationshipAD requires Anomaly Scoring Method to be IID"}


@pytest.mark.parametrize("batch", [False, True])
def test_relationship_run_builds_fits_and_scores(monkeypatch, batch):
    made = []
    monkeypatch.setattr(drv, "get_relationshipad_anomaly_estimator", lambda **kw: made.append(FakeRelationship(**kw)) or made[-1])
    monkeypatch.setattr(drv, "get_sklearn_str_repr", lambda p: "relationship summary")
    train, test = tables()
    train = train[["sensor_1", "sensor_2", "Time"]]
    rec = drv.run_timeseries_relationshipAD(train, test, ["sensor_2", "sensor_1", "sensor_2"], ["sensor_1"], "Time",
                                            lookback_win=2, prediction_type=Pred.BATCH if batch else Pred.RECENT)
    (pipe,) = made
    assert pipe.kw == {"feature_columns": ["sensor_2", "sensor_1", "sensor_2"], "anomaly_estimator": "GMM_L1",
                       "lookback_win": 2, "target_columns": [1], "time_column": 2, "scoring_method": "iid",
                       "observation_window": 10, "scoring_threshold": 10}
    assert pipe.feature_columns == pipe.steps[0][1].feature_columns == [0, 1, 0] and pipe.lookback_win == 2
    assert pipe.calls[0][0] == "fit" and pipe.calls[0][1].shape == (25, 3)
    kind = "batch" if batch else "recent"
    assert pipe.calls[1:] == [("predict", kind), ("params", "iid", 10), ("score", True, kind)]
    assert list(rec) == ["run_time", "anomaly_score", "anomaly_threshold", "predictions", "lookback_win",
                         "timestamps", "model_summary", "num_pipelines_explored", "num_pipelines_finished"]
    texts = (train if batch else test)["Time"].astype(str).tolist()
    assert rec["timestamps"] == (texts[-3:] if batch else texts[-4:])
    assert (rec["anomaly_threshold"], rec["num_pipelines_explored"]) == (0.5, 1)


def test_relationship_run_refuses_a_target_that_is_not_a_feature(monkeypatch):
    monkeypatch.setattr(drv, "get_relationshipad_anomaly_estimator", lambda **kw: FakeRelationship(**kw))
    train, test = tables()
    with pytest.raises(ValueError, match="is not in list"):
        drv.run_timeseries_relationshipAD(train, test, ["sensor_2"], ["sensor_1"], "Time")


# ---- the file runner ------------------------------------------------------------------------------

@pytest.fixture
def wrapper(monkeypatch):
    calls = []

    def wrap(table, **kw):
        calls.append((table, kw))
        return {"run_time": "0.1", "result": [{"timestamp": "t", "value": {"anomaly_score": [float("nan")]}}]}

    monkeypatch.setattr(drv, "anomaly_run_driver_wrapper", wrap)
    return calls


WRAPPER_KEYWORDS = ["execution_mode", "train_test_split_ratio", "feature_columns", "target_columns", "time_column",
                    "time_format", "algorithm_type", "num_estimators", "dag_type", "total_execution_time",
                    "execution_time_per_pipeline", "execution_type", "lookback_win", "observation_window",
                    "scoring_method", "scoring_threshold", "prediction_type", "anomaly_estimator", "n_jobs"]


@pytest.mark.parametrize("suffix", [".csv", ".json", ".csv.gz"])
def test_runner_reads_each_kind_and_writes_the_result(tmp_path, wrapper, suffix):
    frame = hourly(60)
    path = tmp_path / f"data{suffix}"
    if suffix == ".csv":
        frame.to_csv(path, index=False)
    elif suffix == ".json":
        frame.to_json(path)
    else:
        with gzip.open(path, "wt") as f:
            frame.to_csv(f, index=False)
    out_path = tmp_path / "result.json"
    out = drv.anomaly_run_driver(str(path), time_column="Time", outputdataName=str(out_path))
    (table, kw), = wrapper
    assert list(kw) == WRAPPER_KEYWORDS
    assert kw["lookback_win"] is None and kw["execution_mode"] is Mode.STREAM and kw["num_estimators"] == 1
    assert list(table.columns) == ["Time", "sensor_1", "sensor_2"] and len(table) == 60
    text = out_path.read_text()
    assert text == json.dumps(out) and "NaN" in text
    assert sorted(os.listdir(tmp_path)) == sorted([path.name, "result.json"])


def test_runner_passes_a_frame_unread(wrapper):
    frame = hourly(60)
    out = drv.anomaly_run_driver(frame)
    assert wrapper[0][0] is frame and out["run_time"] == "0.1"


def test_runner_hands_every_option_to_the_wrapper_as_given(wrapper):
    given = {name: object() for name in WRAPPER_KEYWORDS}
    frame = hourly(60)
    drv.anomaly_run_driver(frame, **given)
    (table, kw), = wrapper
    assert table is frame and list(kw) == WRAPPER_KEYWORDS
    assert all(kw[name] is given[name] for name in WRAPPER_KEYWORDS)


@pytest.mark.parametrize("name, message", [
    ("data.CSV", "provide a csv or a json file path"), ("data.xlsx", "provide a csv or a json file path"),
    ("data", "provide a csv or a json file path"), ("missing.csv", "provide valid data path"),
    ("missing.json", "provide valid data path"), ("https://example.invalid/data.csv", "provide valid data path"),
    ("file:/etc/data.csv", "provide valid data path")])
def test_runner_refuses_bad_names_and_writes_nothing(tmp_path, wrapper, caplog, name, message):
    out_path = tmp_path / "result.json"
    out_path.write_text("earlier result")
    target = name if "/" in name else str(tmp_path / name)
    assert drv.anomaly_run_driver(target, outputdataName=str(out_path)) == {"error": message}
    assert wrapper == [] and out_path.read_text() == "earlier result"
    if message == "provide valid data path":
        assert caplog.records and caplog.records[-1].levelname == "ERROR"


def test_runner_refuses_malformed_files_telling_why(tmp_path, wrapper, caplog):
    path = tmp_path / "bad.json"
    path.write_text("{not json")
    assert drv.anomaly_run_driver(str(path)) == {"error": "provide valid data path"}
    assert "could not be read" in caplog.text


def test_runner_failure_path_writes_only_the_error(tmp_path, monkeypatch, capsys):
    def wrap(table, **kw):
        raise RuntimeError("job broke")
    monkeypatch.setattr(drv, "anomaly_run_driver_wrapper", wrap)
    out_path = tmp_path / "result.json"
    assert drv.anomaly_run_driver(hourly(60), outputdataName=str(out_path)) == {"error": "job broke"}
    assert json.loads(out_path.read_text()) == {"error": "job broke"}
    assert "RuntimeError: job broke" in capsys.readouterr().out
    # a value the JSON writer cannot represent: the file holds the error object, never a partial text
    monkeypatch.setattr(drv, "anomaly_run_driver_wrapper", lambda table, **kw: {"result": [1, object()]})
    out = drv.anomaly_run_driver(hourly(60), outputdataName=str(out_path))
    assert json.loads(out_path.read_text()) == out and "not JSON serializable" in out["error"]
    assert sorted(os.listdir(tmp_path)) == ["result.json"]


def test_runner_raises_when_the_output_cannot_be_written(tmp_path, wrapper):
    with pytest.raises(FileNotFoundError):
        drv.anomaly_run_driver(hourly(60), outputdataName=str(tmp_path / "no" / "result.json"))
    with pytest.raises(TypeError):
        drv.anomaly_run_driver(hourly(60), outputdataName=None)


# ---- the command line -----------------------------------------------------------------------------

@pytest.fixture
def runner(monkeypatch):
    calls = []
    monkeypatch.setattr(drv, "anomaly_run_driver", lambda **kw: calls.append(kw) or {"error": "stub"})
    return calls


def test_main_passes_the_nineteen_options_with_their_defaults(monkeypatch, runner, capsys):
    monkeypatch.setattr(sys, "argv", ["prog"])
    assert drv.main() is None
    (kw,) = runner
    assert kw == {
        "dataName": "./price.csv", "outputdataName": "", "execution_mode": Mode.BATCH, "train_test_split_ratio": 0.7,
        "feature_columns": ["sensor_1"], "target_columns": ["sensor_1"], "time_column": "Time",
        "time_format": "%Y-%m-%d %H:%M:%S", "algorithm_type": Algo.DEEPAD, "num_estimators": 4,
        "dag_type": drv.TSPDAGType.EXT_ML, "total_execution_time": 240,
        "execution_type": "single_node_random_search", "lookback_win": "auto", "observation_window": 10,
        "scoring_method": Scoring.CHISQUARE, "scoring_threshold": 10, "prediction_type": Pred.RECENT,
        "anomaly_estimator": drv.WindowADAlgorithmType.ISOLATION_FOREST}
    assert type(kw["scoring_threshold"]) is int
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("run parameters are: {'dataName': './price.csv', 'outputdataName': ''")
    assert lines[1] == "results: {'error': 'stub'}"
    assert lines[2] == f"num cpus: {os.cpu_count()}"


def test_main_converts_the_given_options(monkeypatch, runner):
    monkeypatch.setattr(sys, "argv", ["prog", "-fc", "a", "b", "c", "-st", "2.5", "-em", "STREAM", "-lb", "12",
                                      "-sc", "IID", "-pt", "BATCH", "-al", "WINDOWAD", "-sp", "0.3", "-n", "7"])
    drv.main()
    kw = runner[0]
    assert kw["feature_columns"] == ["a", "b", "c"] and kw["scoring_threshold"] == 2.5
    assert kw["execution_mode"] is Mode.STREAM and kw["lookback_win"] == 12
    assert kw["scoring_method"] is Scoring.IID and kw["prediction_type"] is Pred.BATCH
    assert kw["algorithm_type"] is Algo.WINDOWAD and kw["train_test_split_ratio"] == 0.3 and kw["num_estimators"] == 7


@pytest.mark.parametrize("argv", [["-em", "Stream"], ["-fc"], ["-al", "PREDAD"], ["--nope"], ["-n", "x"]])
def test_main_option_errors_exit_2_without_running(monkeypatch, runner, capsys, argv):
    monkeypatch.setattr(sys, "argv", ["prog"] + argv)
    with pytest.raises(SystemExit) as exc:
        drv.main()
    assert exc.value.code == 2 and runner == []
    captured = capsys.readouterr()
    assert captured.out == "" and "usage:" in captured.err


@pytest.mark.parametrize("argv, option, value", [
    (["-sp", "0.25"], "train_test_split_ratio", 0.25),
    (["-sp", "10"], "train_test_split_ratio", 10),      # a whole number of rows: the held-out part
    (["-n", "1"], "num_estimators", 1),
    (["-te", "1"], "total_execution_time", 1),
    (["-st", "-2.5"], "scoring_threshold", -2.5),
])
def test_main_accepts_the_values_in_range(monkeypatch, runner, argv, option, value):
    monkeypatch.setattr(sys, "argv", ["prog"] + argv)
    drv.main()
    assert runner[0][option] == value and type(runner[0][option]) is type(value)


HELP_TEXTS = [
    ("-df", "--dataName", "Name or full path of time series datafile"),
    ("-output_df", "--outputdataName", "Name or full path of output place"),
    ("-em", "--execution_mode", "Run in 'BATCH','STREAM' or '...' mode"),
    ("-sp", "--train_test_split_ratio", "Ratio of train-test split"),
    ("-fc", "--feature_columns", "List of names of the feature columns"),
    ("-tc", "--target_columns", "List of names of the target columns"),
    ("-tmc", "--time_column", "Name of the time column"),
    ("-tf", "--time_format", "Format of the time column"),
    ("-al", "--algorithm_type", "Type of algorithm to use among [DEEPAD, WINDOWAD]"),
    ("-n", "--num_estimators", "Number of models/estimators to use"),
    ("-dt", "--dag_type", "Type of algorithm to use among [EXT_ML, STATS, BENCHMARK_ML, DL, TS_DL]"),
    ("-te", "--total_execution_time", "Total execution time allowed to explore models/estimators"),
    ("-et", "--execution_type", "Execution type to use to explore models/estimators among [single_node_random_search]"),
    ("-lb", "--lookback_win", "Lookback window or steps of previous indices to consider"),
    ("-ob", "--observation_window", "Observation window to use during anomaly detection"),
    ("-sc", "--scoring_method", 'Scoring method to use among ["CHISQUARE", "IID", "QSCORE", "SLIDING_WINDOW", '
                                '"ADAPTIVE_SLIDING_WINDOW", "CONTEXTUAL_ANOMALY",]'),
    ("-st", "--scoring_threshold", "Threshold to use for scoring anomalies"),
    ("-pt", "--prediction_type", 'Prediction type to use among ["TRAINING", "RECENT", "BATCH", "SLIDING"]'),
    ("-ae", "--anomaly_estimator", "Anomaly model estimator to perform windowAD, among ['ISOLATION_FOREST',"
                                   "'NEIGHBOUR_DISTANCE_DETECTOR','ELLIPTIC_ENVELOPE','MIN_COV_DET','SCORE_ENSEMBLER']"),
]


def test_main_help_lists_the_options_in_order_with_their_texts_and_choices(monkeypatch, runner, capsys):
    monkeypatch.setattr(sys, "argv", ["prog", "--help"])
    with pytest.raises(SystemExit) as exc:
        drv.main()
    assert exc.value.code == 0 and runner == []
    out = " ".join(capsys.readouterr().out.split())
    options = out[out.index("options:"):]
    places = [options.index(f"{short} ") for short, _, _ in HELP_TEXTS]
    assert places == sorted(places)
    packed = "".join(options.split())  # the help texts are wrapped, long words too
    for short, long, text in HELP_TEXTS:
        assert long in options and "".join(text.split()) in packed, short
    for shown in ("-em {STREAM,BATCH}", "-al {DEEPAD,WINDOWAD}", "-dt {EXT_ML,STATS,BENCHMARK_ML,DL,TS_DL}",
                  "-et {single_node_random_search}", "-te MINUTES", "-fc FEATURE_COLUMNS [FEATURE_COLUMNS ...]",
                  "-pt {TRAINING,RECENT,BATCH,SLIDING}"):
        assert shown in options, shown


# What each option takes when not given, as the help shows it after the option's text.
HELP_DEFAULTS = {"-df": "./price.csv", "-output_df": "''", "-em": "BATCH", "-sp": "0.7", "-fc": "sensor_1",
                 "-tc": "sensor_1", "-tmc": "Time", "-tf": "%Y-%m-%d %H:%M:%S", "-al": "DEEPAD", "-n": "4",
                 "-dt": "EXT_ML", "-te": "240", "-et": "single_node_random_search", "-lb": "auto", "-ob": "10",
                 "-sc": "CHISQUARE", "-st": "10", "-pt": "RECENT", "-ae": "ISOLATION_FOREST"}


def test_main_help_shows_every_default_after_the_options_text(monkeypatch, runner, capsys):
    monkeypatch.setattr(sys, "argv", ["prog", "--help"])
    with pytest.raises(SystemExit):
        drv.main()
    packed = "".join(capsys.readouterr().out.split())
    for short, _, text in HELP_TEXTS:
        assert "".join(f"{text} (default: {HELP_DEFAULTS[short]})".split()) in packed, short


def test_main_reads_its_actions_and_conversion_from_the_module_at_each_call(monkeypatch, runner):
    import argparse

    class Marked(argparse.Action):
        def __call__(self, parser, namespace, values, option_string=None):
            setattr(namespace, self.dest, ("marked", values))

    monkeypatch.setattr(drv, "lookback_win_type", lambda text: ("converted", text))
    monkeypatch.setattr(drv, "AnomalyAlgoAction", Marked)
    monkeypatch.setattr(sys, "argv", ["prog", "-al", "WINDOWAD"])
    drv.main()
    kw = runner[0]
    assert kw["algorithm_type"] == ("marked", "WINDOWAD")
    assert kw["lookback_win"] == ("converted", "auto")  # a text default goes through the conversion


def test_main_takes_no_arguments():
    with pytest.raises(TypeError):
        drv.main(["-h"])


# ---- the launcher ---------------------------------------------------------------------------------

def launch(*args, cwd=None):
    return subprocess.run([LAUNCHER, *args], capture_output=True, text=True, cwd=cwd, timeout=600)


def test_launcher_help_and_option_errors(tmp_path):
    done = launch("--help")
    assert done.returncode == 0
    for option in ("-df", "--outputdataName", "-te MINUTES", "--anomaly_estimator", "Run in 'BATCH','STREAM' or '...' mode"):
        assert option in done.stdout
    bad = launch("-em", "Stream", "-output_df", str(tmp_path / "out.json"))
    assert bad.returncode == 2 and "invalid choice" in bad.stderr and bad.stdout == ""
    assert not (tmp_path / "out.json").exists()


def test_launcher_missing_file_exits_1_and_writes_nothing(tmp_path):
    done = launch("-df", str(tmp_path / "none.csv"), "-output_df", str(tmp_path / "out.json"))
    assert done.returncode == 1
    assert "results: {'error': 'provide valid data path'}" in done.stdout
    assert "== DONE with TOTAL TIME:" in done.stdout
    assert "could not be read" in done.stderr
    assert not (tmp_path / "out.json").exists()


def own_errors(stderr):
    """Standard error without the notices of missing optional libraries that loading the driver logs."""
    return "".join(line for line in stderr.splitlines(True) if not line.startswith("ImportError in "))


@pytest.mark.parametrize("output, message", [
    ("no/out.json", "cannot write the result to {d}/no/out.json: the directory {d}/no does not exist"),
    ("sub", "cannot write the result to {d}/sub: it is a directory"),
])
def test_launcher_refuses_an_output_it_cannot_write_before_the_job(tmp_path, output, message):
    (tmp_path / "sub").mkdir()
    done = launch("-df", SAMPLE, "-output_df", str(tmp_path / output), "-al", "WINDOWAD",
                  "-em", "BATCH", "-pt", "BATCH", "-lb", "24")
    assert done.returncode == 1 and "DONE" not in done.stdout and "results:" not in done.stdout
    assert done.stdout.startswith("run parameters are: ")
    assert own_errors(done.stderr) == "zentra-anomaly-job: error: " + message.format(d=tmp_path) + "\n"
    assert os.listdir(tmp_path) == ["sub"] and os.listdir(tmp_path / "sub") == []


@pytest.mark.parametrize("args, message", [
    (["-sp", "0"], "argument -sp/--train_test_split_ratio: must be a share of the rows between 0 and 1 or a whole "
                   "number of rows (1 or more), got '0'"),
    (["-sp", "1.5"], "argument -sp/--train_test_split_ratio: must be a share of the rows"),
    (["-sp", "nan"], "argument -sp/--train_test_split_ratio: must be a share of the rows"),
    (["-sp", "-0.2"], "argument -sp/--train_test_split_ratio: must be a share of the rows"),
    (["-sp", "1.0"], "argument -sp/--train_test_split_ratio: must be a share of the rows"),
    (["-n", "0"], "argument -n/--num_estimators: must be a whole number, 1 or more, got '0'"),
    (["-n", "-3"], "argument -n/--num_estimators: must be a whole number, 1 or more, got '-3'"),
    (["-n", "2.5"], "argument -n/--num_estimators: must be a whole number, 1 or more, got '2.5'"),
    (["-st", "nan"], "argument -st/--scoring_threshold: must be a finite number, got 'nan'"),
    (["--scoring_threshold=-inf"], "argument -st/--scoring_threshold: must be a finite number, got '-inf'"),
    (["-st", "x"], "argument -st/--scoring_threshold: must be a finite number, got 'x'"),
    (["-te", "-1"], "argument -te/--total_execution_time: must be a whole number of minutes, 1 or more, got '-1'"),
    (["-te", "0"], "argument -te/--total_execution_time: must be a whole number of minutes, 1 or more, got '0'"),
])
def test_launcher_refuses_option_values_outside_their_meaning(tmp_path, args, message):
    done = launch("-df", SAMPLE, "-output_df", str(tmp_path / "out.json"), *args)
    assert done.returncode == 2 and done.stdout == ""
    stderr = own_errors(done.stderr)
    assert stderr.startswith("usage: zentra-anomaly-job ") and f"zentra-anomaly-job: error: {message}" in stderr
    assert os.listdir(tmp_path) == []


def test_launcher_help_says_which_options_a_job_does_not_use():
    out = " ".join(launch("--help").stdout.split())
    for text in ("-sp is the size of the held-out part of a STREAM job", "a BATCH job scores the whole table and "
                 "does not use it", "-n (1 or more) is echoed and passed on but changes no job",
                 "-dt, -te (whole minutes, 1 or more) and -et serve the pipeline search of DEEPAD only",
                 "-ae serves WINDOWAD only", "Exit status: 0 for a result without \"error\""):
        assert text in out


# ---- the summary of a job's result ----------------------------------------------------------------

SUMMARY = os.path.join(BUILD, "bin", "zentra-anomaly-summary")
FLAGGED = {"result": [{"timestamp": "2026-03-07 06:00:00", "value": {"anomaly_label": [-1.0]}},
                      {"timestamp": "2026-03-07 07:00:00", "value": {"anomaly_label": [1.0]}}]}


@pytest.mark.parametrize("result, sample, status, stream, message", [
    (FLAGGED, SAMPLE, 0, "stdout", "Anomaly job on the bundled sample: 2 rows scored, 1 flagged\n"),
    ({"error": "provide valid data path"}, SAMPLE, 1, "stdout", "the job failed: provide valid data path\n"),
    (None, SAMPLE, 1, "stderr", "error: cannot read the job result {d}/missing.json: No such file or directory\n"),
    ("not json", SAMPLE, 1, "stderr", "error: cannot read the job result {d}/result.json: JSONDecodeError: "),
    ([], SAMPLE, 1, "stderr", "error: {d}/result.json is not a result of zentra-anomaly-job (no \"result\" list)\n"),
    ({"result": [{"value": {}}]}, SAMPLE, 1, "stderr",
     "error: {d}/result.json is not a result of zentra-anomaly-job (KeyError: 'timestamp')\n"),
    (FLAGGED, "missing.csv", 1, "stderr", "error: cannot read the sample {d}/missing.csv: No such file or directory\n"),
    (FLAGGED, "other.csv", 1, "stderr", "error: {d}/other.csv has no column \"injected_anomaly\" (the sample's "
                                        "columns are \"Time\", \"sensor_1\" and \"injected_anomaly\")\n"),
])
def test_summary_reads_its_files_or_says_why_not(tmp_path, result, sample, status, stream, message):
    if result is not None:
        (tmp_path / "result.json").write_text(result if isinstance(result, str) else json.dumps(result))
    pd.read_csv(SAMPLE).drop(columns="injected_anomaly").to_csv(tmp_path / "other.csv", index=False)
    done = subprocess.run([SUMMARY, str(tmp_path / ("result.json" if result is not None else "missing.json")),
                           os.path.join(tmp_path, sample)], capture_output=True, text=True)
    assert done.returncode == status, done.stderr
    text = message.format(d=tmp_path)
    if stream == "stderr":
        assert done.stdout == "" and done.stderr.startswith("zentra-anomaly-summary: " + text)
        assert len(done.stderr.splitlines()) == 1
    else:
        assert done.stdout.startswith(text) and done.stderr == ""


@pytest.mark.parametrize("args, message", [
    ([], "zentra-anomaly-summary: error: expected 2 arguments, got 0"),
    (["r.json"], "zentra-anomaly-summary: error: expected 2 arguments, got 1"),
    (["r.json", "s.csv", "t"], "zentra-anomaly-summary: error: unrecognized arguments: t"),
    (["r.json", "-x", "s.csv"], "zentra-anomaly-summary: error: unrecognized option: -x"),
])
def test_summary_usage_errors(args, message):
    done = subprocess.run([SUMMARY, *args], capture_output=True, text=True)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == "usage: zentra-anomaly-summary [-h] <result.json> <sample.csv>\n" + message + "\n"


# ---- end to end: the real runs on small tables ---------------------------------------------------

def related_frame(rows=150):
    rng = np.random.default_rng(0)
    s1 = 10 + np.sin(np.arange(rows) / 4) + rng.normal(0, 0.1, rows)
    return pd.DataFrame({"Time": pd.date_range("2026-01-01", periods=rows, freq="H").strftime("%Y-%m-%d %H:%M:%S"),
                         "sensor_1": s1, "sensor_2": 2 * s1 + rng.normal(0, 0.1, rows)})


def test_window_job_from_the_sample_file(tmp_path):
    out_path = tmp_path / "result.json"
    out = drv.anomaly_run_driver(SAMPLE, execution_mode=Mode.BATCH, feature_columns=["sensor_1"],
                                 target_columns=["sensor_1"], time_column="Time", algorithm_type=Algo.WINDOWAD,
                                 lookback_win=24, prediction_type=Pred.BATCH, outputdataName=str(out_path))
    assert "error" not in out and len(out["result"]) == 1000
    assert out["lookback_window"] == "24" and out["num_pipelines_explored"] == 1
    flagged = {r["timestamp"] for r in out["result"] if r["value"]["anomaly_label"] == [-1.0]}
    assert {"2026-03-07 06:00:00", "2026-03-22 08:00:00"} <= flagged      # two of the injected spikes
    assert json.loads(out_path.read_text()) == json.loads(json.dumps(out))


def test_launcher_runs_a_job_and_writes_its_json(tmp_path):
    data, out_path = tmp_path / "data.csv", tmp_path / "out.json"
    related_frame().to_csv(data, index=False)
    done = launch("-df", str(data), "-al", "WINDOWAD", "-em", "BATCH", "-pt", "BATCH", "-lb", "5",
                  "-output_df", str(out_path))
    assert done.returncode == 0, done.stderr
    result = json.loads(out_path.read_text())
    assert len(result["result"]) == 150 and "error" not in result
    lines = done.stdout.splitlines()
    assert lines[0].startswith("run parameters are: ") and lines[-1].startswith("== DONE with TOTAL TIME: ")
    assert lines[-3:-1] == ["", ""]


def test_launcher_says_in_one_line_what_became_of_empty_cells(tmp_path):
    data, out_path = tmp_path / "data.csv", tmp_path / "out.json"
    frame = related_frame()
    frame.loc[[5, 6, 90], "sensor_1"] = np.nan
    frame.to_csv(data, index=False)
    done = launch("-df", str(data), "-al", "WINDOWAD", "-em", "BATCH", "-pt", "BATCH", "-lb", "5",
                  "-output_df", str(out_path))
    assert done.returncode == 0, done.stderr
    assert own_errors(done.stderr).splitlines() == [
        f"zentra-anomaly-job: warning: The table has 3 empty cells (3 in 'sensor_1'): {FILLED}"]
    assert len(json.loads(out_path.read_text())["result"]) == 150


def test_relationship_job_end_to_end():
    out = job(related_frame(), feature_columns=["sensor_1", "sensor_2"], algorithm_type=Algo.RELATIONSHIPAD,
              scoring_method=Scoring.IID, anomaly_estimator=drv.RelationshipADAlgorithmType.GMM_L1,
              lookback_win=5, execution_mode=Mode.BATCH, prediction_type=Pred.BATCH)
    assert "error" not in out and "GMM_L1" in out["model_summary"]
    rows = out["result"]
    assert len(rows) > 100 and all(list(r["value"]) == ["anomaly_score"] for r in rows)
    assert len(rows[0]["value"]["anomaly_score"]) == 2
    assert rows[-1]["timestamp"] == "2026-01-07 05:00:00"


def test_predad_job_end_to_end_with_a_short_search():
    out = job(related_frame(), algorithm_type=Algo.PREDAD, dag_type=drv.TSPDAGType.STATS, total_execution_time=1,
              lookback_win=5, n_jobs=1, train_test_split_ratio=10, prediction_type=Pred.SLIDING)
    assert "error" not in out, out
    assert out["num_pipelines_explored"] >= out["num_pipelines_finished"] >= 1
    assert out["model_summary"].startswith("[(") and " " not in out["model_summary"]
    assert len(out["result"]) == 10 and out["result"][-1]["timestamp"] == "2026-01-07 05:00:00"
    assert all(r["value"]["anomaly_label"][0] in (-1.0, 1.0) for r in out["result"])


def test_launcher_deepad_job_searches_with_worker_processes(tmp_path):
    # the command line leaves n_jobs at 4: the search's workers must start this interpreter
    data, out_path = tmp_path / "data.csv", tmp_path / "out.json"
    related_frame().to_csv(data, index=False)
    done = launch("-df", str(data), "-al", "DEEPAD", "-dt", "STATS", "-te", "1", "-em", "STREAM", "-sp", "0.1",
                  "-pt", "SLIDING", "-lb", "5", "-output_df", str(out_path))
    result = json.loads(out_path.read_text())
    assert done.returncode == 0 and "error" not in result, result
    assert len(result["result"]) == 15 and result["num_pipelines_finished"] >= 1


def test_launcher_default_job_on_the_sample(tmp_path):
    # every option at its default (DEEPAD over the EXT_ML graph, the look-back chosen from the
    # data) but the search budget, at its smallest (one minute): the chosen look-back is a numpy
    # integer, which the forecasting pipelines take as the integer it is
    out_path = tmp_path / "out.json"
    done = launch("-df", SAMPLE, "-te", "1", "-output_df", str(out_path))
    result = json.loads(out_path.read_text())
    assert done.returncode == 0 and "error" not in result, (result, done.stderr[-2000:])
    assert result["lookback_window"] == "43" and result["num_pipelines_finished"] > 0
    # -pt RECENT: the last row alone is scored
    assert len(result["result"]) == 1 and result["result"][0]["timestamp"] == "2026-04-11 15:00:00"
    assert result["result"][0]["value"]["anomaly_label"][0] in (-1.0, 1.0)
    # the search and the detector hand scikit-learn the target and the rows in the form it was
    # fitted with: none of its warnings about a one-column target or missing feature names
    noise = [line for line in done.stderr.splitlines()
             if "DataConversionWarning" in line or "does not have valid feature names" in line]
    assert not noise, noise[:5]
