"""Forecasting stage-list catalogue: tables, seeds, flags, module lists, and every benchmarked path as a Forecaster."""
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.multioutput import MultiOutputRegressor

import zentra_ts_libs.deps.drell.utils.forecaster_stage_graph as f
from zentra_ts_libs.deps.drell.time_series.pipeline import Forecaster
from zentra_ts_libs.deps.drell.utils.pass_through import NoOp

ALL_FUNCTIONS = ["SkipTransformer", "Log", "Reciprocal", "Anscombe", "Sqrt", "Fisher", "MeanDivision",
                 "MeanSubtraction", "MeanDivisionLog", "MeanSubtractionLog"]
FEATURES = ["Flatten", "WaveletFeatures", "FFTFeatures", "SummaryStatistics", "AdvancedSummaryStatistics",
            "HigherOrderStatistics"]
FLATTENERS = ["Flatten", "NormalizedFlatten", "DifferenceFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten"]
EXTENDED_MODELS = ["LinearRegression", "DecisionTreeRegressor", "MLPRegressor", "LinearSVR", "HuberRegressor",
                   "RandomForestRegressor", "GradientBoostingRegressor"]
BENCH_FUNCTIONS = ["SkipTransformer", "Log", "Reciprocal", "Sqrt", "MeanDivision", "MeanSubtraction", "MeanDivisionLog"]
BENCH_MODELS = ["LinearRegression", "LinearSVR", "HuberRegressor", "RandomForestRegressor"]
DL_FUNCTIONS = ["Log", "Reciprocal", "Sqrt", "Fisher", "MeanDivision", "MeanDivisionLog", "MeanSubtractionLog",
                "MinMaxScaler"]
CLASS_OF = {"SkipTransformer": "NoOp", "MinMaxScaler": "TSMinMaxScaler", "xgboost": "XGBRegressor"}

# (module variable, builder, arguments, stage names); flags as on this machine: xgboost only
TABLES = [
    ("ML_FORECAST_DAG", "get_ML_forcaster_dag", {}, [ALL_FUNCTIONS[1:], FEATURES, EXTENDED_MODELS[:2]]),
    ("DL_FORECAST_DAG", "get_DL_forcaster_dag", {}, [DL_FUNCTIONS, FEATURES, ["MinMaxXYScaler"], []]),
    ("TS_DL_FORECAST_DAG", "get_timeseries_DL_forcaster_dag", {},
     [["MinMaxScaler", "NoOp"], ["TimeTensorTransformer"], []]),
    ("STATS_FORECAST_DAG", "get_stats_forcaster_dag", {},
     [["ARIMAModel", "SARIMAModel", "TrendToResidualForecaster"]]),
    ("STATS_FORECAST_DAG_Multi_Output_DAG", "get_stats_forcaster_dag", {"multi_output": True},
     [["MeanModel", "MultiTrendToResidualForecaster", "ZeroModel"]]),
    ("Extended_ML_Forecast_DAG", "get_extended_ML_forcaster_dag", {},
     [ALL_FUNCTIONS, FLATTENERS, EXTENDED_MODELS + ["xgboost"]]),
    ("FAST_ML_Forecast_DAG", "get_fast_ML_forecaster_dag", {},
     [FLATTENERS, [m for m in EXTENDED_MODELS if m != "RandomForestRegressor"]]),
    ("BENCHMARK_ML_Forecaster_DAG", "get_benchmarked_ML_forcaster_dag", {}, [BENCH_FUNCTIONS, FLATTENERS, BENCH_MODELS]),
    ("BENCHMARK_ML_Forecaster_Multi_Output_DAG", "get_benchmarked_ML_forcaster_dag", {"multi_output": True},
     [BENCH_FUNCTIONS, FLATTENERS, BENCH_MODELS]),
    ("DEBUG_DAG", "get_debugging_dag", {}, [["ZeroModel"]]),
]


def objects(stages):
    out = []
    for stage in stages:
        for _, est in stage:
            out += [est, est.estimator] if isinstance(est, MultiOutputRegressor) else [est]
    return out


def test_flags_on_this_machine():
    assert (f.xgboost_installed, f.lgbm_installed, f.tf_installed) == (True, False, False)
    assert f.RANDOM_STATE == 42 and f.LOGGER.name == "zentra_ts_libs.deps.drell.utils.forecaster_stage_graph"


@pytest.mark.parametrize("variable, builder, kwargs, names", TABLES, ids=[t[0] for t in TABLES])
def test_tables_module_lists_and_ownership(variable, builder, kwargs, names):
    shared, fresh = getattr(f, variable), getattr(f, builder)(**kwargs)
    assert shared is getattr(f, variable)
    for stages in (shared, fresh):
        assert [[n for n, _ in s] for s in stages] == names
        for stage in stages:
            for name, est in stage:
                inner = est.estimator if isinstance(est, MultiOutputRegressor) else est
                assert type(inner).__name__ == CLASS_OF.get(name, name)
                assert isinstance(est, MultiOutputRegressor) == (variable == "BENCHMARK_ML_Forecaster_Multi_Output_DAG"
                                                                 and stage is stages[-1])
    assert not {id(o) for o in objects(shared)} & {id(o) for o in objects(fresh)}
    for a, b in zip(objects(shared), objects(fresh)):
        assert repr(a.get_params()) == repr(b.get_params())


