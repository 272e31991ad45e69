"""Windowed ensemble forecasters: fitting, the value-scale schemes, every prediction road,
intervals, scoring, the parameter protocol and the ready-made flatten auto-ensemblers."""
import copy
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression

import zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators as fe
import zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms as w2
from zentra_ts_libs.drell.estimators.regression.ensemble_regression import EnsembleRegressor
from zentra_ts_libs.drell.joint_optimizers.cv.series_train_test_split import TimeSeriesTrainTestSplit
from zentra_ts_libs.utils.messages.messages import Messages
from zentra_ts_libs.utils.score import Score

DRELL = fe.DRELLTimeSeriesEstimator
# A small, fast search for the ensemblers.
FAST = dict(dag_granularity="tiny", total_execution_time=0.05, execution_time_per_pipeline=0.02,
            n_leaders_for_ensemble=2, n_estimators_for_pred_interval=3)


def text(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


def raises_message(message_id, *args):
    return pytest.raises(Exception, match="^" + __import__("re").escape(text(message_id, *args)) + "$")


def ramp(rows=40):
    """Two linear series (and a third, unrelated one): windows of either predict it exactly."""
    t = np.arange(rows, dtype=float)
    return np.column_stack([2 * t + 1, 100 - 3 * t, np.sin(t)])


def next_rows(X, k):
    """The k rows that continue the two linear series of `ramp`."""
    t = np.arange(len(X), len(X) + k, dtype=float)
    return np.column_stack([2 * t + 1, 100 - 3 * t])


def linear(features=(0, 1), targets=(0, 1), lookback=3, horizon=1, transformer="Flatten", **kw):
    features, targets = list(features), list(targets)
    params = dict(feature_col_index=features, target_col_index=targets, lookback_win=lookback, pred_win=horizon)
    if transformer in ("Flatten", "LocalizedFlattenX", "DifferenceFlattenX"):
        params["look_ahead_fcol_index"] = kw.get("look_ahead_fcolumns", [])
    steps = [("window", getattr(w2, transformer)(**params)), ("lr", LinearRegression())]
    return DRELL(steps, features, targets, lookback_win=lookback, pred_win=horizon, **kw)


class Recorder(BaseEstimator):
    """A step that records the keywords of its set_params calls."""

    def __init__(self, lookback_win=1):
        self.lookback_win = lookback_win

    def set_params(self, **params):
        self.__dict__.setdefault("calls", []).append(params)
        return super().set_params(**params)

    def fit_transform(self, X, y=None):
        return X, X[:, 0]

    def transform(self, X):
        return X


# ------------------------------------------------------------------ construction and steps

def test_defaults_and_stored_settings():
    steps = [("a", Recorder()), ("lr", LinearRegression())]
    f = DRELL(steps, [0], [0])
    expected = dict(lookback_win=5, pred_win=1, time_column=-1, look_ahead_fcolumns=[], multistep_prediction_win=1,
                    init_time_optimization=False, multivariate_column_encoding=False, store_lookback_history=False,
                    data_transformation_scheme=None, multistep_prediction_strategy=None, algorithm="_None", cv=None,
                    transformer_steps=None, is_automate_run=True)
    assert {k: getattr(f, k) for k in expected} == expected
    assert f.steps is steps and not hasattr(f, "estimator")
    assert f.scoring._score_func.__name__ == "mean_absolute_error" and f.scoring._sign == -1
    g = DRELL(steps, [0], [0], [2], estimator="est", other=1, data_transformation_scheme="log")
    assert g.look_ahead_fcolumns == [2] and g.estimator == "est" and not hasattr(g, "other")
    assert g.algorithm == "_log"
    g.data_transformation_scheme = "sqrt"
    assert g.algorithm == "_log"
    twice = [("a", Recorder()), ("a", Recorder(2)), ("lr", LinearRegression())]
    f = DRELL(twice, [0], [0])
    assert f.named_steps["a"] is twice[1][1]
    f.fit(ramp()[:, :1])
    assert f.transformer_steps == [twice[0][1], twice[1][1]] and f.estimator is twice[2][1]


@pytest.mark.parametrize("steps, message_id", [([("lr", LinearRegression())], "VERERIVEZIRU0043E"),
                                               ([("a", Recorder()), ("b", object())], "VERERIVEZIRU0044E")])
def test_step_list_checks(steps, message_id):
    with raises_message(message_id):
        DRELL(steps, [0], [0]).fit(ramp())
    with pytest.raises(IndexError):
        DRELL([], [0], [0]).fit(ramp())


@pytest.mark.parametrize(
    "name, value, expected",
    [("pred_win", "2", "int"), ("multistep_prediction_win", 1.5, "int"), ("store_lookback_history", "yes", "bool"),
     ("multivariate_column_encoding", None, "bool"), ("init_time_optimization", [], "bool"),
     ("multistep_prediction_strategy", 3, "str or None"), ("data_transformation_scheme", 1, "str or None")],
)
def test_a_parameter_of_the_wrong_type_fails_when_used(name, value, expected):
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], [0], **{name: value})
    assert getattr(f, name) is value  # stored as given
    message = f"The '{name}' parameter of DRELLTimeSeriesEstimator must be {expected}. Got {value!r} instead."
    with pytest.raises(TypeError, match="^" + __import__("re").escape(message) + "$"):
        f.fit(ramp())


@pytest.mark.parametrize("cls", [fe.FlattenAutoEnsembler, fe.DifferenceFlattenAutoEnsembler,
                                 fe.LocalizedFlattenAutoEnsembler])
def test_an_ensembler_needs_an_integer_horizon(cls):
    with pytest.raises(TypeError, match=f"^The 'pred_win' parameter of {cls.__name__} must be int. Got '1' instead.$"):
        cls([0], [0], 5, "1")


def test_init_time_optimization_keeps_the_held_estimator():
    held, last = LinearRegression(), LinearRegression()
    f = linear(init_time_optimization=True, estimator=held)
    f.steps[-1] = ("lr", last)
    f.fit(ramp())
    assert f.estimator is held and hasattr(held, "coef_") and not hasattr(last, "coef_")
    with pytest.raises(AttributeError, match="estimator"):
        linear(init_time_optimization=True).fit(ramp())


# ------------------------------------------------------------------ fitting

