"""Preparation of the regression step of the windowed forecasters."""
import subprocess
import sys

import pytest
from sklearn.base import BaseEstimator
from sklearn.linear_model import LinearRegression

import zentra_ts_libs.drell.joint_optimizers.utils.regressor_stage_graph as graph
from zentra_ts_libs.deps.drell.utils import series_analysis_tools as sat
from zentra_ts_libs.drell.estimators.regression.ensemble_regression import EnsembleRegressor
from zentra_ts_libs.drell.estimators.utils import time_series as ts
from zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression import AutoRegression
from zentra_ts_libs.utils.messages.messages import Messages

SHARED = {
    "tiny": "tiny_reg_dag", "regression_chain_flat": "regression_chain_flat_dag",
    "regression_chain_tiny": "regression_chain_tiny_dag", "MIMO_flat": "mimo_flat_dag",
    "MINO_complete_flat": "complete_mino_flat_dag", "xgboost": "xgb_dag", "lgbm": "lgbm_dag",
}
GETTERS = {
    "multioutput_tiny": "get_multi_output_tiny_dag", "multioutput_flat": "get_multi_output_flat_dag",
    "optimised_multioutput_flat": "get_optimised_multi_output_flat_dag", "multi_xgboost": "get_xgboost_multi_dag",
    "multi_lgbm": "get_lgbm_multi_dag",
}


@pytest.mark.parametrize("granularity, name", SHARED.items())
def test_module_lists_are_passed_without_copying(granularity, name):
    _, a = ts.prepare_regressor(granularity, 1, 1, "AutoEnsemble")
    _, b = ts.prepare_regressor(granularity, 1, 1, "AutoRegressor")
    assert a.stages is getattr(graph, name) and b.stages is a.stages and getattr(ts, name) is a.stages
    assert a.automatic_regression.stages is a.stages


@pytest.mark.parametrize("granularity, getter", GETTERS.items())
@pytest.mark.parametrize("n_jobs, passed", [(0, 1), (-1, -1), (3, 3)])
def test_getters_receive_the_worker_count(monkeypatch, granularity, getter, n_jobs, passed):
    calls = []
    monkeypatch.setattr(graph, getter, lambda *args: calls.append(args) or [[("lr", LinearRegression())]])
    _, reg = ts.prepare_regressor(granularity, 1, 1, "AutoEnsemble", n_jobs=n_jobs)
    assert calls == [(passed,)] and reg.stages[0][0][0] == "lr"


def test_flat_getter_takes_no_argument_and_builds_a_new_list(monkeypatch):
    _, a = ts.prepare_regressor("flat", 1, 1, "AutoEnsemble", n_jobs=7)
    _, b = ts.prepare_regressor("flat", 1, 1, "AutoEnsemble")
    assert a.stages is not b.stages and [n for n, _ in a.stages[1]] == [n for n, _ in b.stages[1]]
    calls = []
    monkeypatch.setattr(graph, "get_flat_dag", lambda *args: calls.append(args) or [[("lr", LinearRegression())]])
    ts.prepare_regressor("flat", 1, 1, "AutoEnsemble", n_jobs=7)
    assert calls == [()]


def test_default_keeps_the_regressors_own_stages():
    _, reg = ts.prepare_regressor("default", 1, 1, "AutoEnsemble")
    assert reg.stages is None


def test_options_reach_the_regressors():
    step, auto = ts.prepare_regressor("tiny", 5, 2, "AutoRegressor", "spark", 3, 7, 0.5, "stacked", 2)
    assert step == "AutoRegressor" and type(auto) is AutoRegression
    assert (auto.total_execution_time, auto.execution_time_per_pipeline, auto.execution_platform) == (5, 2, "spark")
    assert auto.cv == 5 and auto.level == "Early"
    r_type = "AutoEnsemble"
    step, ens = ts.prepare_regressor(dag_granularity="default", total_execution_time=5, execution_time_per_pipeline=2, r_type=r_type)
    assert step is r_type and type(ens) is EnsembleRegressor
    got = {k: getattr(ens, k) for k in ("execution_platform", "n_leaders_for_ensemble", "n_estimators_for_pred_interval",
                                        "max_samples_for_pred_interval", "ensemble_type", "prediction_percentile")}
    assert got == {"execution_platform": "spark_node_random_search", "n_leaders_for_ensemble": 1,
                   "n_estimators_for_pred_interval": 5, "max_samples_for_pred_interval": 1.0, "ensemble_type": "voting",
                   "prediction_percentile": 95}