@pytest.mark.parametrize("builder, kwargs, name, seed", [
    ("get_benchmarked_ML_forcaster_dag", {}, "LinearSVR", 0),
    ("get_benchmarked_ML_forcaster_dag", {}, "RandomForestRegressor", 0),
    ("get_benchmarked_ML_forcaster_dag", {"multi_output": 1}, "RandomForestRegressor", 0),
    ("get_extended_ML_forcaster_dag", {}, "LinearSVR", 42),
    ("get_extended_ML_forcaster_dag", {}, "RandomForestRegressor", 42),
    ("get_extended_ML_forcaster_dag", {}, "MLPRegressor", 42),
    ("get_extended_ML_forcaster_dag", {}, "xgboost", None),
    ("get_fast_ML_forecaster_dag", {}, "LinearSVR", 42),
    ("get_ML_forcaster_dag", {}, "DecisionTreeRegressor", 42),
    ("get_extended_ML_forcaster_dag", {}, "HuberRegressor", "unseeded"),
])
def test_seeds(builder, kwargs, name, seed):
    est = dict(getattr(f, builder)(**kwargs)[-1])[name]
    est = est.estimator if isinstance(est, MultiOutputRegressor) else est
    if seed == "unseeded":
        assert "random_state" not in est.get_params()
    else:
        assert est.get_params()["random_state"] == seed


def test_random_state_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(f, "RANDOM_STATE", 7)
    assert dict(f.get_fast_ML_forecaster_dag()[1])["MLPRegressor"].random_state == 7


def test_window_transformers_keep_their_defaults():
    for _, est in f.get_extended_ML_forcaster_dag()[1]:
        p = est.get_params()
        assert (p["lookback_win"], p["pred_win"], p["feature_columns"], p["target_columns"]) == (1, 1, [0], [0])


@pytest.mark.parametrize("value, multi", [(True, True), (1, True), ("yes", True), (None, False), (0, False),
                                          (False, False), ([], False)])
def test_multi_output_is_truth_tested(value, multi):
    by_position = f.get_stats_forcaster_dag(value)
    assert (by_position[0][0][0] == "MeanModel") == multi
    models = f.get_benchmarked_ML_forcaster_dag(multi_output=value)[2]
    assert all(isinstance(e, MultiOutputRegressor) == multi for _, e in models)


@pytest.mark.parametrize("call", [
    lambda: f.get_stats_forcaster_dag(True, 1), lambda: f.get_debugging_dag(1),
    lambda: f.get_debugging_dag(multi_output=True), lambda: f.get_DL_forcaster_dag(1),
    lambda: f.get_timeseries_DL_forcaster_dag(multi_output=True), lambda: f.get_ML_forcaster_dag(n_jobs=1),
    lambda: f.get_benchmarked_ML_forcaster_dag(multi=True), lambda: f.get_fast_ML_forecaster_dag(0),
])
def test_misuse_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.fixture(scope="module")
def positive_series():
    t = np.arange(60.0)
    return np.column_stack([20 + 0.3 * t + 2 * np.sin(t / 2), 5 + 0.1 * t + np.cos(t / 3)])


def paths(stages):
    if not stages:
        yield []
        return
    for pair in stages[0]:
        for rest in paths(stages[1:]):
            yield [pair] + rest


@pytest.mark.parametrize("variable, targets, horizon", [("BENCHMARK_ML_Forecaster_DAG", [0], 1),
                                                        ("BENCHMARK_ML_Forecaster_Multi_Output_DAG", [0, 1], 2)])
def test_every_benchmarked_path_fits_and_forecasts(variable, targets, horizon, positive_series):
    X = positive_series
    for path in paths(getattr(f, variable)):
        steps = [(name, clone(est)) for name, est in path]
        model = Forecaster(steps, feature_columns=targets, target_columns=targets, lookback_win=4, pred_win=horizon)
        pred = np.asarray(model.fit(X).predict(X[-8:]), dtype=float)
        label = [n for n, _ in path]
        assert pred.shape == (horizon, len(targets)) and np.isfinite(pred).all(), label
        assert np.all(np.abs(pred - X[-1, targets]) < 10 * X[:, targets].std(axis=0)), label
    assert not hasattr(getattr(f, variable)[2][0][1], "coef_")  # the module list itself stays unfitted


@pytest.mark.parametrize("variable, targets", [("STATS_FORECAST_DAG", [0]), ("STATS_FORECAST_DAG_Multi_Output_DAG", [0, 1]),
                                               ("DEBUG_DAG", [0])])