@pytest.mark.parametrize("lookback, rows, stored", [(10, 100, range(90, 100)), ([3, [1, 5]], 20, range(14, 20)),
                                                    (10, 4, range(0, 4)), (0, 20, None), ([], 20, None)])
def test_stored_look_back_history(lookback, rows, stored):
    X = ramp(rows) + 1
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], [0], lookback_win=lookback,
              store_lookback_history=True, data_transformation_scheme="log")
    f._store_lookback_history_X(X)
    if stored is None:
        assert f.lookback_data_X is None
    else:
        np.testing.assert_array_equal(f.lookback_data_X, X[list(stored)])
    off = linear()
    off.fit(ramp())
    assert not hasattr(off, "lookback_data_X")
    with raises_message("VERERIVEZIRU0045E"):
        off._store_lookback_history_X(ramp())


def test_look_ahead_means_skip_missing_values():
    X = np.arange(30, dtype=float).reshape(6, 5)
    X[4, 4] = np.nan
    X[:, 2] = np.nan
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], [0], [4, 2], lookback_win=3, pred_win=3,
              store_lookback_history=True)
    f._store_lookback_history_X(X)
    assert f.look_ahead_mean.shape == (3, 2)
    np.testing.assert_array_equal(f.look_ahead_mean[:, 0], [(19 + 29) / 2] * 3)
    assert np.isnan(f.look_ahead_mean[:, 1]).all()


def test_fit_windows_the_table_and_stores_a_tail_splitter():
    f = linear().fit(ramp(13))
    assert isinstance(f.cv, TimeSeriesTrainTestSplit) and f.cv.n_test_size == 3  # 10 windows
    assert linear().fit(ramp(12)).cv.n_test_size == 2  # 9 windows
    mine = TimeSeriesTrainTestSplit(n_test_size=1)
    assert linear().set_cross_validation(mine).fit(ramp()).cv is mine
    assert f.is_automate_run is True
    rows, targets = f._display_transformations(ramp(13))
    assert rows.shape == (10, 6) and targets.shape == (10, 2)
    with pytest.raises(NotFittedError):  # no transformer steps before fit
        linear()._display_transformations(ramp())


class ListStep(BaseEstimator):
    """Returns a list from fit_transform (not a pair) and has no transform of its own."""

    def fit_transform(self, X, y=None):
        return [X, "second"]

    def transform(self, X):
        return X


class FitOnly(BaseEstimator):
    def fit(self, X, y=None):
        self.seen_ = y
        return self

    def transform(self, X):
        return X[:, :1], X[:, 1]


def test_step_results_a_tuple_replaces_both_anything_else_only_x():
    X = np.arange(8.0).reshape(4, 2)
    f = DRELL([("list", ListStep()), ("lr", LinearRegression())], [0], [0])
    f._init_transformer_and_estimator()
    Xt, yt = f._data_fit_transform(X, "y")
    assert isinstance(Xt, list) and Xt[1] == "second" and yt == "y"
    g = DRELL([("fit", FitOnly()), ("lr", LinearRegression())], [0], [0])
    g._init_transformer_and_estimator()
    Xt, yt = g._data_fit_transform(X, "y")
    assert g.transformer_steps[0].seen_ == "y"  # fit saw y; transform ran on what fit returned
    np.testing.assert_array_equal(Xt, X[:, :1])
    np.testing.assert_array_equal(yt, [1, 3, 5, 7])


def test_target_indicator_columns():
    f = linear(features=(0, 1), targets=(0, 1), transformer="LocalizedFlatten", multivariate_column_encoding=True)
    f._init_transformer_and_estimator()
    out = f._multi_variate_col_encoder(np.zeros((5, 2)))
    np.testing.assert_array_equal(out[:, 2:], [[1, 0], [0, 1], [1, 0], [0, 1], [0, 0]])
    X = np.zeros((5, 2))
    for g in (linear(multivariate_column_encoding=True), linear(targets=(0,), transformer="LocalizedFlatten",
                                                                features=(0,))):
        g._init_transformer_and_estimator()
        assert g._multi_variate_col_encoder(X) is X
    # With the encoding on, fitting and prediction both see the indicator columns.
    f.fit(ramp())
    assert f.estimator.n_features_in_ == 3 + 2
    np.testing.assert_allclose(f.predict(ramp()), next_rows(ramp(), 1), atol=1e-6)


class FakeDeep(BaseEstimator, RegressorMixin):
    def __init__(self, input_dimension=(5,)):
        self.input_dimension = input_dimension

    def fit(self, X, y):
        self.fitted_with_ = X.shape[1]
        return self

    def predict(self, X):
        return np.zeros(len(X))


@pytest.mark.parametrize("given, expected", [((5, 3), (6, 3)), ((5,), (6,)), ((5, 3, 2), (6, 3))])
def test_deep_learning_regressors_get_the_window_width(monkeypatch, given, expected):
    monkeypatch.setattr(fe, "check_model_type_is_dl", lambda model: isinstance(model, FakeDeep))
    steps = [("w", w2.Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=3)),
             ("dl", FakeDeep(given))]
    f = DRELL(steps, [0, 1], [0], lookback_win=3).fit(ramp())
    assert f.estimator.input_dimension == expected
    steps[-1] = ("lr", LinearRegression())
    DRELL(steps, [0, 1], [0], lookback_win=3).fit(ramp())  # other regressors: unchanged


# ------------------------------------------------------------------ data transformation schemes

SCHEMES = ["log", "mean_division", "mean_substraction", "mean_division_log", "mean_substraction_log", "sqrt",
           "reciprocal", "anscombe"]


@pytest.mark.parametrize("scheme", SCHEMES)
def test_schemes_invert_on_the_target_columns(scheme):
    X = np.column_stack([np.arange(1, 9.0), np.arange(10, 18.0) * 0.5, np.full(8, -7.0)])
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], [1], data_transformation_scheme=scheme)
    out = f._input_data_transformation(X)
    assert out is not X and out.dtype == np.float64
    np.testing.assert_array_equal(out[:, 2], X[:, 2])  # neither feature nor target
    assert not np.allclose(out[:, :2], X[:, :2])
    np.testing.assert_allclose(f._output_data_transformation(out[:, 1]), X[:, 1])
    if "mean" in scheme:
        assert f.mean_clm_index == [0, 1]
        np.testing.assert_allclose(f.mean_clm, X[:, :2].mean(axis=0))


