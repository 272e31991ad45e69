"""The ensemble regressor of the windowed forecasters."""

import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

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


def test_single_mode_trains_the_best_pipeline_of_its_search(windows):
    X, y = windows
    _, reg = prepare_regressor("tiny", 0.5, 0.2, "AutoEnsemble", n_leaders_for_ensemble=1, n_estimators_for_pred_interval=1)
    search = reg.automatic_regression
    assert reg.fit(X, y) is reg
    best = search.best_estimator_so_far
    # the tiny list: 2 x 3 x 2 x 7 x 4 paths, as many tried as the budget allows
    assert isinstance(best, Pipeline) and 1 <= search.number_of_combinations <= 336 and len(best.steps) == 5
    assert [n for n, _ in best.steps] == [n for n, _ in search.get_leaders(1)[0].steps]
    assert search.best_path_info == search._get_sklearn_str_repr(best)
    assert np.allclose(reg.predict(X), best.predict(X))  # trained on the whole of X
    assert search.voting_ensemble_estimator is None and search.stacked_ensemble_estimator is None
    with pytest.raises(Exception) as err:
        reg.predict_proba(X)
    assert str(err.value) == Messages.get_message(message_id="VERERIVEZIRU0052E")
    # a best estimator given to the search object is trained as it is, without a search
    given = LinearRegression()
    reg.set_params(automatic_regression__best_estimator_so_far=given)
    reg.fit(X[:30], y[:30])
    assert search.best_estimator_so_far is given and np.allclose(reg.predict(X), given.predict(X))
    assert np.allclose(given.coef_, LinearRegression().fit(X[:30], y[:30]).coef_)
    # the search object alone still needs a best estimator to fit
    with pytest.raises(Exception, match=Messages.get_message(message_id="VERERIVEZIRU0016E")):
        AutoRegression().fit(X, y)


class FailsOnAllRows(BaseEstimator, RegressorMixin):
    """Fits on the cross-validation folds but not on `rows` training rows."""

    def __init__(self, rows=60):
        self.rows = rows

    def fit(self, X, y):
        if len(X) >= self.rows:
            raise ValueError("too many rows")
        self.mean_ = np.mean(y, axis=0)
        return self

    def predict(self, X):
        return np.tile(self.mean_, (len(X), 1))


@pytest.mark.parametrize(
    "stages, error",
    [([[("fails", FailsOnAllRows())]], "too many rows"),  # the search works, the final fit fails
     ([[("never", FailsOnAllRows(rows=0))]], "none of the 1 candidate")],  # no path can be scored
)
def test_failed_single_mode_fit_leaves_no_best_estimator(windows, stages, error):
    X, y = windows
    reg = EnsembleRegressor(stages=stages, cv=2, n_leaders_for_ensemble=1, n_estimators_for_pred_interval=1.0)
    with pytest.raises((ValueError, RuntimeError), match=error):
        reg.fit(X, y)
    assert reg.automatic_regression.best_estimator_so_far is None  # the next fit searches again


def test_single_mode_through_a_flatten_auto_ensembler():
    from zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators import FlattenAutoEnsembler

    t = np.arange(160.0)
    series = np.column_stack([10 + 3 * np.sin(2 * np.pi * t / 12), 5 + np.cos(2 * np.pi * t / 8)])
    series += 0.05 * np.random.default_rng(2).normal(size=series.shape)
    f = FlattenAutoEnsembler([0, 1], [0, 1], 12, 2, store_lookback_history=True, dag_granularity="tiny",
                             total_execution_time=0.05, execution_time_per_pipeline=0.02, n_leaders_for_ensemble=1,
                             n_estimators_for_pred_interval=1).fit(series[:-2])
    reg = f.steps[-1][1]
    assert isinstance(reg, EnsembleRegressor) and isinstance(reg.automatic_regression.best_estimator_so_far, Pipeline)
    forecast = f.predict()
    assert forecast.shape == (2, 2) and np.abs(forecast - series[-2:]).mean() < 0.5
    with pytest.raises(Exception, match="interval"):
        f.predict_proba(series[-12:])
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(f)).predict(), forecast)


@pytest.mark.parametrize(
    "search, params",
    [
        (object(), dict(total_execution_time=1)),
        (None, dict(cv=3)),
        (None, dict(automatic_regression__cv=3)),
        ("given", dict(automatic_regression=object(), param_grid={})),
        ("given", dict(automatic_regression=42, automatic_regression__cv=3)),
    ],
)
def test_search_settings_need_a_search_object_that_takes_parameters(search, params):
    reg = EnsembleRegressor() if search == "given" else EnsembleRegressor(automatic_regression=search)
    before = reg.get_params(deep=False)
    with pytest.raises(TypeError, match="automatic_regression must be an estimator with set_params"):
        reg.set_params(**params)
    after = reg.get_params(deep=False)
    assert all(after[k] is v for k, v in before.items())  # nothing was set
    # without search settings any object may stand as the search object
    assert reg.set_params(automatic_regression=None, n_leaders_for_ensemble=2).automatic_regression is None


def test_single_output_intervals_are_rows_by_two(windows):
    X, y = windows
    reg = EnsembleRegressor(stages=[[("lr", LinearRegression())]], cv=2, n_leaders_for_ensemble=1, n_estimators_for_pred_interval=5,
                            prediction_percentile=80)
    bounds = reg.fit(X, y[:, 0]).predict_proba(X)
    assert bounds.shape == (len(X), 2)
