"""The ensemble regressor of the windowed forecasters."""

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from zentra_ts_libs.drell.estimators.regression.ensemble_regression import DRELLEnsemble, EnsembleRegressor
from zentra_ts_libs.drell.estimators.utils.time_series import prepare_regressor
from zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression import AutoRegression
from zentra_ts_libs.sklearn.forecast_pipeline_operator import ZentraTSPipeline
from zentra_ts_libs.utils.messages.messages import Messages
from zentra_ts_libs.utils.score import Score

PARAMS = [
    "level", "save_prefix", "execution_platform", "cv", "scoring", "stages", "execution_time_per_pipeline",
    "num_options_per_pipeline_for_random_search", "num_option_per_pipeline_for_intelligent_search",
    "total_execution_time", "param_grid", "n_estimators_for_pred_interval", "bootstrap_for_pred_interval",
    "prediction_percentile", "aggr_type_for_pred_interval", "n_leaders_for_ensemble", "max_samples_for_pred_interval",
    "ensemble_type",
]


class Search:
    """Records which operation of the search object is called, and with what."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args[2:] if name.startswith("fit_") else (), kwargs))
            return self

        return call


def test_construction_and_parameters():
    reg = EnsembleRegressor(total_execution_time=3, ignored=1)
    assert isinstance(reg, DRELLEnsemble) and not hasattr(reg, "ignored")
    search = reg.automatic_regression
    assert isinstance(search, AutoRegression)
    assert (search.level, search.total_execution_time, search.execution_round) == ("default", 3, 1)
    params = reg.get_params(deep=False)
    assert set(params) == set(PARAMS) | {"automatic_regression"}
    assert len(params) == 19 and params["automatic_regression"] is search
    given = AutoRegression()
    assert EnsembleRegressor(automatic_regression=given).automatic_regression is given


def test_clone_builds_a_new_search_object_from_the_old_one(windows):
    X, y = windows
    reg = EnsembleRegressor(cv=2, n_leaders_for_ensemble=2, n_estimators_for_pred_interval=2, stages=[[("lr", LinearRegression())]])
    reg.fit(X, y)
    copy = clone(reg)
    assert type(copy.automatic_regression) is AutoRegression and copy.automatic_regression is not reg.automatic_regression
    assert copy.automatic_regression.voting_ensemble_estimator is None
    assert {k: v for k, v in copy.get_params(deep=False).items() if k not in ("automatic_regression", "stages")} == {
        k: v for k, v in reg.get_params(deep=False).items() if k not in ("automatic_regression", "stages")
    }


def test_search_settings_set_later_reach_the_search_object():
    reg = EnsembleRegressor()
    reg.set_params(total_execution_time=0.5, ensemble_type="stacked")
    assert reg.automatic_regression.total_execution_time == 0.5 and reg.total_execution_time == 0.5
    assert clone(reg).automatic_regression.total_execution_time == 0.5
    reg.set_params(automatic_regression__cv=3)
    assert reg.automatic_regression.cv == 3


@pytest.mark.parametrize(
    "leaders, members, kind, fit_call, predict_call",
    [
        (1, 1, "voting", "fit", "predict"),
        (1, 1.0, "stacked", "fit", "predict"),
        (1, 30, "voting", "fit_voting_ensemble", "predict_voting_ensemble"),
        (5, 1, "voting", "fit_voting_ensemble", "predict_voting_ensemble"),
        (5, 30, "stack", "fit_stacked_ensemble", "predict_stacked_ensemble"),
        (5, 30, "Voting", "fit_stacked_ensemble", "predict_stacked_ensemble"),
    ],
)
def test_mode_and_kind_route_the_calls(leaders, members, kind, fit_call, predict_call):
    search = Search()
    reg = EnsembleRegressor(n_leaders_for_ensemble=leaders, n_estimators_for_pred_interval=members, ensemble_type=kind,
                            automatic_regression=search)
    X = np.ones((4, 2))
    assert reg.fit(X, np.ones(4)) is reg
    reg.predict(X)
    assert [c[0] for c in search.calls] == [fit_call, predict_call]
    if fit_call != "fit":
        name, args, kwargs = search.calls[0]
        assert args == (leaders,)
        assert kwargs == {"n_estimators": members, "aggr_type": "median", "bootstrap": True, "max_samples": 1.0}
        reg.predict_proba(X)
        assert search.calls[-1] == (predict_call + "_interval", (), {"prediction_percentile": 95})
    else:
        with pytest.raises(Exception) as err:
            reg.predict_proba(X)
        assert str(err.value) == Messages.get_message(message_id="VERERIVEZIRU0052E")


@pytest.mark.parametrize("given, rows, passed", [(200, 150, 1.0), (200, 200, 200), (0.5, 10, 0.5), (3, 10, 3)])
def test_effective_sample_size(given, rows, passed):
    search = Search()
    EnsembleRegressor(max_samples_for_pred_interval=given, automatic_regression=search).fit(np.ones((rows, 2)), np.ones(rows))
    assert search.calls[0][2]["max_samples"] == passed


@pytest.mark.parametrize(
    "settings",
    [
        dict(ensemble_type="voting", n_leaders_for_ensemble=2, n_estimators_for_pred_interval=3),
        dict(ensemble_type="stacked", n_leaders_for_ensemble=2, n_estimators_for_pred_interval=3),
    ],
)
def test_prepared_regressor_fits_and_predicts_on_windows(windows, settings, tmp_path):
    X, y = windows
    name, reg = prepare_regressor("tiny", 0.5, 0.2, "AutoEnsemble", **settings)
    assert name == "AutoEnsemble" and isinstance(reg, EnsembleRegressor)
    reg.fit(X[:50], y[:50])
    pred = reg.predict(X[50:])
    assert pred.shape == (10, 2) and np.mean(np.abs(pred - y[50:])) < 0.3
    bounds = reg.predict_proba(X[50:])
    assert bounds.shape == (2, 10, 2) and np.all(bounds[..., 0] <= bounds[..., 1])
    lower, upper = bounds.transpose()  # as the windowed forecasters read them
    assert lower.shape == (10, 2)
    path = str(tmp_path / "pipeline.gz")
    assert Score.save(ZentraTSPipeline([("AutoEnsemble", reg)]), path)
    restored = Score.load(path)
    assert np.allclose(restored.predict(X[50:]), pred)
    assert np.allclose(restored[-1].predict_proba(X[50:]), bounds)


def test_prepared_regressor_in_single_mode(windows):
    X, y = windows
    _, reg = prepare_regressor("tiny", 0.5, 0.2, "AutoEnsemble", n_leaders_for_ensemble=1, n_estimators_for_pred_interval=1)
    with pytest.raises(Exception, match=Messages.get_message(message_id="VERERIVEZIRU0016E")):
        reg.fit(X, y)
    reg.set_params(automatic_regression__best_estimator_so_far=LinearRegression())
    reg.fit(X, y)
    assert np.allclose(reg.predict(X), LinearRegression().fit(X, y).predict(X))
    with pytest.raises(Exception, match="interval"):
        reg.predict_proba(X)


def test_single_output_intervals_are_rows_by_two(windows):
    X, y = windows
    reg = EnsembleRegressor(stages=[[("lr", LinearRegression())]], cv=2, n_leaders_for_ensemble=1, n_estimators_for_pred_interval=5,
                            prediction_percentile=80)
    bounds = reg.fit(X, y[:, 0]).predict_proba(X)
    assert bounds.shape == (len(X), 2)