def test_scheme_edge_values():
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], [0])
    X = np.array([[0.0], [-1.0]])
    assert f._input_data_transformation(X) is X and f._output_data_transformation(X) is X
    f.data_transformation_scheme = "log"
    np.testing.assert_allclose(f._input_data_transformation(X)[:, 0], [0, -np.log(2)])
    np.testing.assert_allclose(f._output_data_transformation(np.array([-np.log(2), np.log(2)])), [-1, 1])
    f.data_transformation_scheme = "fisher"
    np.testing.assert_allclose(f._input_data_transformation(np.array([[1.0]])), np.arctanh(0.99999999))
    np.testing.assert_allclose(f._output_data_transformation(np.array([np.arctanh(0.99999999)])), 0.99999999)
    f.data_transformation_scheme = "mean_division"
    f._input_data_transformation(np.array([[-1.0], [1.0]]))
    np.testing.assert_array_equal(f.mean_clm, [1.0])  # a zero mean divides by 1
    ints = np.array([[4, 9]])
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [1], [1], data_transformation_scheme="sqrt")
    np.testing.assert_array_equal(f._input_data_transformation(ints), [[4.0, 3.0]])
    f.data_transformation_scheme = "Log"
    with raises_message("VERERIVEZIRU0042E"):
        f._input_data_transformation(ints)
    y = np.ones(3)
    assert f._output_data_transformation(y) is y


@pytest.mark.parametrize("dtype", [float, object])
@pytest.mark.parametrize("cell, resolved", [(0.0, None), (3.0, "log"), (np.nan, "log")])
def test_auto_scheme_resolves_once(cell, resolved, dtype):
    X = np.column_stack([np.arange(1, 6.0), np.arange(1, 6.0), np.full(5, 2.0)])
    X[2, 2] = cell  # column 2 is neither feature nor target
    X = X.astype(dtype)  # an object table is compared cell by cell
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], [1], data_transformation_scheme="auto")
    out = f._input_data_transformation(X)
    assert f.data_transformation_scheme == resolved and f.get_params()["data_transformation_scheme"] == resolved
    assert (out is X) == (resolved is None)


def test_mean_schemes_map_predictions_back_with_the_training_means():
    # Fitted on the line 1..60; the forecast windows a table of other means.  The
    # regressor learned the scale of the training means, so those must undo it.
    X = np.arange(1, 61, dtype=float).reshape(-1, 1)
    for scheme in ("mean_division", "mean_substraction"):
        f = DRELL([("w", w2.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=4)),
                   ("lr", LinearRegression())], [0], [0], lookback_win=4, data_transformation_scheme=scheme)
        f.fit(X)
        means = f.mean_clm.copy()
        np.testing.assert_allclose(f.predict(X[-4:]), [[61.0]], rtol=1e-9)
        np.testing.assert_allclose(f.predict(X[:4]), [[5.0]], rtol=1e-9)
        np.testing.assert_array_equal(f.mean_clm, means)


@pytest.mark.parametrize("scheme", [None, "auto"] + SCHEMES + ["fisher"])
def test_forecast_under_every_scheme(scheme):
    # Smooth series inside (0, 1), so that every scheme is defined on them.
    t = np.arange(80.0)
    X = np.column_stack([0.5 + 0.3 * np.sin(t / 6), 0.4 + 0.2 * np.cos(t / 9)])
    f = linear(lookback=6, data_transformation_scheme=scheme).fit(X[:-1])
    np.testing.assert_allclose(f.predict(X[:-1]), X[-1:], atol=5e-3)
    sliding = f.predict(X[:-1], prediction_type="sliding_window")
    np.testing.assert_allclose(sliding[6:], X[6:-1], atol=5e-3)


def test_a_data_frame_is_transformed_like_its_values():
    X = ramp() + 200
    on_array = linear(data_transformation_scheme="log").fit(X)
    on_frame = linear(data_transformation_scheme="log").fit(pd.DataFrame(X))
    np.testing.assert_allclose(on_frame.predict(X), on_array.predict(X))
    np.testing.assert_allclose(on_frame.predict(X), next_rows(X, 1) + 200, rtol=1e-3)


def test_infinite_predictions_become_missing():
    class Zero(FakeDeep):
        pass

    f = DRELL([("w", w2.Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=2)), ("z", Zero())],
              [0], [0], lookback_win=2, data_transformation_scheme="reciprocal").fit(ramp()[:, :1])
    assert np.isnan(f.predict(ramp()[:, :1])).all()


# ------------------------------------------------------------------ forecast prediction

@pytest.fixture(scope="module")
def fitted():
    return linear(targets=(1, 0), store_lookback_history=True).fit(ramp())


def test_forecast_of_the_next_row(fitted):
    X = ramp()
    np.testing.assert_allclose(fitted.predict(X), next_rows(X, 1)[:, ::-1])
    np.testing.assert_allclose(fitted.predict(), next_rows(X, 1)[:, ::-1])  # from the stored rows alone
    new = np.array([[81.0, -20.0, 0.0]])  # one new row: the window slides over it
    np.testing.assert_allclose(fitted.predict(new), [[-23.0, 83.0]])
    for kind in ("FORECAST", "forecast", None):
        np.testing.assert_allclose(fitted.predict(X, prediction_type=kind), next_rows(X, 1)[:, ::-1])


def test_sliding_window_prediction(fitted):
    X = ramp(10)
    s = fitted.predict(X, prediction_type="Sliding_Window")  # the stored rows are not put in front
    assert s.shape == (10, 2) and np.isnan(s[:3]).all()
    np.testing.assert_allclose(s[3:], X[3:, [1, 0]])
    np.testing.assert_array_equal(fitted.predict_sliding_window(X), s)
    p = fitted._predict(X, num_predictions=2)
    assert np.isnan(p[:8]).all()
    np.testing.assert_allclose(p[8:], X[8:, [1, 0]])


@pytest.mark.parametrize(
    "X, kind, message_id, args",
    [(ramp(), "rolling", "VERERIVEZIRU0046E", ("rolling",)),
     (np.where(np.eye(40, 3) == 1, np.nan, ramp()), None, "VERERIVEZIRU0067E", ()),
     (np.where(np.eye(40, 3) == 1, np.nan, ramp()), "sliding_window", "VERERIVEZIRU0067E", ())],
)
def test_prediction_input_errors(fitted, X, kind, message_id, args):
    with raises_message(message_id, *args):
        fitted.predict(X, prediction_type=kind)


