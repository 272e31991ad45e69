"""The windowed target regressor for short series."""
import inspect
import logging
import pickle
import re
import warnings

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.compose import TransformedTargetRegressor
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.metrics import r2_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import zentra_ts_libs.sklearn.windowed_target_regressors as wtr
from zentra_ts_libs.sklearn.compact_window_transformers import (SmallDataWindowExogenousTransformer,
                                                                SmallDataWindowTransformer)
from zentra_ts_libs.sklearn.row_centering_transformers import StandardRowMeanCenterMTS, WindowTransformerMTS
from zentra_ts_libs.sklearn.windowed_target_regressors import (ZentraWindowTransformedTargetRegressor,
                                                               get_future_exogenous_input)
from zentra_ts_libs.utils.messages.messages import Messages

R = ZentraWindowTransformedTargetRegressor
NAN = np.nan


def text(message_id, *args):
    return re.escape(Messages.get_message(*args, message_id=message_id))


def table(rows=40, seed=0):
    """Two short series: a trend with a season, and a slower season around 5."""
    t = np.arange(rows, dtype=float)
    noise = np.random.default_rng(seed).normal(scale=0.05, size=(rows, 2))
    return np.column_stack([np.sin(t / 3) + 0.1 * t, np.cos(t / 4) + 5]) + noise


def plain_pipeline(L=3, scaled=False):
    steps = [("window", SmallDataWindowTransformer(L, True)), ("impute", SimpleImputer())]
    if scaled:
        steps.append(("scale", StandardScaler()))
    return Pipeline(steps + [("lr", LinearRegression())])


def exogenous_pipeline(L=3):
    return Pipeline([("window", SmallDataWindowExogenousTransformer(L, [1])), ("impute", SimpleImputer()),
                     ("lr", LinearRegression())])


# ------------------------------------------------------------------ references written from the rules

def rolling_reference(model, X, scaled=False):
    """The plain rolling forecast: window rows rolled by one time-step block per step."""
    steps = [s for _, s in model.regressor_.steps]
    Xt = steps[1].transform(steps[0].transform(X))
    q, out = X.shape[1], []
    for _ in range(model.prediction_horizon):
        yt = steps[-1].predict(steps[2].transform(Xt) if scaled else Xt).reshape(len(Xt), -1)
        out.append(yt)
        Xt = np.hstack([Xt[:, q:], yt])
    return np.hstack(out)


def exogenous_forecast_reference(model, X, future):
    """The exogenous forecast of the last row: the table grows by one row per step, the look-ahead row
    holding the next known exogenous values."""
    steps = [s for _, s in model.regressor_.steps]
    grown = np.vstack([X, [NAN, future[0, 0]]])
    out = []
    for k in range(model.prediction_horizon):
        current = len(grown) - 2
        row = steps[1].transform(steps[0].transform(grown))[current:current + 1]
        y = steps[-1].predict(row).reshape(1, -1)
        out.append(y[0, 0])
        grown[current + 1, 0] = y[0, 0]
        if k + 1 < model.prediction_horizon:
            grown = np.vstack([grown, [NAN, future[k + 1, 0]]])
    return np.array(out).reshape(-1, 1)


def row_mean_reference(model, X):
    """The row-mean continuation of the last window: standardise each lag block, predict, restore, advance."""
    L, est = model.lookback_window, model.regressor_.steps[-1][1]
    window = X[-L:].T.reshape(1, -1)
    out = []
    for _ in range(model.prediction_horizon):
        blocks = window.reshape(-1, L)
        mu, sd = blocks.mean(1), blocks.std(1)
        p = est.predict(((blocks - mu[:, None]) / sd[:, None]).reshape(1, -1)).reshape(-1) * sd + mu
        out.append(p)
        window = np.hstack([blocks[:, 1:], p[:, None]]).reshape(1, -1)
    return np.array(out)


# ------------------------------------------------------------------ module, parameters, construction