@pytest.mark.parametrize(
    "granularity, r_type, message_id",
    [
        ("tiny", "AutoEnsembles", "VERERIVEZIRU0036E"),
        ("nonsense", "autoensemble", "VERERIVEZIRU0036E"),  # the kind is checked first
        ("Tiny", "AutoEnsemble", "VERERIVEZIRU0037E"),
        (None, "AutoRegressor", "VERERIVEZIRU0037E"),
    ],
)
def test_unknown_kind_or_granularity(granularity, r_type, message_id):
    with pytest.raises(Exception) as err:
        ts.prepare_regressor(granularity, 1, 1, r_type)
    args = (r_type,) if message_id.endswith("36E") else ()
    assert type(err.value) is Exception and str(err.value) == Messages.get_message(*args, message_id=message_id)


def test_lightgbm_lists_follow_the_import_guard():
    _, reg = ts.prepare_regressor("lgbm", 1, 1, "AutoEnsemble")
    assert reg.stages is None
    with pytest.raises(ImportError, match="LightGBM"):
        ts.prepare_regressor("multi_lgbm", 1, 1, "AutoEnsemble")


def test_argument_errors():
    with pytest.raises(TypeError):
        ts.prepare_regressor("tiny", 1, 1)
    with pytest.raises(TypeError):
        ts.prepare_regressor("tiny", 1, 1, "AutoEnsemble", "p", 1, 1, 1.0, "voting", -1, "extra")


def test_type_checks_without_keras():
    assert "tensorflow" not in sys.modules or hasattr(ts, "KerasRegressor")
    assert ts.MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING == [] and ts.MODEL_TYPES_SUPPORTED_AS_ESTIMATOR == [BaseEstimator]
    assert ts.check_model_type_is_dl(LinearRegression()) is False
    assert ts.check_object_is_estimator(model=LinearRegression()) is True
    assert ts.check_object_is_estimator(object()) is False


def test_type_checks_recognise_the_keras_wrapper_when_it_exists():
    code = (
        "import sys, types\n"
        "for name in ('tensorflow', 'tensorflow.keras', 'tensorflow.keras.wrappers', 'tensorflow.keras.wrappers.scikit_learn'):\n"
        "    sys.modules[name] = types.ModuleType(name)\n"
        "KerasRegressor = type('KerasRegressor', (), {})\n"
        "sys.modules['tensorflow.keras.wrappers.scikit_learn'].KerasRegressor = KerasRegressor\n"
        "from zentra_ts_libs.drell.estimators.utils import time_series as ts\n"
        "from sklearn.base import BaseEstimator\n"
        "assert ts.MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING == [KerasRegressor]\n"
        "assert ts.MODEL_TYPES_SUPPORTED_AS_ESTIMATOR == [KerasRegressor, BaseEstimator]\n"
        "assert ts.check_model_type_is_dl(KerasRegressor()) and ts.check_object_is_estimator(KerasRegressor())\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("args", [(), (-1, 4), (0, 3), (2, 8), (100, 2)])
def test_worker_count_matches_the_series_utilities(args):
    assert ts.get_optimized_n_jobs(*args) == sat.get_optimized_n_jobs(*args)


@pytest.mark.parametrize("args, name", [(("2",), "n_jobs"), ((1, None), "no_outputs"), ((1.5, 2), "n_jobs")])
def test_worker_count_arguments_are_integers(args, name):
    with pytest.raises(TypeError, match=f"get_optimized_n_jobs\\(\\): argument '{name}' must be int"):
        ts.get_optimized_n_jobs(*args)


@pytest.mark.parametrize("value", [12, "auto", [], [3, [0, 4], 2], [[0, 1, 2], [5]]])
def test_max_lookback_matches_the_series_utilities(value):
    assert ts.get_max_lookback(value) == sat.get_max_lookback(value)