def test_too_few_rows_and_no_rows():
    f = linear(lookback=5).fit(ramp())
    with raises_message("VERERIVEZIRU0047E", "5", "3"):
        f.predict(ramp(3))
    with raises_message("VERERIVEZIRU0047E", "5", "0"):
        f.predict()
    inf = ramp()
    inf[0, 2] = np.inf  # passes the missing-value check
    f.predict(inf)
    with raises_message("VERERIVEZIRU0047E", "4", "3"):
        linear(lookback=[2, 4], look_ahead_fcolumns=[]).fit(ramp()).predict(ramp(3))
    g = linear(horizon=0).fit(ramp())
    with raises_message("VERERIVEZIRU0046E", "sliding_window"):
        g.predict(ramp(), prediction_type="sliding_window")
    np.testing.assert_allclose(g.predict(ramp()), ramp()[-1:, :2], atol=1e-9)  # horizon 0: the last row itself


@pytest.mark.parametrize(
    "horizon, strategy, steps, rows",
    [(3, None, 1, 3), (3, "multioutput", 3, 3), (1, "recursive", 4, 4), (1, "recursive", 1, 1)],
)
def test_multi_step_forecasts(horizon, strategy, steps, rows):
    X = ramp()
    f = linear(horizon=horizon, multistep_prediction_strategy=strategy, multistep_prediction_win=steps).fit(X)
    np.testing.assert_allclose(f.predict(X), next_rows(X, rows), atol=1e-6)


def test_multi_step_settings_without_a_strategy_fail():
    with raises_message("VERERIVEZIRU0051E"):
        linear(multistep_prediction_win=2).fit(ramp()).predict(ramp())


class Shifted(DRELL):
    """Maps its predictions back 1000 higher: every road that predicts must go through the override."""

    def _output_data_transformation(self, y):
        return super()._output_data_transformation(y) + 1000


FORECAST = (lambda f, X: f.predict(X)[0], lambda X: next_rows(X, 1)[0])
FIRST_WINDOW = (lambda f, X: f.predict(X, prediction_type="sliding_window")[3], lambda X: X[3, :2])
FIRST_OF_EVERY_WINDOW = (lambda f, X: f.predict_multi_step_sliding_window(X)[0], lambda X: X[3, :2])
RECURSIVE = dict(multistep_prediction_strategy="recursive")
MULTI_OUTPUT = dict(horizon=3, multistep_prediction_strategy="multioutput", multistep_prediction_win=3)


@pytest.mark.parametrize(
    "settings, road",
    [(dict(), FORECAST), (dict(), FIRST_WINDOW), (dict(horizon=3), FORECAST), (MULTI_OUTPUT, FORECAST),
     (MULTI_OUTPUT, FIRST_OF_EVERY_WINDOW), (dict(RECURSIVE, multistep_prediction_win=3), FORECAST),
     (dict(RECURSIVE, multistep_prediction_win=2), FIRST_OF_EVERY_WINDOW)],
    ids=["forecast", "sliding window", "horizon", "multi-output", "multi-output windows", "recursive",
         "recursive windows"],
)
def test_every_road_runs_an_overriding_method(monkeypatch, settings, road):
    import multiprocessing
    monkeypatch.setattr(multiprocessing, "cpu_count", lambda: 1)  # the recursive windows run in this process
    settings = {"horizon": 1, **settings}
    horizon = settings.pop("horizon")
    steps = [("w", w2.Flatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=3, pred_win=horizon)),
             ("lr", LinearRegression())]
    X = ramp()
    f = Shifted(steps, [0, 1], [0, 1], lookback_win=3, pred_win=horizon, **settings).fit(X)
    predicted, expected = road
    np.testing.assert_allclose(predicted(f, X), expected(X) + 1000, atol=1e-6)
    # An attribute of the instance overrides too.
    f._output_data_transformation = lambda y: y - 1000
    np.testing.assert_allclose(predicted(f, X), expected(X) - 1000, atol=1e-6)


# ------------------------------------------------------------------ history and exogenous inputs

def test_adding_the_look_back_history():
    f = linear(lookback=5, store_lookback_history=True).fit(ramp())
    stored = f._add_lookback_history_to_X(None)
    stored[:] = 0
    assert f.lookback_data_X.any()
    assert f._add_lookback_history_to_X(ramp(2)).shape == (7, 3)
    assert f._add_lookback_history_to_X(ramp(300)).shape == (305, 3)
    for bad in (ramp(2)[:, :2], np.arange(3.0)):
        with pytest.raises(Exception, match="^The stored look-back rows and the given rows cannot be joined: ."):
            f._add_lookback_history_to_X(bad)
    f.lookback_win = 0
    X = ramp(2)
    assert f._add_lookback_history_to_X(None) is None and f._add_lookback_history_to_X(X) is X
    with raises_message("VERERIVEZIRU0045E"):
        linear()._add_lookback_history_to_X(X)


def test_adding_future_exogenous_rows():
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], [0], [5, 2], pred_win=3)
    out = f._add_exogenous_to_X(np.zeros((2, 6)), np.array([[1, 10], [2, 20], [3, 30]]))
    assert out.shape == (5, 6)
    np.testing.assert_array_equal(out[2:, 5], [1, 2, 3])
    np.testing.assert_array_equal(out[2:, 2], [10, 20, 30])
    assert np.isnan(out[2:, [0, 1, 3, 4]]).all()
    f.look_ahead_fcolumns = [4]
    np.testing.assert_array_equal(f._add_exogenous_to_X(np.zeros((1, 6)), np.array([7, 8, 9]))[1:, 4], [7, 8, 9])
    with pytest.raises(AssertionError, match="number of rows in exogenous cols should match with pred win."):
        f._add_exogenous_to_X(np.zeros((1, 6)), np.ones(4))
    with pytest.raises(AssertionError, match="exogenous cols not in proper format."):
        f._add_exogenous_to_X(np.zeros((1, 6)), np.ones((3, 2)))


def exogenous_table(rows=60, seed=0, future=True):
    # y[t] = y[t-1] + x[t-1] + z[t]: x an exogenous input, z known ahead.
    rng = np.random.default_rng(seed)
    x, z = rng.normal(size=rows), rng.normal(size=rows) * future
    y = np.zeros(rows)
    for t in range(1, rows):
        y[t] = y[t - 1] + x[t - 1] + z[t]
    return np.column_stack([y, x, z])