def test_module_contents_and_base():
    assert wtr.LOGGER is logging.getLogger(wtr.__name__)
    assert R.__bases__ == (TransformedTargetRegressor,)
    assert wtr.WindowTransformerMTS is WindowTransformerMTS and wtr.StandardRowMeanCenterMTS is StandardRowMeanCenterMTS
    assert list(inspect.signature(get_future_exogenous_input).parameters) == [
        "imputer", "supporting_features", "X", "exogenous_indices", "prediction_horizon"]


def test_the_fourteen_parameters_in_order():
    params = inspect.signature(R.__init__).parameters
    expected = dict(feature_columns=None, target_columns=None, regressor=None, lookback_window=10,
                    prediction_horizon=1, scaling_func=None, inverse_scaling_func=None, check_inverse=False,
                    short_name="", one_shot=False, row_mean_center=False, estimator_prediction_type="forecast",
                    time_column=-1, random_state=42)
    assert [n for n in params if n != "self"] == list(expected)
    assert all(params[n].kind is params[n].POSITIONAL_OR_KEYWORD for n in expected)
    assert R().get_params(deep=False) == expected
    positional = R(*[[0], [0], None, 5, 2, None, None, True, "x", True, False, "rowwise", -1, 3])
    assert positional.get_params()["lookback_window"] == 5 and positional.check_inverse is True


def test_constructed_state():
    r = R()
    assert (r.is_exogenous_pipeline_, r.debug, r.use_target_columns_) == (False, False, True)
    assert r.cached_last_window_train_set_ is None and r.forecasts_ is None and r.exogenous_imputer is None
    assert r.transformer is None and r.func == r.function and r.inverse_func == r.inverse_function
    assert repr(r) == "None" and r.get_estimators == [None]
    pipe = plain_pipeline()
    assert repr(R(regressor=pipe)) == repr(pipe) and R(regressor=pipe).get_estimators[0] is pipe


@pytest.mark.parametrize("features, targets, exogenous", [
    ([0, 1], [1, 0], False), ([0, 0, 1], [0, 1], False), ([0, 1], [0], True),
    ([0, 1], None, False), ([], [2], False), (None, None, False)])
def test_exogenous_is_decided_from_the_sets_of_positions(features, targets, exogenous):
    assert R(feature_columns=features, target_columns=targets).is_exogenous_pipeline_ is exogenous


def test_constructor_checks():
    with pytest.raises(Exception, match=text("VERERIVEZIRU0058E")) as err:
        R(time_column=0, feature_columns=[0, 1], target_columns=[0], row_mean_center=True)
    assert type(err.value) is Exception
    with pytest.raises(RuntimeError, match="Row mean center is not supported for exogenous use cases."):
        R(feature_columns=[0, 1], target_columns=[0], row_mean_center=True)
    assert R(feature_columns=[0, 1], target_columns=[1, 0], row_mean_center=True).row_mean_center


def test_target_function_examples():
    r = R()
    np.testing.assert_array_equal(r.function(np.array([[1.0], [2], [3], [4]])), [[2], [3], [4], [3]])
    np.testing.assert_array_equal(r.function(np.array([[1.0, 10], [2, 20], [4, 40]])), [[2, 20], [4, 40], [3, 30]])
    y = np.array([[1.0], [2]])
    assert R(row_mean_center=True).function(y) is y and r.inverse_function(y) is y


def test_column_rules():
    r = R()
    r._check_features_targets(np.zeros((2, 3)))
    assert r.feature_columns == [0, 1, 2] and r.target_columns == [0, 1, 2]
    r = R()
    r.time_column = 1
    r._check_features_targets(np.zeros((2, 3)))
    assert r.feature_columns == [0, 2] and r.target_columns == [0, 2]
    with pytest.raises(ValueError, match="If one of feature or target columns is specified, they must both be"):
        R(feature_columns=[0, 1]).fit(np.zeros((5, 2)), None)
    r = R(feature_columns=[2, 0], target_columns=[1])
    X = np.arange(6.0).reshape(2, 3)
    np.testing.assert_array_equal(r._input_data_transformation(X), X[:, [2, 0]])
    np.testing.assert_array_equal(r._output_data_transformation(X), X[:, [1]])
    assert R()._input_data_transformation(X) is X
    r._adjust_indices()
    assert r.feature_columns == [] and r.target_columns == [] and r.is_exogenous_pipeline_
    r._adjust_indices(target_columns=[1], feature_columns=[0, 1])
    assert (r.target_columns, r.feature_columns) == ([1], [0, 1])


