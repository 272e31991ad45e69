import copy
import importlib
import logging
import pickle

import pytest

from zentra_ts_libs.deps.drell.pipeline.search_param_grid import DRELLParamGrid

PKG = "zentra_ts_libs.deps.drell.pipeline.hyper_params."
WRONG = ('Wrong gridtype provided. Available types are "classification_fine_grid","regression_fine_grid", '
         '"anomaly_detection_fine_grid" and "empty".')
PRESETS = {"classification_fine_grid": "classification_fine_grid", "regression_fine_grid": "regression_fine_grid",
           "anomaly_detection_fine_grid": "anomaly_detection_fine_grid",
           "survival_analysis_fine_grid": "survival_analysis_fine_grid",
           "imbalanced_classification_fine_grid": "imbalanced_fine_grid",
           "imputation_iid_grid": "imputation_iid_grid",
           "series_imputation_methods_grid": "series_imputation_methods_grid",
           "series_prediction_pipeline_fine_grid": "series_prediction_pipeline_fine_grid"}


@pytest.mark.parametrize("args", [(), ("empty",)])
def test_empty_grid(args):
    g = DRELLParamGrid(*args)
    assert g.get_param_grid() == {}
    assert str(g) == repr(g) == "DRELLParamGrid(Parameters={})"
    assert list(vars(g)) == ["default_param_grid"]


@pytest.mark.parametrize("gridtype", ["Empty", "no_such_grid", None])
def test_unknown_gridtype_logs_and_gives_empty(gridtype, caplog):
    with caplog.at_level(logging.ERROR):
        g = DRELLParamGrid(gridtype)
    assert g.get_param_grid() == {}
    assert [r.getMessage() for r in caplog.records] == [WRONG]


@pytest.mark.parametrize("gridtype,module", sorted(PRESETS.items()))
def test_presets_are_deep_copies(gridtype, module):
    preset = importlib.import_module(PKG + module).PARAM_GRID
    before = copy.deepcopy(preset)
    a, b = DRELLParamGrid(gridtype), DRELLParamGrid(gridtype=gridtype)
    assert a.get_param_grid() == preset and a.get_param_grid() is not preset
    for values in a.get_param_grid().values():
        values.append("changed")
    assert b.get_param_grid() == before == preset


def test_get_set_and_replace():
    g = DRELLParamGrid()
    held = g.get_param_grid()
    assert g.get_param("ridge__alpha") == {} and "ridge__alpha" not in held
    g.set_param("ridge__alpha", [1.0])
    assert held == {"ridge__alpha": [1.0]}
    g.set_param("ridge__alpha", [2.0])
    assert g.get_param("ridge__alpha") == [2.0]
    source = {"lasso__alpha": [0.1]}
    g.set_param_grid(source)
    assert g.get_param_grid() == source and g.get_param_grid() is not source
    assert g.get_param_grid()["lasso__alpha"] is source["lasso__alpha"]
    assert held == {"ridge__alpha": [2.0]}
    with pytest.raises(TypeError):
        g.set_param_grid(5)
    assert g.get_param_grid() == {}
    copied = pickle.loads(pickle.dumps(g))
    assert copied.get_param_grid() == {}


def _regression_names():
    dags = importlib.import_module("zentra_ts_libs.drell.joint_optimizers.utils.regressor_stage_graph")
    names = set()
    for getter in [g for g in dir(dags) if g.startswith("get_") and g.endswith("_dag")]:
        try:
            stages = getattr(dags, getter)()
        except ImportError:  # stage lists of libraries not installed here
            continue
        for stage in stages:
            names.update(c[0] for c in stage if isinstance(c, tuple))
    return names


def test_regression_preset_names_regression_candidates():
    names = _regression_names()
    keys = importlib.import_module(PKG + "regression_fine_grid").PARAM_GRID
    assert keys and {k.split("__")[0] for k in keys} <= names


def test_series_imputation_preset_names_catalogue_imputers():
    catalogue = pytest.importorskip("zentra_ts_libs.transforms.imputers")
    steps = {name + "_imputer" for name in catalogue.IMPUTER_DISPLAY_NAMES}
    keys = importlib.import_module(PKG + "series_imputation_methods_grid").PARAM_GRID
    assert keys and {k.split("__")[0] for k in keys} <= steps


@pytest.mark.parametrize("preset,builder", [("classification_fine_grid", "get_ac_dag"),
                                            ("imbalanced_fine_grid", "get_aic_dag")])
def test_classification_presets_name_catalogue_candidates(preset, builder):
    dags = importlib.import_module("zentra_ts_libs.deps.drell.utils.classifier_stage_graph")
    candidates = {name: est for stage in getattr(dags, builder)() for name, est in stage}
    keys = importlib.import_module(PKG + preset).PARAM_GRID
    assert keys and {k.split("__")[0] for k in keys} <= set(candidates)
    for key in keys:
        name, param = key.split("__", 1)
        assert param in candidates[name].get_params(), key