@pytest.mark.parametrize("transformer", ["DifferenceFlattenX", "LocalizedFlattenX", "Flatten"])
def test_horizon_forecast_with_look_ahead_columns(transformer):
    X = ramp()
    f = linear(features=(0, 1, 2), targets=(0, 1), lookback=3, horizon=2, transformer=transformer,
               look_ahead_fcolumns=[2]).fit(X)
    future = np.sin(np.arange(40, 42.0))
    np.testing.assert_allclose(f.predict(X, supporting_features=future), next_rows(X, 2), atol=1e-6)


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
def test_future_exogenous_values():
    X = exogenous_table()
    f = linear(features=(0, 1), targets=(0,), lookback=1, look_ahead_fcolumns=[2], store_lookback_history=True)
    f.fit(X[:-1])
    assert f.is_exogenous_pipeline_ and f.is_future_exogenous_pipeline_
    np.testing.assert_allclose(f.predict(supporting_features=X[-1:, 2]), X[-1:, :1], atol=1e-9)
    np.testing.assert_allclose(f.predict(supporting_features=np.matrix(X[-1:, 2])), X[-1:, :1], atol=1e-9)
    # Without future values the stored means stand in for them.
    expected = X[-2, 0] + X[-2, 1] + np.nanmean(X[-2:-1, 2])
    np.testing.assert_allclose(f.predict(), [[expected]], atol=1e-9)
    with raises_message("VERERIVEZIRU0067E"):
        f.predict(supporting_features=np.array([np.nan]))


def test_recursion_keeps_exogenous_inputs_at_their_last_values():
    X = exogenous_table(future=False)
    f = linear(features=(0, 1), targets=(0,), lookback=1, multistep_prediction_strategy="recursive",
               multistep_prediction_win=3).fit(X)
    step1 = X[-1, 0] + X[-1, 1]
    np.testing.assert_allclose(f.predict(X), [[step1], [step1 + X[-1, 1]], [step1 + 2 * X[-1, 1]]], atol=1e-9)


def test_recursion_uses_the_known_future_values():
    X = exogenous_table()
    f = linear(features=(0, 1), targets=(0,), lookback=1, look_ahead_fcolumns=[2], store_lookback_history=True,
               multistep_prediction_strategy="recursive", multistep_prediction_win=2).fit(X[:-1])
    step1 = X[-2, 0] + X[-2, 1] + X[-1, 2]
    np.testing.assert_allclose(f.predict(supporting_features=X[-1:, 2]), [[step1], [step1 + X[-2, 1] + X[-1, 2]]],
                               atol=1e-9)


@pytest.mark.parametrize(
    "look_ahead, features, targets, exogenous",
    [([], [0, 1], [1, 0], False), ([], [0, 1, 2], [0, 1], True), ([], [], [], True), ([2], [0], [0], True),
     (None, [0, 1, 2], [0], False)],
)
def test_exogenous_properties(look_ahead, features, targets, exogenous):
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], features, targets, look_ahead)
    assert f.is_exogenous_pipeline_ is exogenous
    assert f.is_future_exogenous_pipeline_ is bool(look_ahead)


@pytest.mark.parametrize(
    "lookback, expected",
    [([3, -1, 2], ([0, 2], [3, 2], [1])), (5, ([0, 1, 2], 5, [])), ([-1, 3, 2], AssertionError)],
)
def test_splitting_a_per_feature_look_back(lookback, expected):
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], [0])
    if expected is AssertionError:
        with pytest.raises(AssertionError, match="feature col should not be part of target col."):
            f._reset_fc_cols_and_lookback([0, 1, 2], [0], lookback, 4)
    else:
        assert f._reset_fc_cols_and_lookback([0, 1, 2], [0], lookback, 4) == expected


def test_adjusting_the_column_roles():
    f = fe.DifferenceFlattenAutoEnsembler([1, 3], [1, 3], 3, 1, **FAST)
    f._adjust_indices(target_columns=[1], feature_columns=[1, 3])
    assert f.feature_columns == [1, 3] and f.target_columns == [1]
    assert f.steps[0][1].feature_col_index == [1] and f.steps[0][1].target_col_index == [1]
    g = linear()
    g._adjust_indices()
    assert g.feature_columns == [] and g.is_exogenous_pipeline_
    with pytest.raises(RuntimeError, match="^Should not call adjust_indices on an exogenous pipeline$"):
        g._adjust_indices()


def test_restoring_a_forecaster_stored_without_look_ahead_columns(fitted):
    state = dict(fitted.__getstate__())
    del state["look_ahead_fcolumns"]
    old = DRELL.__new__(DRELL)
    old.__setstate__(state)
    assert old.look_ahead_fcolumns is None and not old.is_exogenous_pipeline_
    np.testing.assert_allclose(old.predict(ramp()), fitted.predict(ramp()))


# ------------------------------------------------------------------ multi-step sliding windows and recursion

@pytest.fixture(scope="module")
def recursive():
    return linear(lookback=3, multistep_prediction_strategy="recursive", multistep_prediction_win=2).fit(ramp())


def test_recursive_sliding_windows_on_a_single_processor(recursive, monkeypatch):
    import multiprocessing
    monkeypatch.setattr(multiprocessing, "cpu_count", lambda: 1)
    assert recursive.predict_multi_step_sliding_window(ramp(6)).shape == (4, 2)


def test_recursive_sliding_windows_in_a_process_pool(recursive):
    X = ramp(10)
    out = recursive.predict_multi_step_sliding_window(X)
    assert out.shape == (12, 2) and recursive.is_recursive_multi_step_sliding is False
    expected = np.concatenate([ramp(k + 5)[k + 3: k + 5, :2] for k in range(6)])
    np.testing.assert_allclose(out, expected, atol=1e-6)
    assert recursive.predict_multi_step_sliding_window(ramp(4)).shape == (0, 2)
    assert recursive.predict_multi_step_sliding_window(ramp(5)).shape == (2, 2)