# ------------------------------------------------------------------ future exogenous rows

class Recording(SimpleImputer):
    def transform(self, X):
        self.seen_ = np.array(X)
        return super().transform(X)


def fitted_imputer(history):
    return Recording().fit(history)


@pytest.mark.parametrize("given, first_row", [(None, None), (np.array([[7.0, NAN]]), [7.0, None]),
                                              (np.array([[1.0, 2], [3, 4], [5, 6]]), [1.0, 2.0]),
                                              (np.arange(10.0).reshape(5, 2), [0.0, 1.0])])
def test_future_rows_are_completed_to_the_horizon(given, first_row):
    X = np.column_stack([np.arange(5.0), np.zeros(5), np.arange(5.0) * 2])
    imputer = fitted_imputer(X[:, [2, 0]])
    out = get_future_exogenous_input(imputer, given, X, [2, 0], 3)
    assert out.shape == (3, 2) and imputer.seen_.shape == (8, 2)
    np.testing.assert_array_equal(imputer.seen_[:5], X[:, [2, 0]])
    means = X[:, [2, 0]].mean(0)
    if given is None:
        np.testing.assert_array_equal(out, [means] * 3)
    elif len(given) == 1:
        np.testing.assert_array_equal(out, [[7.0, means[1]], means, means])
    else:
        np.testing.assert_array_equal(out, given[:3])
    with pytest.raises(AssertionError, match=r"supporting_features provided, but supporting_features.shape\[1\] "
                                             "is incorrect"):
        get_future_exogenous_input(imputer, np.zeros((3, 3)), X, [2, 0], 3)


def test_check_of_future_rows(caplog):
    r = R(feature_columns=[0, 1, 1, 2], target_columns=[0], prediction_horizon=3)
    with pytest.raises(ValueError, match=text("VERERIVEZIRU0090E")):
        r._check_future_exogenous([[1, 2]] * 3)
    assert caplog.records == []
    assert r._check_future_exogenous(np.zeros((3, 2))) is True
    with caplog.at_level(logging.WARNING, logger=wtr.__name__):
        for wrong in (np.zeros((4, 2)), np.zeros((3, 3)), np.zeros(3)):
            assert r._check_future_exogenous(wrong) is False
    assert [rec.getMessage() for rec in caplog.records] == [Messages.get_message(3, 2, message_id="VERERIVEZIRU0008W")] * 3
    assert R(feature_columns=[0], target_columns=[0], prediction_horizon=2)._check_future_exogenous(np.zeros((2, 0)))


# ------------------------------------------------------------------ the plain road

@pytest.fixture
def plain():
    X = table()
    return R(regressor=plain_pipeline(), lookback_window=6, prediction_horizon=3).fit(X, None), X


def test_fit_stores_the_window_and_the_forecast(plain):
    model, X = plain
    np.testing.assert_array_equal(model.cached_last_window_train_set_, X[-6:])
    assert model.feature_columns == [0, 1] and model.target_columns == [0, 1]
    expected = rolling_reference(model, X[-6:])[-1].reshape(-1, 2)
    np.testing.assert_allclose(model.forecasts_, expected)
    assert model.forecasts_.shape == (3, 2)
    got = model.predict()
    np.testing.assert_array_equal(got, model.forecasts_)
    got[0, 0] = 1e9  # the stored forecast is the model's own
    assert model.forecasts_[0, 0] != 1e9


def test_forecast_after_new_rows(plain):
    model, X = plain
    new = table(44, seed=1)[40:]
    joined = np.vstack([X[-6:], new])[-6:]
    np.testing.assert_allclose(model.predict(new), rolling_reference(model, joined)[-1].reshape(-1, 2))
    long = table(60, seed=2)[40:]
    np.testing.assert_allclose(model.predict(long), model.predict_forecast(long[-6:]))


