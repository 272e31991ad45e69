"""Every entry point of the package that takes a worker count (`n_jobs`), each as a call that does
its work on a small input, and the runner that gives such a call the forms of a count a caller may
write in a child interpreter.

An entry is (name, target, call, takes_none): `call(n)` runs the entry point `target` ("module:Name",
the module below the package) with `n_jobs=n` and returns what it gives (the fitted model's output,
the worker counts of the estimators it built, the search's scores, ...); `takes_none` is False where
the entry computes with the count, so that the rule's refusals there offer an int alone.

`run(name, counts)` runs in the child: on a process that may use two processors, each count given
to the entry, what it returned or raised and the worker counts that reached joblib's Parallel
meanwhile (every pool of joblib, scikit-learn's included, is made through it).  A pool asked for
more workers than permitted processors gets no more than those (the count asked for is what the
record keeps), so that a fault shows up as a wrong record rather than as thousands of processes.
"""
import collections
import json
import math
import os
import random
import signal
import sys
import time
import traceback

import numpy as np

PKG = "zentra_ts_libs."
PARAM, ARG = ("The 'n_jobs' parameter of {} must be {}. Got {!r} instead.", "{}(): argument 'n_jobs' must be {}, not {!r}")
INT_WORKER_COUNT = "an int that fits in 64 bits (a count of workers, negative counting back from every processor)"
WORKER_COUNT = INT_WORKER_COUNT + " or None"
# unchecked: the entry hands the count on unchecked to the estimators it builds, which hold the value as
# given (a whole count above the processors capped)
Entry = collections.namedtuple("Entry", "name target call takes_none unchecked", defaults=(False,))


def _module(path):
    import importlib
    return importlib.import_module(PKG + path)


# ------------------------------------------------------------------ small inputs

def _table(rows=40, columns=3, seed=0):
    return np.random.default_rng(seed).normal(size=(rows, columns))


def _series(rows=120):
    t = np.arange(rows, dtype=float)
    rng = np.random.default_rng(0)
    return np.column_stack([10 + 0.05 * k * t + np.sin(2 * np.pi * t / (6 * k)) + 0.1 * rng.normal(size=rows)
                            for k in (1, 2, 3)])


def _target(X):
    return X @ np.array([1.0, 0.5, -0.2])


def _episodes():
    import pandas as pd
    rows = []
    X = _series()
    for episode in (1, 2, 3):
        t = np.arange(8.0)
        rows.append({"eid": episode, "data": pd.DataFrame({"t": t, "a": X[episode:episode + 8, 0],
                                                           "b": X[episode:episode + 8, 1], "eid": episode})})
    return pd.DataFrame(rows)


def _episode_table():
    import pandas as pd
    X = _series()
    return pd.DataFrame({"id": np.repeat([0, 1], 8), "time": np.tile(np.arange(8), 2), "value": X[:16, 0]})


def _frames(rows=150):
    import pandas as pd
    rng = np.random.default_rng(0)
    s1 = 10 + np.sin(np.arange(rows) / 4) + rng.normal(0, 0.1, rows)
    frame = pd.DataFrame({"Time": pd.date_range("2026-01-01", periods=rows, freq="H").strftime("%Y-%m-%d %H:%M:%S"),
                          "sensor_1": s1, "sensor_2": 2 * s1 + rng.normal(0, 0.1, rows)})
    return frame


class _Halves:
    """A synthetic-anomaly generator of two splits: (train, holdout, labels)."""

    def split(self, X):
        yield X[:20], X[20:], np.where(np.arange(len(X) - 20) % 5 == 0, -1, 1)
        yield X[20:], X[:20], np.where(np.arange(20) % 5 == 0, -1, 1)


def _forest():
    from sklearn.ensemble import IsolationForest
    return IsolationForest(n_estimators=5, random_state=0)


def _mean_score(est, X, y):
    return float(np.mean(est.decision_function(X)))


def _paths():
    from sklearn.linear_model import Ridge
    from sklearn.preprocessing import StandardScaler
    return [[("sc", StandardScaler()), ("ridge", Ridge(alpha=a))] for a in (0.1, 1.0, 10.0)]


def _search(module, name, **extra):
    def call(n):
        from sklearn.model_selection import KFold
        X = _table()
        function = getattr(_module("deps.drell.pipeline.execution_types." + module), name)
        best, scores = function(X, _target(X), paths=_paths(), cv=KFold(2), n_jobs=n, **extra)[:2]
        return sorted(np.round(np.asarray(scores, dtype=float), 6).tolist())
    return call