def test_one_step_recursion_while_sliding(recursive):
    window = ramp(3)
    np.testing.assert_allclose(recursive.predit_recursive_multi_step(window), next_rows(window, 2), atol=1e-6)
    assert not hasattr(recursive, "is_recursive_multi_step_sliding") or not recursive.is_recursive_multi_step_sliding
    recursive.is_recursive_multi_step_sliding = True
    try:
        assert recursive._recursive_predict_helper(np.vstack([window, np.zeros((1, 3))])).shape == (1, 2)
    finally:
        recursive.is_recursive_multi_step_sliding = False
    assert recursive._recursive_predict_helper(np.vstack([window, np.zeros((1, 3))])).shape == (2, 2)


@pytest.mark.parametrize(
    "settings, window, message_id, args",
    [(dict(), ramp(4), "VERERIVEZIRU0048E", ("3", "4")),
     (dict(horizon=2), ramp(3), "VERERIVEZIRU0049E", ()),
     (dict(horizon=2, multistep_prediction_win=1), ramp(3), "VERERIVEZIRU0049E", ()),
     (dict(features=(0, 1), targets=(0,)), ramp(3), "VERERIVEZIRU0050E", ()),
     (dict(features=(1, 0), targets=(0, 1)), ramp(3), "VERERIVEZIRU0050E", ())],
)
def test_recursion_checks(settings, window, message_id, args):
    settings = {"multistep_prediction_strategy": "recursive", "multistep_prediction_win": 3, **settings}
    f = linear(lookback=3, **settings).fit(ramp())
    with raises_message(message_id, *args):
        f.predit_recursive_multi_step(window)


def test_recursion_of_one_step_is_a_forecast():
    f = linear(features=(0, 1), targets=(0,), multistep_prediction_strategy="recursive").fit(ramp())
    np.testing.assert_allclose(f.predit_recursive_multi_step(ramp(3)), f.predict(ramp(3)))


def test_a_failing_sliding_run_clears_its_flag():
    f = linear(horizon=2, multistep_prediction_strategy="recursive", multistep_prediction_win=2).fit(ramp())
    with raises_message("VERERIVEZIRU0049E"):
        f.predict(ramp(8), prediction_type="sliding_window")
    assert f.is_recursive_multi_step_sliding is False


@pytest.mark.parametrize(
    "settings", [dict(multistep_prediction_strategy=None), dict(multistep_prediction_strategy="Recursive"),
                 dict(lookback=0, multistep_prediction_strategy="recursive")])
def test_multi_step_sliding_needs_a_strategy_and_a_look_back(settings):
    f = linear(**settings)
    with raises_message("VERERIVEZIRU0051E"):
        f.predict_multi_step_sliding_window(ramp())


def test_multi_output_sliding_windows():
    f = linear(horizon=3, multistep_prediction_strategy="multioutput", multistep_prediction_win=3).fit(ramp())
    X = ramp(10)
    out = f.predict(X, prediction_type="sliding_window")
    np.testing.assert_array_equal(out, f.predict_sliding_window(X))
    assert out.shape == (5 * 3, 2)  # 10 - 3 - 3 + 1 windows
    np.testing.assert_allclose(out[:3], X[3:6, :2], atol=1e-6)


# ------------------------------------------------------------------ the ready-made ensemblers

@pytest.fixture(scope="module")
def seasonal():
    t = np.arange(160, dtype=float)
    rng = np.random.default_rng(1)
    return np.column_stack([10 + 3 * np.sin(2 * np.pi * t / 12) + 0.02 * t + 0.1 * rng.normal(size=160),
                            5 + np.cos(2 * np.pi * t / 8) + 0.1 * rng.normal(size=160),
                            rng.normal(size=160)])


@pytest.mark.parametrize(
    "cls, settings",
    [(fe.FlattenAutoEnsembler, dict(pred_win=1)),
     (fe.FlattenAutoEnsembler, dict(pred_win=3)),
     (fe.DifferenceFlattenAutoEnsembler, dict(pred_win=2)),
     (fe.LocalizedFlattenAutoEnsembler, dict(pred_win=2, multivariate_column_encoding=True)),
     (fe.FlattenAutoEnsembler, dict(pred_win=1, multistep_prediction_strategy="recursive",
                                    multistep_prediction_win=3)),
     (fe.FlattenAutoEnsembler, dict(pred_win=1, data_transformation_scheme="mean_division"))],
)
def test_ensemblers_forecast_intervals_and_pickle(seasonal, cls, settings, tmp_path):
    settings = dict(settings)
    pred_win = settings.pop("pred_win")
    steps = settings.get("multistep_prediction_win", pred_win)
    train, actual = seasonal[:-steps], seasonal[-steps:, :2]
    f = cls([0, 1], [0, 1], 12, pred_win, store_lookback_history=True, **FAST, **settings).fit(train)
    assert isinstance(f.estimator, EnsembleRegressor) and f.estimator is f.steps[-1][1]
    forecast = f.predict()
    assert forecast.shape == (steps, 2)
    # The search is bounded by time, so which candidates it reaches depends on the machine: the
    # forecast must beat both naive forecasts (the last row, the row a season back) by a fifth.
    naive = min(np.abs(train[-1, :2] - actual).mean(), np.abs(train[-12:-12 + steps, :2] - actual).mean())
    assert np.abs(forecast - actual).mean() < 0.8 * naive
    bounds = f.predict_proba(train[-12:])
    assert bounds.shape[-1] == 2 and (bounds[..., 0] <= bounds[..., 1] + 1e-9).all()
    path = tmp_path / "model.gz"
    assert Score.save(f, str(path))
    for g in (Score.load(str(path)), pickle.loads(pickle.dumps(f))):
        np.testing.assert_array_equal(g.predict(), forecast)
        np.testing.assert_array_equal(g.predict_proba(train[-12:]), bounds)
        if pred_win == 1:
            np.testing.assert_array_equal(g.predict(train[-30:], prediction_type="sliding_window"),
                                          f.predict(train[-30:], prediction_type="sliding_window"))


