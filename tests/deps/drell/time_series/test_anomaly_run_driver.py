"""The anomaly job's constants, pipeline summary, and the window and reconstruction runs."""
import inspect

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator

from zentra_ts_libs.deps.drell.time_series import anomaly_run_driver as drv
from zentra_ts_libs.deps.drell.time_series.utils import reconstruction_detector_catalog as rcat
from zentra_ts_libs.deps.drell.time_series.utils.types import (AnomalyScoringAlgorithmType as SA,
                                                               AnomalyScoringPredictionType as PT,
                                                               ReconstructADAlgorithmType as RA,
                                                               WindowADAlgorithmType as WA)

KEYS = ["run_time", "anomaly_score", "anomaly_threshold", "predictions", "lookback_win", "timestamps",
        "model_summary", "num_pipelines_explored", "num_pipelines_finished"]


@pytest.fixture
def tables():
    rng = np.random.default_rng(4)
    n = 120
    t = pd.date_range("2021-03-01", periods=n, freq="h")
    df = pd.DataFrame({"time": t, "a": np.sin(np.arange(n) / 4.0) + 0.05 * rng.normal(size=n),
                       "b": np.cos(np.arange(n) / 4.0) + 0.05 * rng.normal(size=n)})
    return df.iloc[:100].reset_index(drop=True), df.iloc[100:].reset_index(drop=True)


def test_constants_and_defaults():
    assert (drv.MAX_DATA_SIZE, drv.MAX_COLUMN_SIZE, drv.MAX_MISSING_VALUES_RATIO, drv.MIN_DATA_SIZE,
            drv.OBSERVATION_WINDOW_SIZE, drv.UNIFORM_SAMPLING_THRESHOLD, drv.DEFAULT_TIME_FORMAT) == (
        50000, 100, 0.1, 50, 0.1, 0.9, "%Y-%m-%d %H:%M:%S")
    w = inspect.signature(drv.run_timeseries_windowad).parameters
    assert list(w) == ["train_data", "test_data", "time_column", "feature_columns", "target_columns", "lookback_win",
                       "observation_window", "scoring_method", "scoring_threshold", "prediction_type",
                       "return_threshold", "anomaly_estimator", "data_stationarizer"]
    assert w["scoring_method"].default is SA.CHISQUARE and w["prediction_type"].default is PT.RECENT
    assert w["anomaly_estimator"].default is WA.ISOLATION_FOREST and w["scoring_threshold"].default == 10
    r = inspect.signature(drv.run_timeseries_reconstructAD).parameters
    assert list(r)[:6] == ["train_data", "test_data", "feature_columns", "target_columns", "time_column",
                           "lookback_win"]
    assert r["anomaly_estimator"].default is RA.DNN_AE and r["time_column"].default is None
    for name in ["intelligent_lookback_window", "get_windowad_anomaly_estimator", "generate_tsp_models",
                 "get_reconstructad_anomaly_estimator", "get_relationshipad_anomaly_estimator", "is_present",
                 "Translation_residual_detector", "PredAD", "DeepAD", "DataStationarizer", "TSPDAGType",
                 "lookback_win_type", "DagAction", "Counter", "train_test_split", "is_numeric_dtype"]:
        assert hasattr(drv, name), name


class Steps:
    def __init__(self, steps):
        self.steps = steps


class Named:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


@pytest.mark.parametrize("steps, text", [
    ([], "[]"),
    ([("my step", Named("A(x='two words')"))], "[('mystep',A(x='twowords')),]"),
    ([("a", Named("B(\n\tc=1)")), ("b", Named("C(\r)"))], "[('a',B(c=1)),('b',C(\r)),]"),
])
def test_summary(steps, text):
    assert drv.get_sklearn_str_repr(Steps(steps)) == text


class StubPipeline:
    """Records the run's calls; scores one value per row of the data it is given (the training rows
    for no data), NaN for the first."""

    def __init__(self, log, fail=None):
        self.log, self.fail = log, fail
        self.steps = [("DataStationarizer", Named("S()")), ("Flatten", Named("F()")),
                      ("k", type("W", (), {"base_learner": object(), "__repr__": lambda s: "W()"})())]

    def fit(self, X):
        self.log.append(("fit", X.copy()))
        if self.fail:
            raise self.fail
        self.train = X

    def predict(self, X, prediction_type):
        self.log.append(("predict", X is None, prediction_type))
        return np.zeros(len(self.train if X is None else X))

    def set_anomaly_scoring_params(self, **kw):
        self.log.append(("set", kw))

    def anomaly_score(self, X, **kw):
        self.log.append(("score", X is None, kw))
        n = len(self.train if X is None else X)
        s = np.arange(n, dtype=float)
        s[0] = np.nan
        return (s, s + 1) if kw["return_threshold"] else s