def test_rowwise_predictions(plain):
    model, X = plain
    new = table(45, seed=3)[40:]
    rows = model.predict(new, prediction_type="rowwise")
    assert rows.shape == (5, 3, 2)
    reference = rolling_reference(model, np.vstack([X[-6:], new]))[6:]
    np.testing.assert_allclose(rows, reference.reshape(5, 3, 2))
    flat = model.predict(np.vstack([X[-6:], new]), prediction_type="rowwise_2d")
    np.testing.assert_allclose(flat, rolling_reference(model, np.vstack([X[-6:], new])))


def test_scaled_pipeline_for_an_svr_name():
    X = table()
    model = R(regressor=plain_pipeline(scaled=True), lookback_window=6, prediction_horizon=3,
              short_name="windowed SVR").fit(X, None)
    np.testing.assert_allclose(model.forecasts_, rolling_reference(model, X[-6:], scaled=True)[-1].reshape(-1, 2))
    # the test is case-sensitive: "svr" leaves the scaler out of the rolling prediction
    unscaled = R(regressor=plain_pipeline(scaled=True), lookback_window=6, prediction_horizon=2,
                 short_name="svr").fit(X, None)
    np.testing.assert_allclose(unscaled.forecasts_, rolling_reference(unscaled, X[-6:])[-1].reshape(-1, 2))


def test_exogenous_columns_of_the_plain_road():
    X = np.column_stack([table(), np.arange(40.0) % 7])
    model = R(feature_columns=[0, 1, 2], target_columns=[0, 1], regressor=plain_pipeline(), lookback_window=6,
              prediction_horizon=3)
    model.is_exogenous_pipeline_ = False  # the plain road, with the third column rolled as exogenous
    model.exogenous_imputer = SimpleImputer().fit(X[:, 2:])
    model.fit(X, None)
    r = model._predict_rolling(X[-6:], supporting_features=None)
    assert r.shape == (6, 6)


def test_horizon_zero_gives_no_rolling_prediction(plain):
    model, X = plain
    model.prediction_horizon = 0
    assert model._predict_rolling(X[-6:]) is None
    assert model.predict(X[-2:]).shape == (0, 2) and model.predict(X[-2:], prediction_type="rowwise").shape == (2, 0, 2)
    assert R(regressor=plain_pipeline(), lookback_window=6, prediction_horizon=0).fit(X, None).forecasts_.shape == (0, 2)


def test_debug_lines(plain, capsys):
    model, X = plain
    model.prediction_horizon = 1
    model.debug = True
    model._predict_rolling(X[-6:])
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == ["targets: [0, 1]", "exogenous: []", "Xt: (6, 6)"] and lines[-1] == "yt (6, 2)"


# ------------------------------------------------------------------ the exogenous road

@pytest.fixture
def exogenous():
    X = table()
    return R(feature_columns=[0, 1], target_columns=[0], regressor=exogenous_pipeline(), lookback_window=6,
             prediction_horizon=3).fit(X, None), X


def test_exogenous_forecast(exogenous):
    model, X = exogenous
    assert model.is_exogenous_pipeline_ and isinstance(model.exogenous_imputer, SimpleImputer)
    means = np.full((3, 1), X[:, 1].mean())
    np.testing.assert_allclose(model.forecasts_, exogenous_forecast_reference(model, X[-6:], means))
    assert model.predict().shape == (3, 1)
    future = np.array([[4.0], [4.5], [5.5]])
    np.testing.assert_allclose(model.predict(supporting_features=future),
                               exogenous_forecast_reference(model, X[-6:], future))
    new = table(43, seed=4)[40:]
    np.testing.assert_allclose(model.predict(new, supporting_features=future),
                               exogenous_forecast_reference(model, np.vstack([X, new])[-6:], future))