def test_statistical_candidates_forecast_as_state_space_steps(variable, targets, positive_series):
    for name, est in getattr(f, variable)[0]:
        model = Forecaster([(name, clone(est))], feature_columns=targets, target_columns=targets, lookback_win=4,
                           pred_win=3)
        pred = np.asarray(model.fit(positive_series).predict(None), dtype=float)
        assert pred.size == 3 * len(targets) and np.isfinite(pred).all(), name


LOAD = "import zentra_ts_libs.deps.drell.utils.forecaster_stage_graph as f\n"
LINE = "ImportError in forecaster_stage_graph : {} is not installed "
LIGHTGBM_DOUBLE = (
    "import types\nfrom sklearn.linear_model import Ridge\nlgb = types.ModuleType('lightgbm')\n"
    "class LGBMRegressor(Ridge):\n    def __init__(self, alpha=1.0, random_state=None):\n"
    "        super().__init__(alpha=alpha, random_state=random_state)\n"
    "lgb.LGBMRegressor = LGBMRegressor\nsys.modules['lightgbm'] = lgb\n")
BROKEN_XGBOOST = (
    "import types\nbroken = types.ModuleType('xgboost')\n"
    "def fail(name):\n    raise RuntimeError('broken installation')\n"
    "broken.__getattr__ = fail\nsys.modules['xgboost'] = broken\n")


@pytest.mark.parametrize("prelude, lines, flags, models", [
    ("sys.modules['xgboost'] = None\n", ["xgboost", "lightgbm", "tensorflow"], (False, False, False), 7),
    (LIGHTGBM_DOUBLE, ["tensorflow"], (True, True, False), 9),
    (LIGHTGBM_DOUBLE + "sys.modules['xgboost'] = None\n", ["xgboost", "tensorflow"], (False, True, False), 8),
    (BROKEN_XGBOOST, ["xgboost", "lightgbm", "tensorflow"], (False, False, False), 7),
])
def test_load_time_lines_and_flags(prelude, lines, flags, models):
    code = ("import sys, logging\nrecords = []\n"
            "class H(logging.Handler):\n    def emit(self, r):\n        records.append((r.levelname, r.getMessage()))\n"
            "logging.getLogger('zentra_ts_libs.deps.drell.utils.forecaster_stage_graph').addHandler(H())\n"
            + prelude + LOAD +
            "print(repr(records))\nprint(f.xgboost_installed, f.lgbm_installed, f.tf_installed)\n"
            "names = [n for n, _ in f.Extended_ML_Forecast_DAG[2]]\nprint(len(names), names[-1])\n"
            "print([n for n, _ in f.get_stats_forcaster_dag()[0]] == ['ARIMAModel', 'SARIMAModel', "
            "'TrendToResidualForecaster'], [len(s) for s in f.DL_FORECAST_DAG])\n"
            "if f.lgbm_installed:\n    print(dict(f.get_extended_ML_forcaster_dag()[2])['lightGBM'].random_state)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = run.stdout.splitlines()
    assert eval(out[0]) == [("ERROR", LINE.format(name)) for name in lines]
    assert out[1] == " ".join(map(str, flags))
    last = "lightGBM" if flags[1] else ("xgboost" if flags[0] else "GradientBoostingRegressor")
    assert out[2] == f"{models} {last}"
    assert out[3] == "True [8, 6, 1, 0]"
    if flags[1]:
        assert out[4] == "42"


def test_a_keyboard_interrupt_during_an_optional_import_is_not_swallowed():
    # the extension loader reports a failed load as ImportError; the interrupt is its cause
    code = ("import sys, types\nm = types.ModuleType('xgboost')\n"
            "def stop(name):\n    raise KeyboardInterrupt\nm.__getattr__ = stop\nsys.modules['xgboost'] = m\n"
            "try:\n" + "    " + LOAD + "except BaseException as e:\n"
            "    print(type(e.__cause__ or e).__name__)\nelse:\n    print('loaded')\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.stdout.strip() == "KeyboardInterrupt", run.stderr


def test_no_operation_candidates():
    assert isinstance(dict(f.get_extended_ML_forcaster_dag()[0])["SkipTransformer"], NoOp)
    assert isinstance(dict(f.get_timeseries_DL_forcaster_dag()[0])["NoOp"], NoOp)
    a, b = f.get_timeseries_DL_forcaster_dag()[0][0][1], f.get_DL_forcaster_dag()[0][-1][1]
    assert type(a).__name__ == type(b).__name__ == "TSMinMaxScaler" and a is not b


@pytest.mark.parametrize("variable, stage", [("DL_FORECAST_DAG", 3), ("TS_DL_FORECAST_DAG", 2)])
def test_a_search_refuses_the_empty_network_stage(variable, stage):
    from zentra_ts_libs.deps.drell.pipeline.graph import DRELLGraph
    with pytest.raises(ValueError, match=f"stage {stage} of the stage list has no candidates"):
        DRELLGraph().add_stages(getattr(f, variable))