def test_ensembler_with_future_exogenous_values(seasonal, monkeypatch):
    X = seasonal.copy()
    X[1:, 0] += 2 * X[1:, 2]  # the target moves with the look-ahead column of its own row
    # Two paths searched to the end (no time budget), so the leaders do not depend on how
    # far a loaded machine gets in a budget.
    from zentra_ts_libs.drell.estimators.utils import time_series
    two_paths = [stages[:1] for stages in time_series.tiny_reg_dag[:-1]]
    final = dict(time_series.tiny_reg_dag[-1])
    two_paths.append([(name, final[name]) for name in ("linearregression", "extratreesregressor")])
    monkeypatch.setattr(time_series, "tiny_reg_dag", two_paths)
    budgets = dict(FAST, total_execution_time=None, execution_time_per_pipeline=None)
    f = fe.FlattenAutoEnsembler([0, 1], [0], 12, 1, look_ahead_fcolumns=[2], store_lookback_history=True,
                                **budgets).fit(X[:-1])
    assert len(f.estimator.automatic_regression.explored_estimator) == 2
    assert f.steps[0][1].look_ahead_fcol_index == [2] and f.is_future_exogenous_pipeline_
    with_values = f.predict(supporting_features=X[-1:, 2])
    assert abs(with_values[0, 0] - X[-1, 0]) < abs(f.predict()[0, 0] - X[-1, 0]) + 0.5
    assert Score.get_model_type(f) == "exogenous"


# ------------------------------------------------------------------ prediction intervals

def test_intervals_need_the_ensemble_regressor(fitted):
    with raises_message("VERERIVEZIRU0053E"):
        fitted.predict_proba(ramp())


@pytest.mark.parametrize(
    "y, T, expected",
    [(np.arange(12.0).reshape(6, 2), 2, [[0, 2, 1, 3], [4, 6, 5, 7], [8, 10, 9, 11]]),
     (np.arange(14.0).reshape(7, 2), 2, [[0, 2, 1, 3], [4, 6, 5, 7], [8, 10, 9, 11]]),
     (np.arange(4.0), 2, [[0, 1], [2, 3]]),
     (np.arange(1.0).reshape(1, 1), 2, np.array([]))],
)
def test_regrouping_per_target_rows(y, T, expected):
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], list(range(T)))
    np.testing.assert_array_equal(f._transformer_helper(y), expected)
    f.target_columns = []
    with pytest.raises(ZeroDivisionError):
        f._transformer_helper(y)


def test_interval_layouts(seasonal):
    one = fe.FlattenAutoEnsembler([0], [0], 6, 1, **FAST).fit(seasonal)
    assert one.predict_proba(seasonal[-10:]).shape == (1, 5, 2)  # 4 windows plus the dummy row's
    localized = fe.LocalizedFlattenAutoEnsembler([0, 1], [0, 1], 6, 3, **FAST).fit(seasonal)
    bounds = localized.predict_proba(seasonal[-6:])
    assert bounds.shape == (3 * 2, 1, 2)
    point = localized.predict(seasonal[-6:]).reshape(1, -1)
    assert ((bounds[:, 0, 0] <= point[0] + 1e-6) & (point[0] <= bounds[:, 0, 1] + 1e-6)).mean() >= 0.5


def test_intervals_of_too_few_members_say_so(seasonal):
    few = fe.FlattenAutoEnsembler([0], [0], 6, 1, **FAST).fit(seasonal)  # 2 leaders x 3 members at most
    with pytest.warns(UserWarning, match=r"the 95% prediction interval rests on [1-6] bagged members?, too few to "
                                         r"bound its 2.5th and 97.5th percentiles \(that takes 39 members\)"):
        assert few.predict_proba(seasonal[-10:]).shape == (1, 5, 2)


def test_recursive_intervals_step_by_step(seasonal):
    f = fe.FlattenAutoEnsembler([0, 1], [0, 1], 6, 1, multistep_prediction_strategy="recursive",
                                multistep_prediction_win=3, **FAST).fit(seasonal)
    bounds = f.predict_proba(seasonal[-20:])  # the forecast of the last window
    assert bounds.shape == (3 * 2, 1, 2) and not hasattr(f, "recursive_cnt")
    np.testing.assert_array_equal(bounds[:2], f.predict_proba(seasonal[-6:])[:2])
    f.estimator = fe.FlattenAutoEnsembler([0, 1], [0, 1], 6, 1, **FAST).steps[-1][1]  # never fitted
    with pytest.raises(Exception):
        f.predict_proba(seasonal[-6:])
    assert not hasattr(f, "recursive_cnt")


def test_interval_failures_keep_their_cause(seasonal):
    f = fe.FlattenAutoEnsembler([0], [0], 6, 1, **FAST).fit(seasonal)
    f.estimator = fe.FlattenAutoEnsembler([0], [0], 6, 1, **FAST).steps[-1][1]  # never fitted
    with pytest.raises(Exception) as failure:
        f.predict_proba(seasonal[-6:])
    assert str(failure.value) == text("VERERIVEZIRU0052E")
    assert isinstance(failure.value.__cause__, Exception)


# ------------------------------------------------------------------ scoring

def test_scoring(fitted):
    assert fitted.score(ramp()) == pytest.approx(0.0, abs=1e-9)
    assert fitted.score(ramp() * 1.5) < 0
    seen = []
    f = copy.deepcopy(fitted)
    assert f.set_scoring(lambda est, X, y: seen.append((est, X.shape, y.shape)) or 7.0) is f
    assert f.score(ramp(10)) == 7.0 and seen == [(f.estimator, (7, 6), (7, 2))]
    f.set_scoring(lambda est, X, y, sample_weight: float(np.sum(sample_weight)))
    assert f.score(ramp(10), sample_weight=np.ones(7)) == 7.0
    assert clone(f).scoring._score_func.__name__ == "mean_absolute_error"


# ------------------------------------------------------------------ parameters, cloning and description

def test_listing_and_cloning():
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], [0], estimator="est")
    keys = ["data_transformation_scheme", "feature_columns", "init_time_optimization", "look_ahead_fcolumns",
            "lookback_win", "multistep_prediction_strategy", "multistep_prediction_win",
            "multivariate_column_encoding", "pred_win", "steps", "store_lookback_history", "target_columns",
            "time_column"]
    assert list(f.get_params()) == keys + ["estimator"] and f.get_params(deep=False)["estimator"] == "est"
    # Without an estimator the constructor parameters are listed, so that a search can clone it.
    g = fe.FlattenAutoEnsembler([0], [0], 5, 1, **FAST)
    assert "estimator" not in g.get_params() and len(g.get_params()) == 20
    c = clone(g)
    assert c.get_params() == {k: v for k, v in c.get_params().items()} and isinstance(c.steps[0][1], w2.Flatten)
    fitted_clone = clone(linear().fit(ramp()))
    assert isinstance(fitted_clone.estimator, LinearRegression) and not hasattr(fitted_clone.estimator, "coef_")
    assert str(g).startswith("FlattenAutoEnsembler(dag_granularity=tiny,\n\t\t\t\tdata_transformation_scheme=None")
    assert str(g).endswith("\n\t\t\t\ttotal_execution_time=0.05)") and "estimator=" not in str(linear().fit(ramp()))
    f = DRELL([("a", Recorder()), ("lr", LinearRegression())], [0], [0], time_column=",\n\t")
    assert str(f).endswith("target_columns=[0],\n\t\t\t\ttime_column=)")