def _async_search(module, name, **extra):
    def call(n):
        import queue

        from sklearn.model_selection import KFold
        X = _table()
        results = queue.Queue()
        function = getattr(_module("deps.drell.pipeline.execution_types." + module), name)
        function(X, _target(X), paths=_paths(), cv=KFold(2), n_jobs=n, result_queue=results, **extra)
        got = []
        while not results.empty():
            got.append(results.get())
        for item in got:
            if isinstance(item, tuple) and len(item) == 3 and isinstance(item[2], str):
                raise Reported(*item[2].split(": ", 1))  # the search's error, as its queue reports it
        return _kinds(got)
    return call


class Reported(Exception):
    """An error that an asynchronous search put on its result queue: its class name and text."""

    def __init__(self, kind, text):
        super().__init__(text)
        self.kind = kind


def _kinds(value):
    """The shape of a value whose contents depend on the time a search had: types, keys and lengths."""
    if isinstance(value, dict):
        return {str(k): _kinds(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [type(value).__name__, len(value)]
    if isinstance(value, np.ndarray):
        return ["ndarray", list(value.shape)]
    return type(value).__name__


# ------------------------------------------------------------------ what each entry gives

def _window_transform(cls, **extra):
    def make(n):
        return getattr(_module("deps.drell.preprocessing.window_tensor_transforms"), cls)(
            feature_columns=[0, 1, 2], target_columns=[0, 1, 2], lookback_win=5, pred_win=2, n_jobs=n, **extra)

    def call(n):
        X = _series()
        state = random.getstate()
        random.seed(1)  # the random feature set comes from Python's `random`
        try:
            out = make(n).fit(X).transform(X)
        finally:
            random.setstate(state)
        return out[0] if isinstance(out, tuple) else out
    return call


def _episode_extractor(cls, **extra):
    def call(n):
        e = getattr(_module("deps.drell.feature_engineering.timeseries.episode_features"), cls)(
            episode_id="eid", episode_data_column="data", time_id="t", n_jobs=n, **extra)
        return e.transform(_episodes())
    return call


FAST = dict(total_execution_time=0.05, execution_time_per_pipeline=0.02, n_leaders_for_ensemble=2,
            n_estimators_for_pred_interval=3)


def _wrapper_jobs(stages):
    """The worker counts of the scikit-learn wrappers in a stage list: what their pools are sized from."""
    found = []

    def walk(v):
        if isinstance(v, (list, tuple)):
            for x in v:
                walk(x)
        elif hasattr(v, "get_params"):
            if "n_jobs" in v.get_params(deep=False):
                found.append((type(v).__name__, v.n_jobs))
            for x in v.get_params(deep=False).values():
                if hasattr(x, "get_params") or isinstance(x, (list, tuple)):
                    walk(x)
    walk(stages)
    return found


def _ensembler(cls):
    def call(n):
        # two outputs (one target, two steps): the stored count is the smaller of the count and the outputs
        est = getattr(_module(FE), cls)(feature_columns=[0, 1], target_columns=[0], lookback_win=4, pred_win=2,
                                        n_jobs=n, dag_granularity="multioutput_flat", **FAST)
        return est.n_jobs, _wrapper_jobs(est.steps)
    return call


def _difference_ensembler(n):
    est = _module("deps.drell.time_series.models.difference_ensembler_model").DifferenceFlattenAutoEnsembler(
        feature_columns=[0, 1], target_columns=[0, 1], lookback_win=4, pred_win=2, n_jobs=n, **FAST)
    return _wrapper_jobs(est.steps)


def _stage_builder(module, name):
    return lambda n: _wrapper_jobs(getattr(_module(module), name)(n))


def _column_transformer(n):
    from sklearn.preprocessing import StandardScaler
    ct = _module("deps.drell.preprocessing.column_window_transformer").ExtendedColumnTransformer(
        [("a", StandardScaler(), [0]), ("b", StandardScaler(), [1, 2])], n_jobs=n)
    return ct.fit(_table()).transform(_table(seed=1)), ct.fit_transform(_table())


def _local_outlier_factor(n):
    lof = _module("deps.drell.anomaly_detection.algorithms.local_outlier_extension").ExtendedLocalOutlierFactor
    X, Y = _table(100), _table(30, seed=1)
    novel = lof(n_neighbors=5, novelty=True, n_jobs=n).fit(X)
    return (lof(n_jobs=n).fit(X).negative_outlier_factor_, lof(n_jobs=n).fit_predict_score(X),
            lof(n_jobs=n).fit_predict(X), novel.score_samples(Y), novel.decision_function(Y), novel.predict(Y),
            novel.kneighbors(Y)[0], novel.kneighbors_graph(Y).toarray())


def _deep_isolation_forest(n):
    dif = _module("deps.drell.anomaly_detection.algorithms.deep_isolation_detector").DeepIsolationForest(
        n_ensemble=2, n_estimators=4, n_jobs=n, random_state=0)
    X = _table(100)
    return dif.fit(X).decision_function(X), dif.predict(X), [f.n_jobs for f in dif.iForest_lst_]


def _covariance(base_learner):
    def call(n):
        det = _module("deps.drell.anomaly_detection.algorithms.covariance_detector").CovarianceAnomaly(
            base_learner=base_learner(), lookback_win=10, n_jobs=n)
        return det.fit(_series()).anomaly_score(_series())
    return call


def _empirical_covariance():
    from sklearn.covariance import EmpiricalCovariance
    return EmpiricalCovariance()


def _sliding_window(n):
    from sklearn.neighbors import LocalOutlierFactor
    model = _module("deps.drell.anomaly_detection.sliding_detector_wrapper").SlidingWindowAnomalyModel(
        base_learner=LocalOutlierFactor(n_neighbors=5, novelty=True), n_jobs=n)
    return model.predict(_series(200))


def _wrapped_regressor(n):
    from sklearn.linear_model import LinearRegression
    X = _table()
    est = _module("sklearn.windowed_wrapped_regressors").ZentraWindowedWrappedRegressor(LinearRegression(), n_jobs=n)
    return est.fit(X, X @ np.ones((3, 2))).predict(X)


def _multi_trend(n):
    f = _module("drell.estimators.time_series.models.MultiTrendToResidualForecaster").MultiTrendToResidualForecaster(
        target_columns=[0, 1], lookback_win=4, prediction_win=2, n_jobs=n)
    return f.n_jobs, f.fit(_series()).predict(_series())


def _operator(module, name, fit_y=True, shape_only=False, **params):
    """The package's operator over an estimator, fitted and predicting; `shape_only` for a forecaster
    whose search has a time budget (what it finds in that time varies)."""
    def call(n):
        op = getattr(_module("fenna." + module), name)
        made = {k: (v() if callable(v) else v) for k, v in params.items()}
        X = _series()
        trained = op(n_jobs=n, **made).fit(X, X[:, :2]) if fit_y else op(n_jobs=n, **made).fit(X)
        out = trained.predict(X)
        return np.shape(out) if shape_only else out
    return call


def _linear():
    from sklearn.linear_model import LinearRegression
    return LinearRegression()


def _validate(function):
    def call(n):
        out = getattr(_module("deps.drell.anomaly_detection.repeated_validation_scores"), function)(
            _forest(), _table(), _mean_score, _Halves(), n_jobs=n)
        return out["test_score"] if isinstance(out, dict) else out
    return call


def _synthetic_validation(n):
    out = _module("anomaly_detection.model_selection.repeated_validation_scores").synthetic_repeated_validation(
        _forest(), _table(), _mean_score, _Halves(), n_jobs=n)
    return out["test_score"], out["predictions"]


def _impute(function):
    def call(n):
        from sklearn.impute import SimpleImputer
        X = _table()
        tools = _module("deps.drell.imputation.pipe_tools")
        out = getattr(tools, function)(SimpleImputer(), X, scoring=_imputation_score,
                                       cv=tools.ImputationKFold(n_iteration=3, random_state=0), n_jobs=n)
        return out["test_score"] if isinstance(out, dict) else out
    return call


def _imputation_score(est, masked, truth):
    return -float(np.mean((est.transform(masked) - truth) ** 2))


def _pipeline(n):
    from sklearn.linear_model import Ridge
    from sklearn.preprocessing import StandardScaler
    p = _module("deps.drell.pipeline.search_pipeline_core").DRELLPipeline()
    p.set_stages([[("sc", StandardScaler())], [("ridge", Ridge())]])
    X = _table()
    best, score = p.execute(X, _target(X), n_jobs=n)
    return score, sorted(np.round(p.best_scores, 6).tolist())


def _pipeline_async(n):
    from sklearn.linear_model import Ridge
    from sklearn.preprocessing import StandardScaler
    p = _module("deps.drell.pipeline.search_pipeline_core").DRELLPipeline()
    p.set_stages([[("sc", StandardScaler())], [("ridge", Ridge())]])
    X = _table()
    p.execute_async(X, _target(X), n_jobs=n)
    deadline = time.monotonic() + 60  # the child's own bound ends a search that never reports
    while p._is_execution_finished != "completed" and time.monotonic() < deadline:
        p.get_result()
        time.sleep(0.1)
    return p._is_execution_finished, sorted(np.round(p.best_scores, 6).tolist())


def _anomaly_pipeline(n):
    import pandas as pd
    det = _module("deps.drell.anomaly_detection.general_detector_wrapper").GeneralizedAnomalyModel(
        base_learner=_forest(), predict_function="decision_function", score_sign=-1)
    p = _module("deps.drell.pipeline.anomaly_search_pipeline").AnomalyPipeline()
    p.set_stages([[("forest", det)]])
    X = pd.DataFrame(_table(60))
    y = np.where(np.arange(20) % 5 == 0, 1, 0)
    p.execute(X.iloc[:40], X.iloc[40:].reset_index(drop=True), y, n_jobs=n, random_state=0)
    return sorted(np.round(p.best_scores, 6).tolist())


def _run_search(pipeline, args, n, run_async):
    """The scores of a search pipeline's execute (or execute_async, polled until it completes) with `n_jobs` n."""
    if not run_async:
        pipeline.execute(*args, n_jobs=n)
        return np.round(np.asarray(pipeline.best_scores, dtype=float), 6).tolist()
    pipeline.execute_async(*args, n_jobs=n)
    deadline = time.monotonic() + 60  # the child's own bound ends a search that never reports
    while pipeline._is_execution_finished != "completed" and time.monotonic() < deadline:
        pipeline.get_result()
        time.sleep(0.1)
    return pipeline._is_execution_finished, np.round(np.asarray(pipeline.best_scores, dtype=float), 6).tolist()


def _forecasting_search(cls):
    from sklearn.linear_model import LinearRegression
    from sklearn.tree import DecisionTreeRegressor
    p = getattr(_module(PIPELINES + ("series_prediction_pipeline" if cls == "TimeSeriesPredictionPipeline"
                                     else "series_detection_pipeline")), cls)(
        feature_columns=[0], target_columns=[0], lookback_win=5, pred_win=1)
    p.add_stages([[("flatten", _module("deps.drell.preprocessing.window_tensor_transforms").Flatten())],
                  [("lr", LinearRegression()), ("dt", DecisionTreeRegressor(random_state=0))]])
    p.set_cross_validation(_module("deps.drell.model_selection").TimeSeriesTrainTestSplit(n_test_size=20))
    return p, (np.cumsum(np.random.default_rng(0).normal(size=120))[:, None],)


def _classification_search():
    from sklearn.preprocessing import StandardScaler
    from sklearn.tree import DecisionTreeClassifier
    c = _module(PIPELINES + "series_classification_pipeline").TimeSeriesClassificationPipeline([0, 1], [0])
    c.add_stages([[("scale", StandardScaler())], [("dt", DecisionTreeClassifier(random_state=0))]])
    c.set_groups(np.repeat([1, 2, 3, 4], 20))
    f = np.random.default_rng(0).normal(size=80)
    return c, (np.c_[f, np.random.default_rng(1).normal(size=80)], (f > 0).astype(int))


def _root_cause_search():
    # the base's search as the class inherits it, on the one-column table its constructor is given
    X = _table()
    return _module("deps.drell.utils.kpi_root_cause").RootCauseKPI(["a"]), (X, _target(X))


def _anomaly_search():
    import pandas as pd
    det = _module("deps.drell.anomaly_detection.general_detector_wrapper").GeneralizedAnomalyModel(
        base_learner=_forest(), predict_function="decision_function", score_sign=-1)
    p = _module(PIPELINES + "anomaly_search_pipeline").AnomalyPipeline()
    p.set_stages([[("forest", det)]])
    return p, (pd.DataFrame(_table(60)),)


def _inherited_search(make, run_async):
    """A search preset's inherited execute or execute_async."""
    def call(n):
        pipeline, args = make()
        return _run_search(pipeline, args, n, run_async)
    return call


def _deepad(n):
    import pandas as pd
    drv = _module("deps.drell.time_series.anomaly_run_driver")
    frame = _frames()
    frame["Time"] = pd.to_datetime(frame["Time"])
    rec = drv.run_timeseries_deepad(frame.iloc[:120].copy(), frame.iloc[120:].copy(), ["sensor_1"], ["sensor_1"],
                                    "Time", lookback_win=4, num_estimators=1, total_execution_time=0.02,
                                    dag_type=drv.TSPDAGType.STATS, n_jobs=n)
    return sorted(rec), len(rec["predictions"])


def _job(drv):
    """A prediction-based job of a short search (a fraction of a minute)."""
    return dict(feature_columns=["sensor_1"], target_columns=["sensor_1"], time_column="Time", lookback_win=4,
                algorithm_type=drv.AnomalyAlgorithmType.PREDAD, dag_type=drv.TSPDAGType.STATS,
                total_execution_time=0.02)


def _job_wrapper(n):
    drv = _module("deps.drell.time_series.anomaly_run_driver")
    out = drv.anomaly_run_driver_wrapper(_frames(), n_jobs=n, **_job(drv))
    return sorted(out), out.get("error")


def _job_file(n):
    import tempfile
    drv = _module("deps.drell.time_series.anomaly_run_driver")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "data.csv")
        _frames().to_csv(path, index=False)
        out = drv.anomaly_run_driver(path, n_jobs=n, **_job(drv))
    return sorted(out), out.get("error")


def _tsp_models(n):
    cat = _module("deps.drell.time_series.utils.prediction_detector_catalog")
    best, every = cat.generate_tsp_models(_series(60), [0], [0], 3, dag_type=cat.TSPDAGType.STATS,
                                          total_execution_time=0.02, n_jobs=n)
    return len(best) <= 5, all(len(e) == 2 for e in every)


def _series_tool(name, *args, **kwargs):
    return lambda n: getattr(_module("deps.drell.utils.series_analysis_tools"), name)(*args, n_jobs=n, **kwargs)


def _lookback_series():
    return np.sin(np.arange(200.0) / 4).reshape(-1, 1) + np.random.default_rng(0).normal(0, 0.1, (200, 1))


EPISODES = "deps.drell.feature_engineering.timeseries.episode_features"
WINDOWS = "deps.drell.preprocessing.window_tensor_transforms"
FE = "drell.estimators.time_series.models.flatten_ensemble_estimators"
GRAPH = "deps.drell.utils.regressor_stage_graph"
SERIES = "deps.drell.utils.series_analysis_tools"
SEARCH = "deps.drell.pipeline.execution_types."
RUNS = "deps.drell.time_series.anomaly_run_driver"
PIPELINES = "deps.drell.pipeline."


def _entry(target, call, name=None, takes_none=True, unchecked=False):
    """An entry point given as "module:Name" or "module:Class.method" (modules below the package)."""
    return Entry(name or target.split(":")[1], target, call, takes_none, unchecked)


ENTRIES = [
    _entry("deps.drell.preprocessing.column_window_transformer:ExtendedColumnTransformer", _column_transformer),
    *[_entry(f"{WINDOWS}:{cls}", _window_transform(cls, **extra)) for cls, extra in [
        ("SummaryStatistics", {}), ("AdvancedSummaryStatistics", {}), ("HigherOrderStatistics", {}),
        ("FFTFeatures", {}), ("WaveletFeatures", {}), ("TimeSeriesFeatureUnion", {}),
        ("customTimeSeriesFeatures", dict(func_list=["mean_change"], pd_func_list=["mean"])),
        ("RandomTimeSeriesFeatures", dict(random_state=0))]],
    *[_entry(f"{EPISODES}:{cls}", _episode_extractor(cls, **extra)) for cls, extra in [
        ("CWTFeatureExtractor", {}), ("EntropyFeatureExtractor", {}), ("ExpensiveFeatureExtractor", {}),
        ("FFTFeatureExtractor", {}), ("QuantileFeatureExtractor", {}), ("StatisticalFeatureExtractor", {}),
        ("TSFreshFeatureExtractor", dict(settings="minimal"))]],
    _entry(f"{EPISODES}:extract_features", lambda n: _module(EPISODES).extract_features(
        _episode_table(), "id", "time", "value", None, {"mean": None, "maximum": None}, n)),
    _entry("deps.drell.anomaly_detection.algorithms.local_outlier_extension:ExtendedLocalOutlierFactor",
           _local_outlier_factor),
    _entry("deps.drell.anomaly_detection.algorithms.deep_isolation_detector:DeepIsolationForest",
           _deep_isolation_forest),
    _entry("deps.drell.anomaly_detection.algorithms.covariance_detector:CovarianceAnomaly",
           _covariance(lambda: "covariance")),
    _entry("deps.drell.anomaly_detection.algorithms.covariance_detector:CovarianceAnomaly",
           _covariance(_empirical_covariance), name="CovarianceAnomaly-estimator"),
    _entry("deps.drell.anomaly_detection.sliding_detector_wrapper:SlidingWindowAnomalyModel", _sliding_window,
           takes_none=False),
    _entry("sklearn.windowed_wrapped_regressors:ZentraWindowedWrappedRegressor", _wrapped_regressor),
    _entry("drell.estimators.time_series.models.MultiTrendToResidualForecaster:MultiTrendToResidualForecaster",
           _multi_trend, takes_none=False),
    *[_entry(f"{FE}:{cls}", _ensembler(cls), takes_none=False) for cls in (
        "FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler")],
    _entry("deps.drell.time_series.models.difference_ensembler_model:DifferenceFlattenAutoEnsembler",
           _difference_ensembler, name="DifferenceFlattenAutoEnsembler-stages", unchecked=True),
    _entry("fenna.windowed_regressor_op:ZentraWindowedWrappedRegressor",
           _operator("windowed_regressor_op", "ZentraWindowedWrappedRegressor", regressor=_linear),
           name="operator-ZentraWindowedWrappedRegressor"),
    _entry("fenna.multi_trend_forecaster:MultiTrendToResidualForecaster",
           _operator("multi_trend_forecaster", "MultiTrendToResidualForecaster", fit_y=False,
                     feature_columns=[0, 1], target_columns=[0, 1], lookback_win=4, prediction_win=2),
           name="operator-MultiTrendToResidualForecaster", takes_none=False),
    _entry("fenna.flatten_ensembler_op:FlattenAutoEnsembler",
           _operator("flatten_ensembler_op", "FlattenAutoEnsembler", shape_only=True, feature_columns=[0, 1],
                     target_columns=[0], lookback_win=4, pred_win=2, **FAST),
           name="operator-FlattenAutoEnsembler", takes_none=False),
    *[_entry(f"deps.drell.anomaly_detection.repeated_validation_scores:{f}", _validate(f))
      for f in ("cross_validate_anomaly", "cross_validate_score_anomaly")],
    _entry("anomaly_detection.model_selection.repeated_validation_scores:synthetic_repeated_validation",
           _synthetic_validation),
    *[_entry(f"deps.drell.imputation.pipe_tools:{f}", _impute(f))
      for f in ("cross_validate_impute", "cross_val_score_impute")],
    # the count of a job of two outputs, which no more than two processors can run at once
    _entry(f"{SERIES}:get_optimized_n_jobs", lambda n: _module(SERIES).get_optimized_n_jobs(n, 2),
           takes_none=False),
    _entry("drell.estimators.utils.time_series:get_optimized_n_jobs",
           lambda n: _module("drell.estimators.utils.time_series").get_optimized_n_jobs(n, 2),
           name="get_optimized_n_jobs-estimators", takes_none=False),
    _entry(f"{SERIES}:order_lookback", lambda n: _module(SERIES).order_lookback(_lookback_series(), 0, [2, 4, 8], n),
           takes_none=False),
    _entry(f"{SERIES}:recommend_lookback", _series_tool("recommend_lookback", _lookback_series(), 0, max_lookback=20),
           takes_none=False),
    _entry(f"{SERIES}:recommend_lookback_MTS",
           _series_tool("recommend_lookback_MTS", np.column_stack([_lookback_series()] * 2), [0, 1], max_lookback=20),
           takes_none=False),
    _entry("drell.estimators.utils.time_series:prepare_regressor", lambda n: _wrapper_jobs(
        _module("drell.estimators.utils.time_series").prepare_regressor("multioutput_flat", 1, 1, "AutoEnsemble",
                                                                        n_jobs=n)[1].get_params()["stages"]),
           unchecked=True),
    *[_entry(f"{GRAPH}:{f}", _stage_builder(GRAPH, f), unchecked=True) for f in (
        "get_multi_output_flat_dag", "get_multi_output_tiny_dag", "get_xgboost_multi_dag", "get_lgbm_multi_dag")],
    _entry("drell.joint_optimizers.utils.regressor_stage_graph:get_optimised_multi_output_flat_dag",
           _stage_builder("drell.joint_optimizers.utils.regressor_stage_graph", "get_optimised_multi_output_flat_dag"),
           unchecked=True),
    _entry("deps.drell.time_series.utils.prediction_detector_catalog:generate_tsp_models", _tsp_models),
    *[_entry(f"{SEARCH}{module}:{f}", _search(module, f, **extra)) for module, f, extra in [
        ("drell_single_node_search", "drell_single_node_search", {}),
        ("bayesian_model_selection", "bayesian_search", dict(random_state=0)),
        ("evolutionary_model_selection", "evolutionary_search", dict(random_state=0)),
        ("hyperband_model_selection", "hyperband_search", dict(random_state=0)),
        ("rbfopt_model_selection", "rbfopt_search", dict(random_state=0))]],
    *[_entry(f"{SEARCH}{module}:{f}", _async_search(module, f, **extra)) for module, f, extra in [
        ("drell_single_node_search", "drell_single_node_search_async", {}),
        ("bayesian_model_selection", "bayesian_search_async", dict(random_state=0)),
        ("evolutionary_model_selection", "evolutionary_search_async", dict(random_state=0)),
        ("hyperband_model_selection", "hyperband_search_async", dict(random_state=0)),
        ("rbfopt_model_selection", "rbfopt_search_async", dict(random_state=0))]],
    _entry("deps.drell.pipeline.search_pipeline_core:DRELLPipeline.execute", _pipeline),
    _entry("deps.drell.pipeline.search_pipeline_core:DRELLPipeline.execute_async", _pipeline_async),
    _entry("deps.drell.pipeline.anomaly_search_pipeline:AnomalyPipeline.execute", _anomaly_pipeline),
    # the search presets' execute and execute_async, inherited from the search core
    *[_entry(f"{target}.{method}", _inherited_search(make, method == "execute_async"), name=f"{target.split(':')[1]}.{method}")
      for target, make, methods in [
          (f"{PIPELINES}anomaly_search_pipeline:AnomalyPipeline", _anomaly_search, ["execute_async"]),
          (f"{PIPELINES}series_prediction_pipeline:TimeSeriesPredictionPipeline",
           lambda: _forecasting_search("TimeSeriesPredictionPipeline"), ["execute", "execute_async"]),
          (f"{PIPELINES}series_detection_pipeline:TimeSeriesAnomaly", lambda: _forecasting_search("TimeSeriesAnomaly"),
           ["execute", "execute_async"]),
          (f"{PIPELINES}series_classification_pipeline:TimeSeriesClassificationPipeline", _classification_search,
           ["execute", "execute_async"]),
          ("deps.drell.utils.kpi_root_cause:RootCauseKPI", _root_cause_search, ["execute", "execute_async"])]
      for method in methods],
    _entry(f"{RUNS}:run_timeseries_deepad", _deepad),
    _entry(f"{RUNS}:anomaly_run_driver_wrapper", _job_wrapper),
    _entry(f"{RUNS}:anomaly_run_driver", _job_file),
]
BY_NAME = {e.name: e for e in ENTRIES}
assert len(BY_NAME) == len(ENTRIES)


def refusal(entry, value):
    """The worker-count rule's text refusing `value` at `entry`: a class's (or an operator's) names its
    parameter, a function's or a method's its argument."""
    module, qualname = entry.target.split(":")
    obj = getattr(_module(module), qualname.split(".")[0])
    form = PARAM if "." not in qualname and (isinstance(obj, type) or hasattr(obj, "hyperparam_schema")) else ARG
    return form.format(qualname, WORKER_COUNT if entry.takes_none else INT_WORKER_COUNT, value)


def package_entry_points():
    """"module:Name" of every public class, method and function of the built package that takes
    `n_jobs` (a class: in its constructor), and of every operator whose hyperparameters include it."""
    import inspect

    from package_fuzz import _named, _signature, module_names, public_callables
    from module_members import members
    names, failed = module_names()
    assert not failed, failed
    found = set()
    for module_name in names:
        module = sys.modules[module_name]
        short = module_name[len(PKG):]
        for name, obj in public_callables(module):
            if isinstance(obj, type):
                if any(p.name == "n_jobs" for p in _named(_signature(obj.__init__), skip_self=True)):
                    found.add(f"{short}:{name}")
                # its own methods and those it inherits (a search preset's execute is its base's)
                for method in dir(obj):
                    f = getattr(obj, method, None)
                    if not method.startswith("_") and callable(f) and not isinstance(f, type) and "n_jobs" in getattr(
                            _signature(f), "parameters", {}):
                        found.add(f"{short}:{name}.{method}")
            elif "n_jobs" in getattr(_signature(obj), "parameters", {}):
                found.add(f"{short}:{name}")
        for name, obj in members(module).items():
            schema = getattr(obj, "hyperparam_schema", None)
            if not name.startswith("_") and callable(schema) and not inspect.isclass(obj):
                if "n_jobs" in schema()["allOf"][0]["properties"]:
                    found.add(f"{short}:{name}")
    return found


# ------------------------------------------------------------------ the child's side

def _plain(value, depth=0):
    """`value` as JSON-ready data, for comparing two runs: numbers rounded, estimators as their
    class and parameters, tables as their values."""
    if depth > 12:
        return "..."
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (int, np.integer)):
        return ["int", int(value)]
    if isinstance(value, (float, np.floating)):
        v = float(value)
        return "nan" if math.isnan(v) else round(v, 6)
    if isinstance(value, np.ndarray):
        if value.dtype == object:
            return [_plain(v, depth + 1) for v in value.tolist()]
        return _plain(value.tolist(), depth + 1)
    if hasattr(value, "to_numpy") and hasattr(value, "columns"):
        return [list(map(str, value.columns)), _plain(value.to_numpy(), depth + 1)]
    if hasattr(value, "to_numpy"):
        return _plain(value.to_numpy(), depth + 1)
    if isinstance(value, dict):
        return {str(k): _plain(v, depth + 1) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v, depth + 1) for v in value]
    if hasattr(value, "get_params"):
        return [type(value).__name__, _plain(value.get_params(deep=False), depth + 1)]
    return type(value).__name__


