"""Stage lists of candidate regressors."""
import os
import subprocess
import sys

import pytest
from sklearn.multioutput import MultiOutputRegressor, RegressorChain
from xgboost import XGBRegressor

import zentra_ts_libs.drell.joint_optimizers.utils.regressor_stage_graph as g
from zentra_ts_libs.deps.drell.utils.pass_through import NoOp

BUILDERS = [
    ("get_tiny_dag", ()), ("get_flat_dag", ()), ("get_multi_output_flat_dag", (2,)), ("get_multi_output_tiny_dag", (2,)),
    ("get_optimised_multi_output_flat_dag", (2,)), ("get_regression_chain_flat_dag", ()),
    ("get_regression_chain_tiny_dag", ()), ("get_MIMO_flat_dag", ()), ("get_MIMO_complete_flat_dag", ()),
    ("get_xgb_dag", ()), ("get_xgboost_multi_dag", (2,)),
]


@pytest.mark.parametrize("builder, args", BUILDERS)
def test_builders_return_new_stage_lists(builder, args):
    a, b = getattr(g, builder)(*args), getattr(g, builder)(*args)
    assert isinstance(a, list) and a and all(isinstance(stage, list) and stage for stage in a)
    for stage_a, stage_b in zip(a, b):
        names = [n for n, _ in stage_a]
        assert len(set(names)) == len(names) and names == [n for n, _ in stage_b]
        assert all(ea is not eb for (_, ea), (_, eb) in zip(stage_a, stage_b))
    if len(a) == 2:
        assert a[0][0][0] == "skipscaling" and isinstance(a[0][0][1], NoOp)


@pytest.mark.parametrize("builder", ["get_multi_output_flat_dag", "get_multi_output_tiny_dag", "get_xgboost_multi_dag"])
def test_worker_count_goes_to_the_multi_output_wrappers(builder):
    default, four = getattr(g, builder)(), getattr(g, builder)(n_jobs=4)
    wrapped = [(d, f) for (_, d), (_, f) in zip(default[-1], four[-1]) if isinstance(d, MultiOutputRegressor)]
    four_capped = min(4, len(os.sched_getaffinity(0)))  # capped at the permitted processors
    assert wrapped and all(d.n_jobs == -1 and f.n_jobs == four_capped for d, f in wrapped)
    assert all(name.startswith("mo") for name, _ in four[-1])


def test_gradient_boosting_and_chain_lists():
    [[(name, xgb)]] = g.get_xgb_dag()
    assert name == "xgbregressor" and isinstance(xgb, XGBRegressor) and xgb.random_state == 42
    assert all(isinstance(e, RegressorChain) for _, e in g.get_regression_chain_flat_dag()[1])


def test_module_lists_and_lightgbm_guard():
    assert g.tiny_reg_dag is g.tiny_reg_dag and g.xgb_dag[0][0][0] == "xgbregressor"
    for name in ("regression_chain_flat_dag", "regression_chain_tiny_dag", "mimo_flat_dag", "complete_mino_flat_dag"):
        assert isinstance(getattr(g, name), list)
    assert g.lgbm_dag is None and g.lgbm_multi_dag is None
    for builder in (g.get_lgbm_dag, g.get_lgbm_multi_dag):
        with pytest.raises(ImportError, match="LightGBM"):
            builder()
    with pytest.raises(TypeError):
        g.get_flat_dag(1)


def test_module_lists_are_the_catalogue_lists():
    code = (
        "import sys\n"
        "import zentra_ts_libs.drell.estimators.utils.time_series as ts\n"
        "import zentra_ts_libs.drell.joint_optimizers.utils.regressor_stage_graph as g\n"
        "import zentra_ts_libs.deps.drell.utils.regressor_stage_graph as c\n"
        "assert {'xgb_dag', 'tiny_reg_dag', 'lgbm_dag'} <= set(dir(g)) and 'xgb_dag' in dir(ts)\n"
        "assert ts.xgb_dag is g.xgb_dag is c.xgb_dag and g.tiny_reg_dag is c.tiny_reg_dag\n"
        "try:\n"
        "    g.no_such_list\n"
        "except AttributeError as e:\n"
        "    assert 'no_such_list' in str(e)\n"
        "else:\n"
        "    raise AssertionError('no AttributeError')\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
