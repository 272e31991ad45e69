"""Regression stage-list catalogue: the tables of every builder, ownership, signatures, load."""
import os
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.multioutput import MultiOutputRegressor, RegressorChain
from xgboost import XGBRegressor

import zentra_ts_libs.deps.drell.utils.regressor_stage_graph as g
import zentra_ts_libs.drell.joint_optimizers.utils.regressor_stage_graph as old
from zentra_ts_libs.deps.drell.time_series.models.difference_ensembler_model import DifferenceFlattenAutoEnsembler
from zentra_ts_libs.drell.estimators.utils import time_series
from zentra_ts_libs.deps.drell.feature_engineering.model_feature_generator import ModelbasedFeatureGenerator
from zentra_ts_libs.deps.drell.utils.pass_through import NoOp

FLAT_SCALING = [("skipscaling", "NoOp"), ("minmaxscaler", "MinMaxScaler")]
TINY_LEADING = [
    [("skiptransformation", "NoOp"), ("polynomialfeatures", "PolynomialFeatures")],
    [("skipscaling", "NoOp"), ("standardscaler", "StandardScaler"), ("minmaxscaler", "MinMaxScaler")],
    [("skipfeaturepreprocessing", "NoOp"), ("pca", "PCA")],
    [("SkipModelFeatureGeneration", "NoOp"), ("lassolarsfeature", "ModelbasedFeatureGenerator"),
     ("kneighborsregressorfeature", "ModelbasedFeatureGenerator"),
     ("decisiontreeregressorfeature", "ModelbasedFeatureGenerator"),
     ("gradientboostingregressorfeature", "ModelbasedFeatureGenerator"),
     ("baggingregressorfeature", "ModelbasedFeatureGenerator"),
     ("randomforestregressorfeature", "ModelbasedFeatureGenerator")],
]
MIMO = [("linearregression", "LinearRegression"), ("kneighborsregressor", "KNeighborsRegressor"),
        ("extratreesregressor", "ExtraTreesRegressor")]
MIMO_TAIL = ["Ridge", "Lasso", "ElasticNet", "LassoLars", "OrthogonalMatchingPursuit", "DecisionTreeRegressor",
             "MLPRegressor", "BaggingRegressor", "RandomForestRegressor", "PLSRegression",
             "GaussianProcessRegressor", "KernelRidge", "RANSACRegressor"]
TINY_FINAL = ["LinearRegression", "GradientBoostingRegressor", "ExtraTreesRegressor", "XGBRegressor"]
MO_TINY_NAMES = ["molinearregression", "mogradientboostingregressor", "moextratreesregressor", "moxgbregressor"]

# builder -> (module list, stages of (name, class name); wrapped candidates by their wrapper)
TABLES = {
    "get_flat_dag": ("flat_reg_dag", [FLAT_SCALING, [
        ("linearregression", "LinearRegression"), ("gradientboostingregressor", "GradientBoostingRegressor"),
        ("kneighborsregressor", "KNeighborsRegressor"), ("sgdregressor", "SGDRegressor"),
        ("xgbregressor", "XGBRegressor")]]),
    "get_multi_output_flat_dag": ("multi_output_flat_dag", [FLAT_SCALING, [
        ("molinearregression", "MultiOutputRegressor"), ("mosgdregressor", "MultiOutputRegressor"),
        ("moxgbregressor", "MultiOutputRegressor")]]),
    "get_regression_chain_flat_dag": ("regression_chain_flat_dag", [FLAT_SCALING, [
        ("rclinearregression", "RegressorChain"), ("rcgradientboostingregressor", "RegressorChain"),
        ("rcxgbregressor", "RegressorChain")]]),
    "get_MIMO_flat_dag": ("mimo_flat_dag", [FLAT_SCALING, MIMO]),
    "get_MIMO_complete_flat_dag": ("complete_mino_flat_dag", [
        FLAT_SCALING, MIMO + [(c.lower(), c) for c in MIMO_TAIL]]),
    "get_tiny_dag": ("tiny_reg_dag", TINY_LEADING + [[(c.lower(), c) for c in TINY_FINAL]]),
    "get_multi_output_tiny_dag": ("multi_output_tiny_dag",
                                  TINY_LEADING + [[(n, "MultiOutputRegressor") for n in MO_TINY_NAMES]]),
    "get_regression_chain_tiny_dag": ("regression_chain_tiny_dag",
                                      TINY_LEADING + [[(n, "RegressorChain") for n in MO_TINY_NAMES]]),
    "get_xgb_dag": ("xgb_dag", [[("xgbregressor", "XGBRegressor")]]),
    "get_xgboost_multi_dag": ("xgboost_multi_dag", [[("moxgbregressor", "MultiOutputRegressor")]]),
}
N_JOBS_BUILDERS = ["get_multi_output_flat_dag", "get_multi_output_tiny_dag", "get_xgboost_multi_dag",
                   "get_lgbm_multi_dag"]