class _TimedOut(BaseException):
    pass


def _on_alarm(signum, frame):
    raise _TimedOut("".join(traceback.format_stack(frame)[-12:]))  # where the call was


def _record_pools(asked):
    """Every joblib Parallel made from here on notes the worker count it was given, and gets no more
    than the permitted processors."""
    import joblib
    original = joblib.Parallel.__init__
    processors = len(os.sched_getaffinity(0))

    def init(self, n_jobs=None, *args, **kwargs):
        asked.append([type(n_jobs).__name__, n_jobs if isinstance(n_jobs, (int, type(None))) else repr(n_jobs)])
        if isinstance(n_jobs, int) and n_jobs > processors:
            n_jobs = processors
        original(self, n_jobs, *args, **kwargs)
    joblib.Parallel.__init__ = init


def run(name, counts, seconds):
    """What the entry gives for each count (a list of {"count", "returned" | "raised", "asked", "seconds"})."""
    entry = BY_NAME[name]
    asked = []
    _record_pools(asked)
    signal.signal(signal.SIGALRM, _on_alarm)
    results = []
    for count in counts:
        asked.clear()
        start = time.monotonic()
        signal.alarm(seconds)
        try:
            out = {"returned": _plain(entry.call(count))}
        except _TimedOut as e:
            out = {"timed_out": seconds, "where": str(e)}
        except Reported as e:
            out = {"raised": [e.kind, str(e), e.kind == "ValueError"]}
        except Exception as e:  # noqa: BLE001 - the outcome is what the test compares
            out = {"raised": [type(e).__name__, str(e), isinstance(e, ValueError)]}
        finally:
            signal.alarm(0)
        out.update(count=repr(count), asked=list(asked), seconds=round(time.monotonic() - start, 1))
        results.append(out)
        if "timed_out" in out:
            break  # what it left running may hold up the next call
    return results


if __name__ == "__main__":
    name, counts, seconds = sys.argv[1], eval(sys.argv[2]), int(sys.argv[3])  # noqa: S307 - the test's own literals
    os.sched_setaffinity(0, {int(c) for c in sys.argv[4].split(",")})
    print("RESULT " + json.dumps(run(name, counts, seconds)), flush=True)
    sys.stdout.flush()
    os._exit(0)  # what a faulty entry left running ends with the child