def test_exogenous_forecast_with_a_wrong_block_warns_and_ignores_it(exogenous, caplog):
    model, X = exogenous
    new = table(42, seed=5)[40:]
    with caplog.at_level(logging.WARNING, logger=wtr.__name__):
        got = model.predict(new, supporting_features=np.zeros((4, 1)))
    assert [r.getMessage() for r in caplog.records] == [Messages.get_message(3, 1, message_id="VERERIVEZIRU0008W")]
    np.testing.assert_allclose(got, model.predict(new))


def test_exogenous_rowwise_and_look_ahead_limit(exogenous):
    model, X = exogenous
    new = table(44, seed=6)[40:]
    assert model.predict(new, prediction_type="rowwise").shape == (4, 3, 1)
    model.regressor_.steps[0][1].lookahead_window = 2
    with pytest.raises(ValueError, match="Features based on lookahead greater than one is not supported for one "
                                         "step ahead models."):
        model.predict(new)


# ------------------------------------------------------------------ the row-mean road

@pytest.fixture
def row_mean():
    X = table()
    return R(regressor=Pipeline([("ridge", Ridge(alpha=0.1))]), lookback_window=5, prediction_horizon=3,
             row_mean_center=True).fit(X, None), X


def test_row_mean_forecast(row_mean):
    model, X = row_mean
    assert model.forecasts_.shape == (3, 2)
    np.testing.assert_allclose(model.forecasts_, row_mean_reference(model, X), rtol=1e-10)
    new = table(42, seed=7)[40:]
    np.testing.assert_allclose(model.predict(new), row_mean_reference(model, np.vstack([X, new])), rtol=1e-10)
    assert model.predict(new, prediction_type="rowwise").shape == (2, 3, 2)


def test_row_mean_continuation_advances_every_lag_block():
    class Fixed:
        def predict(self, X):
            return np.zeros((len(X), 2))
    model = R(lookback_window=3, prediction_horizon=2, row_mean_center=True)
    window = np.array([[1.0, 2, 4, 10, 20, 40]])
    out = model._predict_rolling_recursive(X=window.copy(), model=Fixed(), remaining_prediction_horizon=2)
    # step 1 predicts each block's mean; the next window is a1 a2 pa b1 b2 pb
    pa, pb = np.mean([1, 2, 4]), np.mean([10, 20, 40])
    np.testing.assert_allclose(out[0, :2], [pa, pb])
    np.testing.assert_allclose(out[0, 2:], [np.mean([2, 4, pa]), np.mean([20, 40, pb])])
    assert model._predict_rolling_recursive(window.copy(), Fixed(), 0).shape == (1, 2)


def test_row_mean_needs_a_one_step_pipeline_and_aligned_columns():
    X = table()
    for regressor in (plain_pipeline(), Pipeline([])):  # several steps or none: the catalogue's text
        model = R(regressor=regressor, row_mean_center=True, lookback_window=5)
        with pytest.raises(ValueError) as got:
            model.fit(X, None)
        assert str(got.value) == Messages.get_message(message_id="VERERIVEZIRU0013E")
        assert model.cached_last_window_train_set_ is None and not hasattr(model, "regressor_")
    with pytest.raises(ValueError, match="same order"):
        R(feature_columns=[0, 1], target_columns=[1, 0], regressor=Pipeline([("r", Ridge())]),
          row_mean_center=True, lookback_window=5).fit(X, None)


PLAIN_SHAPE = "a pipeline of a window transformer, an imputer and the estimator as its last step"
SCALED_SHAPE = ('a pipeline of a window transformer, an imputer, a scaler (short_name holds "SVR") and the estimator '
                "as its last step")
ROW_MEAN_SHAPE = "a pipeline whose one step is the estimator (row_mean_center windows the rows itself)"