def shape(stages):
    return [[(name, type(est).__name__) for name, est in stage] for stage in stages]


def inner(est):
    if isinstance(est, RegressorChain):
        return est.base_estimator
    return est.estimator if isinstance(est, (MultiOutputRegressor, ModelbasedFeatureGenerator)) else est


def estimators(stages):
    return [est for stage in stages for _, est in stage]


@pytest.mark.parametrize("builder", sorted(TABLES))
def test_builder_tables_and_module_lists(builder):
    variable, table = TABLES[builder]
    fresh, again = getattr(g, builder)(), getattr(g, builder)()
    assert shape(fresh) == table == shape(getattr(g, variable))
    # new lists and new estimators on every call, none shared with the module list
    ids = [{id(e) for e in estimators(s)} | {id(inner(e)) for e in estimators(s)}
           for s in (fresh, again, getattr(g, variable))]
    assert not (ids[0] & ids[1]) and not (ids[0] & ids[2])
    assert getattr(g, variable) is getattr(g, variable)
    for a, b in zip(estimators(fresh), estimators(getattr(g, variable))):
        assert repr(a.get_params()) == repr(b.get_params())
    # every stage of the tiny and flat lists opens with NoOp but the last
    for stage in fresh[:-1]:
        assert isinstance(stage[0][1], NoOp)


# (builder, candidate) -> (inner parameters that must hold, parameters that must keep the default)
SETTINGS = [
    ("get_flat_dag", "gradientboostingregressor", {"random_state": 42}),
    ("get_flat_dag", "sgdregressor", {"random_state": 42, "tol": 0.001, "max_iter": 1000}),
    ("get_flat_dag", "xgbregressor", {"random_state": 42, "objective": "reg:squarederror", "n_jobs": None}),
    ("get_flat_dag", "kneighborsregressor", {}),
    ("get_multi_output_flat_dag", "molinearregression", {"n_jobs": 1}),
    ("get_multi_output_flat_dag", "moxgbregressor", {"random_state": 42, "objective": "reg:squarederror",
                                                     "n_jobs": 1}),
    ("get_regression_chain_flat_dag", "rcxgbregressor", {"random_state": 42, "objective": "reg:squarederror"}),
    ("get_MIMO_complete_flat_dag", "elasticnet", {"random_state": None}),
    ("get_MIMO_complete_flat_dag", "lassolars", {"random_state": 42}),
    ("get_MIMO_complete_flat_dag", "ransacregressor", {"random_state": 42}),
    ("get_tiny_dag", "pca", {"random_state": 42}),
    ("get_tiny_dag", "kneighborsregressorfeature", {}),
    ("get_tiny_dag", "lassolarsfeature", {"random_state": 42}),
    ("get_tiny_dag", "xgbregressor", {"random_state": 42, "objective": "reg:squarederror"}),
    ("get_regression_chain_tiny_dag", "moxgbregressor", {"random_state": 42}),
    ("get_xgb_dag", "xgbregressor", {"random_state": 42, "n_jobs": None}),
]


@pytest.mark.parametrize("builder, name, expected", SETTINGS)
def test_candidate_arguments(builder, name, expected):
    est = dict(c for stage in getattr(g, builder)() for c in stage)[name]
    params = inner(est).get_params(deep=False)
    for key, value in expected.items():
        assert params[key] == value, key
    # the rcxgbregressor carries no objective at all (XGBoost's own default)
    if name == "rcxgbregressor":
        assert params["objective"] == XGBRegressor().get_params()["objective"]