@pytest.fixture
def stub(monkeypatch):
    log = []
    built = []

    def builder(**kw):
        built.append(kw)
        p = StubPipeline(log)
        built.append(p)
        return p

    monkeypatch.setattr(drv, "get_windowad_anomaly_estimator", builder)
    return log, built


def test_window_run_calls_in_order(stub, tables):
    log, built = stub
    train, test = tables
    res = drv.run_timeseries_windowad(train, test, "time", ["b", "a"], ["a"], lookback_win=6,
                                      prediction_type=PT.SLIDING)
    kw = built[0]
    assert list(kw.items()) == [("anomaly_estimator", "IsolationForest"), ("lookback_win", 6),
                                ("target_columns", [1]), ("time_column", 0), ("scoring_method", "Chi-Square"),
                                ("observation_window", 10), ("scoring_threshold", 10),
                                ("store_lookback_history", True)]
    assert built[1].lookback_win == 6
    assert [e[0] for e in log] == ["fit", "predict", "set", "score"]
    fitted = log[0][1]
    assert fitted.dtype == np.float64 and fitted.shape == (100, 2)
    np.testing.assert_array_equal(fitted[:, 0], train["b"].to_numpy())
    assert log[1] == ("predict", False, "sliding")
    assert log[2] == ("set", {"scoring_method": "Chi-Square", "scoring_threshold": 10})
    assert log[3] == ("score", False, {"return_threshold": True, "prediction_type": "sliding"})
    assert list(res) == KEYS
    assert res["timestamps"] == [str(t) for t in test["time"]]
    assert res["model_summary"] == "[('DataStationarizer',S()),('Flatten',F()),('k',W()),]"
    assert (res["num_pipelines_explored"], res["num_pipelines_finished"], res["lookback_win"]) == (1, 1, 6)


def test_window_run_batch_and_stationarizer_padding(stub, tables, monkeypatch):
    log, built = stub
    train, test = tables
    made = []

    class DropOne:
        def __init__(self, **kw):
            made.append(kw)

        def fit_transform(self, M, y="missing"):
            assert y is None
            return M[1:] * 10

    monkeypatch.setattr(drv, "DataStationarizer", DropOne)
    res = drv.run_timeseries_windowad(train, test, "time", ["a", "b"], ["b"], lookback_win=3,
                                      prediction_type=PT.BATCH, return_threshold=False)
    assert made == [{"feature_columns": [0, 1], "target_columns": [1]}]
    fitted = log[0][1]
    expected = train[["a", "b"]].to_numpy()[1:] * 10
    np.testing.assert_array_equal(fitted, np.vstack([expected[:1], expected]))
    assert log[1] == ("predict", True, "batch") and log[3][1] is True
    assert "anomaly_threshold" not in res and list(res) == [k for k in KEYS if k != "anomaly_threshold"]
    assert np.isnan(res["anomaly_score"][0])
    assert res["timestamps"] == [str(t) for t in train["time"]]

    class Same(DropOne):
        def fit_transform(self, M, y=None):
            return M * 0

    log.clear()
    monkeypatch.setattr(drv, "DataStationarizer", Same)
    drv.run_timeseries_windowad(train, test, "time", ["a", "b"], ["b"], prediction_type=PT.BATCH)
    np.testing.assert_array_equal(log[0][1], train[["a", "b"]].to_numpy())
    log.clear()
    made.clear()
    drv.run_timeseries_windowad(train, test, "time", ["a", "b"], ["b"], prediction_type=PT.RECENT)
    assert made == []  # only the batch type stationarizes


def test_window_run_contextual_time_stamps_and_bad_columns(stub, tables):
    log, built = stub
    train, test = tables
    res = drv.run_timeseries_windowad(train, test, "time", ["a"], ["a"], scoring_method=SA.CONTEXTUAL_ANOMALY,
                                      prediction_type=PT.SLIDING)
    assert log[0][1].shape == (100, 1)
    assert res["timestamps"] == [str(t) for t in test["time"]]  # 20 scores: the last 20 of train + test
    built.clear()
    with pytest.raises(ValueError):
        drv.run_timeseries_windowad(train, test, "time", ["a"], ["b"])
    with pytest.raises(KeyError):
        drv.run_timeseries_windowad(train, test, "when", ["a"], ["a"])
    assert built == []