@pytest.mark.parametrize("regressor, settings, shape", [
    (None, {}, PLAIN_SHAPE),  # the default: the base would fit a bare linear model
    (Ridge(), {}, PLAIN_SHAPE),
    (Pipeline([("ridge", Ridge())]), {}, PLAIN_SHAPE),
    (Pipeline([("window", SmallDataWindowTransformer(3, True)), ("impute", "passthrough"), ("lr", LinearRegression())]),
     {}, PLAIN_SHAPE),
    (Pipeline([("window", SmallDataWindowTransformer(3, True)), ("impute", SimpleImputer()),
               ("scale", StandardScaler())]), {}, PLAIN_SHAPE),  # no estimator last
    (plain_pipeline(), {"short_name": "SVR"}, SCALED_SHAPE),  # no scaler for an "SVR" model
    (Ridge(), {"row_mean_center": True}, ROW_MEAN_SHAPE),
    (None, {"row_mean_center": True}, ROW_MEAN_SHAPE),
])
def test_a_regressor_the_prediction_cannot_read_is_refused_before_any_work(regressor, settings, shape):
    model = R(regressor=regressor, lookback_window=5, **settings)
    with pytest.raises(ValueError) as got:
        model.fit(np.sin(np.arange(120.0) / 4).reshape(-1, 1), None)
    assert str(got.value) == (f"The 'regressor' parameter of ZentraWindowTransformedTargetRegressor must be {shape}. "
                              f"Got {regressor!r} instead.")
    assert model.cached_last_window_train_set_ is None and model.forecasts_ is None
    assert not hasattr(model, "regressor_") and model.feature_columns is None


def test_the_pipelines_the_prediction_reads_fit():
    X = table()
    for model in (R(regressor=plain_pipeline(), lookback_window=5, prediction_horizon=2),
                  R(regressor=plain_pipeline(scaled=True), short_name="SVR", lookback_window=5, prediction_horizon=2),
                  R(regressor=Pipeline([("ridge", Ridge())]), row_mean_center=True, lookback_window=5)):
        assert np.isfinite(model.fit(X, None).predict()).all()


def test_row_mean_of_big_endian_rows():
    X = table()
    big = X.astype(">f8")
    native = R(regressor=Pipeline([("r", Ridge())]), lookback_window=5, prediction_horizon=2, row_mean_center=True)
    swapped = clone(native)
    np.testing.assert_allclose(swapped.fit(big, None).forecasts_, native.fit(X, None).forecasts_)
    assert swapped.cached_last_window_train_set_.dtype.str == ">f8"


# ------------------------------------------------------------------ entry points and failures

def test_prediction_errors(plain):
    model, X = plain
    bad = X[-2:].copy()
    bad[0, 0] = NAN
    with pytest.raises(Exception, match=text("VERERIVEZIRU0067E")):
        model.predict(bad)
    inf = X[-2:].copy()
    inf[0, 0] = np.inf
    with pytest.raises(ValueError, match="infinity"):  # passes the check; the pipeline's imputer refuses it
        model.predict(inf)
    with pytest.raises(ValueError, match=r"\{'sliding'\}"):
        model.predict(prediction_type="sliding")
    with pytest.raises(TypeError, match="unhashable type: 'list'"):  # the set of the message refuses it
        model.predict(prediction_type=["sliding"])
    with pytest.raises(ValueError, match=text("VERERIVEZIRU0012E")):
        model.predict(prediction_type="rowwise")
    with pytest.raises(ValueError, match=text("VERERIVEZIRU0090E")):
        model.predict(prediction_type="rowwise", supporting_features=[[1.0]])
    with pytest.raises(Exception, match=text("VERERIVEZIRU0055E", "")) as err:
        model.predict_forecast(np.zeros((2, 3)))
    assert type(err.value) is Exception and "dimension" in str(err.value)
    assert R().predict_forecast() is None


def test_a_failed_fit_leaves_the_earlier_state(plain):
    model, X = plain
    window, forecast, fitted = model.cached_last_window_train_set_, model.forecasts_, model.regressor_
    model.set_params(regressor=Pipeline([("window", SmallDataWindowTransformer(3, True)),
                                         ("impute", SimpleImputer()), ("lr", Ridge(alpha="x"))]))
    with pytest.raises(Exception):
        model.fit(table(50, seed=9), None)
    assert model.cached_last_window_train_set_ is window and model.forecasts_ is forecast
    assert model.regressor_ is fitted


