"""The difference-flatten ensemble forecaster: parameters, list choice, steps and level forecasts."""
import os

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.metrics._scorer import neg_mean_absolute_error_scorer
from sklearn.multioutput import MultiOutputRegressor

from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import DifferenceFlatten
from zentra_ts_libs.deps.drell.regression.ensemble_regression import EnsembleRegressor
from zentra_ts_libs.deps.drell.time_series.models.difference_ensembler_model import DifferenceFlattenAutoEnsembler
from zentra_ts_libs.deps.drell.time_series.pipeline import Forecaster
from zentra_ts_libs.drell.estimators.regression import ensemble_regression

PARAMS = ["feature_columns", "target_columns", "time_column", "id_column", "lookback_win", "pred_win",
          "store_lookback_history", "scoring", "total_execution_time", "execution_time_per_pipeline",
          "execution_platform", "n_leaders_for_ensemble", "n_estimators_for_pred_interval",
          "max_samples_for_pred_interval", "ensemble_type", "init_time_optimization", "cv", "n_jobs"]
ENSEMBLE_DEFAULTS = {"total_execution_time": 2, "execution_time_per_pipeline": 1, "execution_platform": "single_node",
                     "n_leaders_for_ensemble": 1, "n_estimators_for_pred_interval": 30,
                     "max_samples_for_pred_interval": 1.0, "ensemble_type": "voting"}


def test_eighteen_positional_or_keyword_parameters_and_the_steps():
    values = list(range(100, 118))
    values[1], values[5] = [0], 1
    model = DifferenceFlattenAutoEnsembler(*values)
    assert isinstance(model, Forecaster) and list(model.get_params(deep=False)) == sorted(PARAMS)
    assert [model.get_params(deep=False)[p] for p in PARAMS] == values
    [(n1, flatten), (n2, ensemble)] = model.steps
    assert (n1, n2) == ("flatten", "AutoEnsemble") and isinstance(flatten, DifferenceFlatten)
    assert isinstance(ensemble, EnsembleRegressor) and EnsembleRegressor is ensemble_regression.EnsembleRegressor
    assert flatten.get_params() == DifferenceFlatten().get_params()
    assert model.pred_interval_regressor is None
    deep = model.get_params(deep=True)
    assert deep["flatten"] is flatten and "AutoEnsemble__total_execution_time" in deep


def test_defaults_reach_the_ensemble():
    model = DifferenceFlattenAutoEnsembler(target_columns=[0], pred_win=1)
    params = model.steps[1][1].get_params(deep=False)
    assert {k: params[k] for k in ENSEMBLE_DEFAULTS} == ENSEMBLE_DEFAULTS
    assert model.scoring is neg_mean_absolute_error_scorer and model.cv is None and model.init_time_optimization
    assert model.steps[1][1] is not DifferenceFlattenAutoEnsembler(target_columns=[0], pred_win=1).steps[1][1]


@pytest.mark.parametrize("targets, pred_win, n_jobs, multi", [
    ([0], 1, -1, False), ([], 1, -1, False), ([0], 0, -1, False), ([0], 2, -1, True), ([0], 2, 3, True),
    ([0, 1], 2, 3, True), ([0, 1], None, 3, True),  # the column count is tested before the horizon
    # several target columns take the multi-output list whatever the horizon
    ([0, 1], 1, 3, True), ([0, 1, 2], 0, 3, True), ([0, 1], -3, 3, True), ([0, 1], 1.0, 3, True),
    ([0, 1], np.int64(1), 3, True), ([0, 1], True, 3, True),
    # the worker count reaches the wrappers unchecked: a fraction as given (scikit-learn's error at fit)
    ([0, 1], 2, 2.5, True), ([0, 1], 1, False, True), ([0], 2, None, True),
])
def test_stage_list_choice(targets, pred_win, n_jobs, multi):
    stages = DifferenceFlattenAutoEnsembler(target_columns=targets, pred_win=pred_win, n_jobs=n_jobs).steps[1][1].stages
    models = [e for _, e in stages[1]]
    if multi:
        assert [n for n, _ in stages[1]] == ["molinearregression", "mosgdregressor", "moxgbregressor"]
        if type(n_jobs) is int and n_jobs > len(os.sched_getaffinity(0)):  # capped at the permitted processors
            assert all(e.n_jobs == len(os.sched_getaffinity(0)) for e in models)
        else:
            assert all(isinstance(e, MultiOutputRegressor) and e.n_jobs is n_jobs for e in models)
    else:
        assert [n for n, _ in stages[1]][0] == "linearregression" and len(models) == 5


@pytest.mark.parametrize("kwargs", [{}, {"target_columns": [0]}, {"pred_win": 1}])
def test_construction_without_the_choice_inputs_is_a_type_error(kwargs):
    with pytest.raises(TypeError):
        DifferenceFlattenAutoEnsembler(**kwargs)


def test_fit_without_a_lookback_window_fails():
    with pytest.raises(Exception, match="Set the lookback window to integer value"):
        DifferenceFlattenAutoEnsembler(target_columns=[0], pred_win=1, feature_columns=[0]).fit(np.ones((30, 1)))


def test_set_params_changes_the_attribute_and_a_clone_rebuilds():
    model = DifferenceFlattenAutoEnsembler(target_columns=[0], pred_win=1)
    model.set_params(pred_win=3)
    assert model.pred_win == 3 and len(model.steps[1][1].stages[1]) == 5
    assert len(clone(model).steps[1][1].stages[1]) == 3
    model.set_params(AutoEnsemble__total_execution_time=0.5)
    assert model.steps[1][1].total_execution_time == 0.5


@pytest.mark.filterwarnings("ignore")
def test_forecasts_a_trending_series_in_levels():
    t = np.arange(140.0)
    X = (500 + 3 * t + 2 * np.sin(t / 2)).reshape(-1, 1)
    model = DifferenceFlattenAutoEnsembler(feature_columns=[0], target_columns=[0], lookback_win=6, pred_win=1,
                                           total_execution_time=0.2, execution_time_per_pipeline=0.1,
                                           n_estimators_for_pred_interval=1)
    model.fit(X[:120])
    pred = np.asarray(model.predict(X[110:120]), dtype=float).ravel()
    # levels, not differences: next value of a series near 860, rising 3 a step
    assert abs(pred[0] - X[120, 0]) < 10


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("pred_win", [1, 2])
def test_forecasts_two_targets_with_bagged_members(pred_win):
    t = np.arange(140.0)
    X = np.column_stack([500 + 3 * t + 2 * np.sin(t / 2), 100 - t + np.cos(t / 3)])
    model = DifferenceFlattenAutoEnsembler(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=6,
                                           pred_win=pred_win, total_execution_time=0.2,
                                           execution_time_per_pipeline=0.1, n_leaders_for_ensemble=2,
                                           n_estimators_for_pred_interval=3, n_jobs=1)
    # the multi-output list at either horizon; at 1 its wrappers are fitted on targets of one column
    assert all(isinstance(e, MultiOutputRegressor) for _, e in model.steps[1][1].stages[1])
    model.fit(X[:120])
    pred = np.asarray(model.predict(X[114:120]), dtype=float)
    assert pred.shape == (pred_win, 2)
    assert np.abs(pred[0] - X[120]).max() < 10  # levels of both series