@pytest.mark.parametrize("prediction, scored", [(PT.RECENT, 1), (PT.SLIDING, None), (PT.BATCH, None)])
def test_real_window_run(tables, prediction, scored):
    train, test = tables
    res = drv.run_timeseries_windowad(train, test, "time", ["a", "b"], ["a", "b"], lookback_win=5,
                                      prediction_type=prediction, anomaly_estimator=WA.MIN_COV_DET)
    n = len(res["anomaly_score"])
    assert list(res) == KEYS
    assert len(res["anomaly_threshold"]) == len(res["predictions"]) == n
    if scored:
        assert n == scored
    source = train if prediction is PT.BATCH else test
    texts = [str(t) for t in source["time"]]
    assert res["timestamps"] == texts[len(texts) - min(n, len(texts)):]
    assert res["timestamps"][-1] == str(source["time"].iloc[-1])
    assert " " not in res["model_summary"] and "MinCovDet" in res["model_summary"]


@pytest.fixture
def quick_autoencoders(monkeypatch):
    for name, model in list(rcat.valid_reconstruct_algorithms.items()):
        monkeypatch.setitem(rcat.valid_reconstruct_algorithms, name, type(model)(epochs=3))
    return rcat.valid_reconstruct_algorithms


@pytest.mark.parametrize("prediction", [PT.RECENT, PT.SLIDING, PT.BATCH])
def test_real_reconstruction_run(tables, quick_autoencoders, prediction):
    train, test = tables
    model = quick_autoencoders["DNN_AutoEncoder"]
    res = drv.run_timeseries_reconstructAD(train, test, ["a", "b"], ["a", "b"], time_column="time", lookback_win=4,
                                           prediction_type=prediction)
    assert list(res) == KEYS
    n = len(res["anomaly_score"])
    assert n > 0 and len(res["predictions"]) == len(res["anomaly_threshold"]) == n
    source = train if prediction is PT.BATCH else test
    assert res["timestamps"][-1] == str(source["time"].iloc[-1])
    assert "DNN_AutoEncoder" in res["model_summary"] and " " not in res["model_summary"]
    assert rcat.valid_reconstruct_algorithms["DNN_AutoEncoder"] is model and hasattr(model, "weights_")


def test_reconstruction_run_cnn_guard_and_failures(tables, quick_autoencoders, monkeypatch):
    train, test = tables
    with pytest.raises(Exception) as err:
        drv.run_timeseries_reconstructAD(train, test, ["a", "b"], ["a"], time_column="time", lookback_win=10,
                                         anomaly_estimator=RA.CNN)
    assert type(err.value) is Exception and str(err.value) == "Lookback window not compatible with input dim of CNN"
    assert isinstance(err.value.__cause__, ValueError)
    res = drv.run_timeseries_reconstructAD(train, test, ["a", "b"], ["a"], time_column="time", lookback_win=8,
                                           anomaly_estimator=RA.CNN, prediction_type=PT.SLIDING)
    assert len(res["timestamps"]) == min(len(res["anomaly_score"]), len(test))


    class Broken(BaseEstimator):
        def fit(self, X, y=None):
            raise KeyError("own error")

        def predict(self, X):
            return X

    monkeypatch.setitem(rcat.valid_reconstruct_algorithms, "DNN_AutoEncoder", Broken())
    with pytest.raises(KeyError, match="own error"):
        drv.run_timeseries_reconstructAD(train, test, ["a"], ["a"], time_column="time", lookback_win=4)
    with pytest.raises(KeyError):
        drv.run_timeseries_reconstructAD(train, test, ["a"], ["a"], lookback_win=4)  # no time column


def test_window_run_scores_a_test_part_shorter_than_the_lookback(tables):
    train, test = tables
    res = drv.run_timeseries_windowad(train, test.iloc[:1], "time", ["a", "b"], ["a", "b"], lookback_win=6,
                                      anomaly_estimator=WA.ISOLATION_FOREST)
    assert len(res["anomaly_score"]) == 1 and res["timestamps"] == [str(test["time"].iloc[0])]


def test_runs_sharing_a_detector_queue_from_fit_to_last_score(monkeypatch, tables):
    import threading
    import time

    train, test = tables
    shared = type("Detector", (), {"busy": False})()
    overlaps = []

    class Exclusive(StubPipeline):
        def __init__(self):
            super().__init__([])
            self.steps[2][1].base_learner = shared

        def fit(self, X):
            overlaps.append(shared.busy)
            shared.busy = True
            time.sleep(0.02)  # lets the other thread run
            self.train = X

        def anomaly_score(self, X, **kw):
            out = super().anomaly_score(X, **kw)
            shared.busy = False
            return out

    monkeypatch.setattr(drv, "get_windowad_anomaly_estimator", lambda **kw: Exclusive())
    errors = []

    def job():
        try:
            drv.run_timeseries_windowad(train, test, "time", ["a"], ["a"])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=job) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and overlaps == [False] * 4