def test_parameter_updates():
    first, last = Recorder(), Recorder()
    f = DRELL([("Flatten", first), ("AutoEnsemble", last)], [0], [0])
    assert f.set_params(Flatten__lookback_win=10) is f
    assert first.calls == [{"lookback_win": 10}] and last.calls == [{}] and not hasattr(f, "Flatten__lookback_win")
    first.calls.clear(), last.calls.clear()
    columns = [1, 2]
    f.set_params(lookback_win=7, feature_columns=columns, attr="ignored")
    assert first.calls == [{}, {"lookback_win": 7}] and f.lookback_win == 7 and not hasattr(f, "attr")
    assert f.feature_columns == columns and f.feature_columns is not columns
    f.set_params()
    with pytest.raises(ValueError, match="Invalid parameter 'lookbak_win'"):
        f.set_params(lookbak_win=3)
    with pytest.raises(ValueError, match="Invalid parameter 'Other__x'"):
        f.set_params(Other__x=3)
    with pytest.raises(TypeError):
        DRELL([(1, Recorder()), ("b", LinearRegression())], [0], [0]).set_params(lookback_win=2)
    ens = fe.FlattenAutoEnsembler([0], [0], 5, 1, **FAST)
    assert ens.set_params(lookback_win=8, attr="x") is ens
    assert ens.steps[0][1].lookback_win == 8 and ens.lookback_win == 8


# ------------------------------------------------------------------ construction of the ensemblers

def test_ensembler_steps_and_settings():
    f = fe.FlattenAutoEnsembler([0], [0], 5, 1)
    name, window = f.steps[0]
    assert name == "Flatten" and isinstance(window, w2.Flatten) and window.look_ahead_fcol_index == []
    reg_name, reg = f.steps[1]
    assert reg_name == "AutoEnsemble" and isinstance(reg, EnsembleRegressor)
    assert (reg.total_execution_time, reg.execution_time_per_pipeline, reg.n_leaders_for_ensemble,
            reg.n_estimators_for_pred_interval, reg.max_samples_for_pred_interval, reg.ensemble_type,
            reg.execution_platform) == (2, 1, 5, 30, 1.0, "voting", "spark_node_random_search")
    assert f.n_jobs == 1 and f.name() == "FlattenAutoEnsembler"
    assert fe.LocalizedFlattenAutoEnsembler([0], [0], 5, 1).name() == "LocalizedFlattenAutoEnsembler"
    assert fe.FlattenAutoEnsembler([0], [0], 5, 1, multivariate_column_encoding=True).multivariate_column_encoding
    assert fe.DifferenceFlattenAutoEnsembler([0], [0], 5, 1, estimator="e").estimator == "e"
    with pytest.raises(TypeError, match="multiple values for keyword argument 'steps'"):
        fe.FlattenAutoEnsembler([0], [0], 5, 1, steps=[])
    with raises_message("VERERIVEZIRU0037E"):
        fe.FlattenAutoEnsembler([0], [0], 5, 1, dag_granularity="huge")
    assert len(fe.DifferenceFlattenAutoEnsembler([0], [0], 5, 1).get_params()) == 21


@pytest.mark.parametrize("targets, horizon, doubled", [(20, 100, True), (19, 100, False), (20, 99, False)])
def test_large_jobs_get_twice_the_search_time_once(targets, horizon, doubled):
    cols = list(range(targets))
    f = fe.FlattenAutoEnsembler(cols, cols, 5, horizon)
    reg = f.steps[1][1]
    assert (reg.total_execution_time, reg.execution_time_per_pipeline) == ((4, 2) if doubled else (2, 1))
    assert (f.total_execution_time, f.execution_time_per_pipeline) == (2, 1)
    again = clone(f).steps[1][1]
    assert (again.total_execution_time, again.execution_time_per_pipeline) == ((4, 2) if doubled else (2, 1))
    d = fe.DifferenceFlattenAutoEnsembler(cols, cols, 5, horizon).steps[1][1]
    assert (d.total_execution_time, d.execution_time_per_pipeline) == (2, 1)


@pytest.mark.parametrize("cls, targets, horizon, requested, cpus, expected",
                         [(fe.FlattenAutoEnsembler, [0, 1, 2], 2, -1, 8, 6),
                          (fe.DifferenceFlattenAutoEnsembler, [0, 1, 2], 2, -1, 8, 2),
                          (fe.LocalizedFlattenAutoEnsembler, [0], 4, 0, 8, 1),
                          (fe.FlattenAutoEnsembler, [0], 0, -1, 8, 0)])
def test_worker_count(monkeypatch, cls, targets, horizon, requested, cpus, expected):
    import zentra_ts_libs.drell.estimators.utils.time_series as ts
    monkeypatch.setattr(ts, "cpu_count", lambda: cpus)
    assert cls(targets, targets, 5, horizon, n_jobs=requested).n_jobs == expected


@pytest.mark.parametrize(
    "features, targets, look_ahead, exogenous",
    [([0, 1, 2], [0], [], True), ([1, 0], [0, 1], [], False), ([0, 0], [0, 1], [], True),
     ([0, 1], [0, 1], [3], True), ([0, 1], [0, 1], None, False)],
)
def test_choice_of_the_window_transformer(features, targets, look_ahead, exogenous):
    for cls, plain, x in ((fe.DifferenceFlattenAutoEnsembler, w2.DifferenceFlatten, w2.DifferenceFlattenX),
                          (fe.LocalizedFlattenAutoEnsembler, w2.LocalizedFlatten, w2.LocalizedFlattenX)):
        name, window = cls(features, targets, 3, 1, look_ahead_fcolumns=look_ahead).steps[0]
        assert name == cls.__name__.replace("AutoEnsembler", "")
        assert type(window) is (x if exogenous else plain)
        assert exogenous == ("look_ahead_fcol_index" in window.get_params())