def test_seed_counts_of_the_tiny_lists():
    for builder in ("get_tiny_dag", "get_multi_output_tiny_dag", "get_regression_chain_tiny_dag"):
        seeded = [n for stage in getattr(g, builder)() for n, e in stage
                  if inner(e).get_params(deep=False).get("random_state") == 42]
        assert len(seeded) == 9, builder


@pytest.mark.parametrize("builder", N_JOBS_BUILDERS[:3])
@pytest.mark.parametrize("args, kwargs, expected", [((), {}, -1), ((4,), {}, 4), ((), {"n_jobs": 4}, 4)])
def test_worker_count_reaches_the_wrappers_only(builder, args, kwargs, expected):
    stages = getattr(g, builder)(*args, **kwargs)
    wrappers = [e for e in estimators(stages) if isinstance(e, MultiOutputRegressor)]
    if expected > 0:  # a count above the permitted processors is capped at them
        expected = min(expected, len(os.sched_getaffinity(0)))
    assert wrappers and all(w.n_jobs == expected for w in wrappers)
    others = [e for e in estimators(stages) if not isinstance(e, MultiOutputRegressor)]
    assert all(e.get_params(deep=False).get("n_jobs", None) in (None, 1) for e in others)
    assert all(inner(w).get_params().get("random_state") in (42, None) for w in wrappers)


def _wrapper_jobs(stages):
    return [w.n_jobs for w in estimators(stages) if isinstance(w, MultiOutputRegressor)]


# the builders of lists with multi-output wrappers, and the two callers that hand them a count unchanged
# (prepare_regressor reads 0, False included, as 1): each gives the wrappers' counts for `n_jobs` = n
WRAPPER_COUNT_CALLS = {
    **{b: (lambda b: lambda n: _wrapper_jobs(getattr(g, b)(n)))(b) for b in N_JOBS_BUILDERS[:3]},
    "get_optimised_multi_output_flat_dag": lambda n: _wrapper_jobs(old.get_optimised_multi_output_flat_dag(n)),
    "prepare_regressor": lambda n: _wrapper_jobs(time_series.prepare_regressor(
        "multioutput_flat", 1, 1, "AutoEnsemble", n_jobs=n)[1].get_params()["stages"]),
    "DifferenceFlattenAutoEnsembler": lambda n: _wrapper_jobs(DifferenceFlattenAutoEnsembler(
        target_columns=[0, 1], pred_win=2, n_jobs=n).steps[1][1].stages),
}
# on two permitted processors: a whole count above them is 2, every other value is stored as given
AS_GIVEN = [2.5, 2.0, 1.0, True, np.True_, 1, np.int64(2), -1, -(2 ** 64), None, float("inf"), float("nan"), "two",
            -2.5]
CAPPED = [3, 10 ** 10, 2 ** 64, np.int64(10 ** 10), 4.0, 1e300, np.float64(3.0)]


@pytest.fixture
def two_processors():
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(before)[:2])
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two permitted processors")
@pytest.mark.parametrize("caller", WRAPPER_COUNT_CALLS)
def test_the_wrappers_hold_the_count_unchecked_but_no_more_workers_than_processors(two_processors, caller):
    call = WRAPPER_COUNT_CALLS[caller]
    for n in AS_GIVEN:
        got = call(n)
        assert got and all(j is n for j in got), (n, got)
    for n in CAPPED:
        got = call(n)
        assert got and all(type(j) is int and j == 2 for j in got), (n, got)
    zero = 1 if caller == "prepare_regressor" else 0
    for n in (0, False, np.False_):
        got = call(n)
        assert got and all(j == zero and (caller == "prepare_regressor" or j is n) for j in got), (n, got)


@pytest.mark.parametrize("n", [2.5, float("nan"), False, 10 ** 10])
def test_the_lightgbm_wrapper_list_checks_no_count_before_its_import_error(n):
    with pytest.raises(ImportError, match="LightGBM"):
        g.get_lgbm_multi_dag(n)