def test_a_given_target_is_not_used(plain):
    model, X = plain
    with pytest.warns(UserWarning, match="not used"):
        model.fit(X, X[:, :1] * 0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.fit(X, X.copy())  # the target columns themselves: nothing to say
    np.testing.assert_allclose(model.forecasts_, R(regressor=plain_pipeline(), lookback_window=6,
                                                   prediction_horizon=3).fit(X, None).forecasts_)
    model.use_target_columns_ = False  # then y is the target as given
    before = model.forecasts_
    assert not np.allclose(model.fit(X, X[:, ::-1]).forecasts_, before)


def test_pickle_and_clone(exogenous):
    model, X = exogenous
    restored = pickle.loads(pickle.dumps(model))
    assert restored.func == restored.function
    new = table(43, seed=8)[40:]
    np.testing.assert_array_equal(restored.predict(new), model.predict(new))
    fresh = clone(model)
    assert fresh.forecasts_ is None and fresh.exogenous_imputer is None and fresh.is_exogenous_pipeline_


def test_exogenous_road_without_look_ahead_feeds_the_next_known_values():
    X = table()
    model = R(feature_columns=[0, 1], target_columns=[0], lookback_window=6, prediction_horizon=3,
              regressor=Pipeline([("window", SmallDataWindowTransformer(3)), ("impute", SimpleImputer()),
                                  ("lr", LinearRegression())])).fit(X, None)
    future = np.array([[4.0], [NAN], [6.0]])  # a gap of the block is filled with the training mean
    filled = np.where(np.isnan(future), X[:, 1].mean(), future)
    steps = [s for _, s in model.regressor_.steps]
    grown, expected = X[-6:].copy(), []
    for k in range(3):
        y = steps[-1].predict(steps[1].transform(steps[0].transform(grown))[-1:])[0]
        expected.append(y)
        grown = np.vstack([grown, [y, filled[k, 0]]])
    np.testing.assert_allclose(model.predict(supporting_features=future), np.reshape(expected, (3, 1)))


# ------------------------------------------------------------------ grid search

def test_grid_search_over_one_step_forecasts():
    # The README example.  Row t of a rowwise_2d prediction forecasts row t + 1, so the scored
    # truth y is the table moved up one row; fit itself learns from the target columns of X.
    from sklearn.model_selection import GridSearchCV, TimeSeriesSplit

    t = np.arange(120.0)
    table = np.column_stack([np.sin(t / 5) + 0.02 * t, np.cos(t / 7)])   # 120 rows, two series

    inner = Pipeline([("window", SmallDataWindowTransformer(5, cache_last_window_trainset=True)),
                      ("impute", SimpleImputer()), ("ridge", Ridge())])
    model = ZentraWindowTransformedTargetRegressor(regressor=inner, lookback_window=10,
                                                   estimator_prediction_type="rowwise_2d")
    grid = {"regressor__window__lookback_window": [3, 5, 8], "regressor__ridge__alpha": [0.1, 1.0]}
    search = GridSearchCV(model, grid, cv=TimeSeriesSplit(3))
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="fit takes the target")   # y is only the scores' truth
        search.fit(table[:-1], table[1:])

    scores = search.cv_results_["mean_test_score"]
    assert scores.shape == (6,) and np.isfinite(scores).all()
    assert len(set(np.round(scores, 12))) > 1   # the searched window sizes change the forecasts
    # each score is R² of the test rows' one-step forecasts against the rows that follow them
    train, test = list(TimeSeriesSplit(3).split(table[:-1]))[-1]
    best = clone(model).set_params(**search.best_params_)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="fit takes the target")
        best.fit(table[train], None)
    forecasts = best.predict_rowwise_2d(table[test])
    assert search.cv_results_["split2_test_score"][search.best_index_] == pytest.approx(
        r2_score(table[test + 1], forecasts), rel=1e-12)
    # refitted on every row: the forecast of the row after the table
    assert search.best_estimator_.predict(prediction_type="forecast").shape == (1, 2)