@pytest.mark.filterwarnings("ignore")
def test_a_fraction_is_scikit_learns_error_when_a_wrapper_is_fitted():
    wrapper = next(w for w in estimators(g.get_multi_output_flat_dag(2.5)) if isinstance(w, MultiOutputRegressor))
    X = np.arange(20.0).reshape(10, 2)
    with pytest.raises(ValueError, match="n_jobs"):
        wrapper.fit(X, X)


@pytest.mark.parametrize("call", [
    lambda: g.get_flat_dag(1), lambda: g.get_xgb_dag(n_jobs=2), lambda: g.get_MIMO_flat_dag(n_jobs=2),
    lambda: g.get_tiny_dag(1), lambda: g.get_regression_chain_tiny_dag(n_jobs=2),
    lambda: g.get_multi_output_flat_dag(1, 2), lambda: g.get_multi_output_tiny_dag(jobs=2),
    lambda: g.get_lgbm_multi_dag(1, 2), lambda: g.get_lgbm_dag(1),
])
def test_misuse_raises_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_lightgbm_missing_here():
    assert g.lgbm_dag is None and g.lgbm_multi_dag is None
    for builder in (g.get_lgbm_dag, g.get_lgbm_multi_dag):
        with pytest.raises(ImportError, match="LightGBM"):
            builder()


def test_fitting_a_candidate_leaves_the_module_list_unfitted():
    import numpy as np
    X, y = np.arange(20.0).reshape(10, 2), np.arange(10.0)
    [scalers, _] = g.get_flat_dag()
    scalers[1][1].fit(X, y)
    assert not hasattr(g.flat_reg_dag[0][1][1], "data_min_")
    clone(g.flat_reg_dag[1][1][1]).fit(X, y)


def test_the_search_module_path_re_exports_the_same_objects():
    for name in ["tiny_reg_dag", "flat_reg_dag", "multi_output_flat_dag", "multi_output_tiny_dag",
                 "regression_chain_flat_dag", "regression_chain_tiny_dag", "mimo_flat_dag", "complete_mino_flat_dag",
                 "xgb_dag", "xgboost_multi_dag", "lgbm_multi_dag", "lgbm_dag", "get_flat_dag", "get_lgbm_dag"]:
        assert getattr(old, name) is getattr(g, name)


LIGHTGBM_DOUBLE = (
    "import sys, types\n"
    "lgb = types.ModuleType('lightgbm')\n"
    "from sklearn.linear_model import Ridge\n"
    "class LGBMRegressor(Ridge):\n"
    "    def __init__(self, alpha=1.0, random_state=None):\n"
    "        super().__init__(alpha=alpha, random_state=random_state)\n"
    "lgb.LGBMRegressor = LGBMRegressor\n"
    "sys.modules['lightgbm'] = lgb\n"
)


@pytest.mark.parametrize("prelude, check", [
    (LIGHTGBM_DOUBLE,
     "assert g.lgbm_dag[0][0][0] == 'lgbmregressor' and g.lgbm_dag[0][0][1].random_state == 42\n"
     "[[(n, w)]] = g.lgbm_multi_dag\n"
     "assert n == 'molgbmregressor' and w.n_jobs == -1 and w.estimator.random_state == 42\n"
     "import os\n"  # the count, capped at the permitted processors
     "assert g.get_lgbm_multi_dag(3)[0][0][1].n_jobs == min(3, len(os.sched_getaffinity(0)))\n"),
    ("import sys\nsys.modules['lightgbm'] = None\n",
     "assert g.lgbm_dag is None and g.lgbm_multi_dag is None and g.xgb_dag and g.xgboost_multi_dag\n"),
    ("import sys\nsys.modules['xgboost'] = None\n", None),
])
def test_load_with_and_without_the_gradient_boosting_libraries(prelude, check):
    code = prelude + "import zentra_ts_libs.deps.drell.utils.regressor_stage_graph as g\n" + (check or "")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if check is None:
        assert run.returncode != 0 and "xgboost" in run.stderr
    else:
        assert run.returncode == 0, run.stderr
