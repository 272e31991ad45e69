import inspect
import logging
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.compose import TransformedTargetRegressor
from sklearn.ensemble import GradientBoostingRegressor, RandomForestRegressor
from sklearn.exceptions import ConvergenceWarning, DataConversionWarning
from sklearn.linear_model import HuberRegressor, LinearRegression, Ridge
from sklearn.multioutput import MultiOutputRegressor
from sklearn.neighbors import KNeighborsRegressor
from sklearn.neural_network import MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVR, LinearSVR
from sklearn.metrics import mean_absolute_error
from sklearn.metrics._scorer import neg_mean_absolute_error_scorer

from zentra_ts_libs.deps.drell.preprocessing import window_tensor_transforms as wtt
from zentra_ts_libs.deps.drell.preprocessing.transformer import DualTransformer, XYScaler
from zentra_ts_libs.deps.drell.time_series import pipeline as package
from zentra_ts_libs.deps.drell.time_series.models.base import StateSpaceEstimator
from zentra_ts_libs.deps.drell.time_series.pipeline import _forecaster
from zentra_ts_libs.deps.drell.time_series.pipeline._forecaster import Forecaster


def series(rows=60, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows, dtype=float)
    return np.column_stack([np.sin(t / 5) + 0.01 * rng.normal(size=rows), np.cos(t / 7), t / rows])


def make(window=None, final=None, **kw):
    params = dict(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=4, pred_win=2)
    params.update(kw)
    window = window if window is not None else wtt.Flatten()
    return Forecaster([("window", window), ("lr", final if final is not None else LinearRegression())], **params)


class Recorder(BaseEstimator):
    """A step declaring some window names; records its set_params calls."""

    def __init__(self, lookback_win=None, pred_win=None):
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.calls = []

    def set_params(self, **params):
        self.calls.append(params)
        return super().set_params(**params)

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


class Plain:
    def get_params(self, deep=True):
        return {}

    def set_params(self, **kw):
        raise AssertionError("no window parameter should reach this step")

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


# ------------------------------------------------------------------ class, constructor, imports

def test_the_package_and_module_give_one_class_with_keyword_only_parameters():
    assert package.Forecaster is Forecaster
    sig = inspect.signature(Forecaster)
    assert list(sig.parameters)[0] == "steps"
    assert all(p.kind is p.KEYWORD_ONLY for name, p in sig.parameters.items() if name != "steps")
    f = Forecaster([("lr", LinearRegression())])
    assert f.scoring is neg_mean_absolute_error_scorer
    assert not hasattr(f, "memory") and not hasattr(f, "verbose")
    with pytest.raises(TypeError):
        Forecaster([("lr", LinearRegression())], [0])
    f.set_scoring("s")
    assert f.get_params(deep=False)["scoring"] == "s"
    assert _forecaster.LOGGER.name == _forecaster.__name__


# ------------------------------------------------------------------ input check and parameter push

def test_check_X_converts_a_copy_and_passes_frames():
    f = Forecaster([("lr", LinearRegression())], feature_columns=[0, 1], target_columns=[1, 2])
    X = np.arange(12).reshape(3, 4)
    out = f._check_X(X)
    assert out is not X and out.dtype == object and X.dtype.kind == "i"
    assert all(isinstance(v, float) for v in out[:, :3].ravel())
    assert all(isinstance(v, (int, np.integer)) for v in out[:, 3])
    frame = pd.DataFrame(X)
    assert f._check_X(frame) is frame
    with pytest.raises(TypeError):
        Forecaster([("lr", LinearRegression())])._check_X(X)


def test_the_push_reaches_declared_names_only_in_one_call_per_step():
    rec, plain = Recorder(), Plain()
    f = Forecaster([("rec", rec), ("plain", plain), ("final", Recorder())], lookback_win=3, pred_win=2,
                   feature_columns=[0])
    f._set_steps_for_fit()
    assert rec.calls == [{"lookback_win": 3, "pred_win": 2}]
    assert f.steps[2][1].calls == [{"lookback_win": 3, "pred_win": 2}]


def test_fit_pushes_none_for_unset_names_into_the_window_step():
    window = wtt.Flatten(time_column="time")
    make(window).fit(series())
    assert window.time_column is None and window.lookback_win == 4 and window.feature_columns == [0, 1]


# ------------------------------------------------------------------ look-back rows

@pytest.mark.parametrize("lookback, stored", [(3, 3), ([2, [0, 4]], 5), (0, None), ([], None)])
def test_lookback_rows_are_a_copy_of_the_last_m_rows(lookback, stored):
    X = series(100)
    f = make(Recorder(), final=Plain(), lookback_win=lookback, store_lookback_history=True)
    f.steps[-1] = ("final", Recorder())
    f.fit(X)
    if stored is None:
        assert f.lookback_data_X is None
    else:
        np.testing.assert_array_equal(f.lookback_data_X.astype(float), X[-stored:])
        X[-1, 0] = 99.0
        assert f.lookback_data_X[-1, 0] != 99.0


def test_lookback_rows_of_a_short_table_and_flag_off():
    f = make(Recorder(), lookback_win=[2, [0, 4]], store_lookback_history=True)
    f.steps[-1] = ("final", Recorder())
    f._store_lookback_history_X(series(3))
    assert f.lookback_data_X.shape == (3, 3)
    g = make()
    g.fit(series())
    assert not hasattr(g, "lookback_data_X")
    with pytest.raises(Exception, match="Lookback information is not stored inside model"):
        g._store_lookback_history_X(series())
    with pytest.raises(Exception, match="Lookback information is not stored inside model"):
        g._add_lookback_history_to_X(series())


@pytest.mark.parametrize("lookback", [np.int64(4), np.int32(4), np.uint8(4), [np.int64(3), 4], [3, np.int64(4)]])
def test_a_lookback_of_any_integer_type_works_as_the_int_it_holds(lookback):
    # a computed look-back (the anomaly job's choice) is often a numpy integer
    X = series()
    as_int = [int(v) for v in lookback] if isinstance(lookback, list) else int(lookback)
    got = make(lookback_win=lookback, store_lookback_history=True).fit(X)
    want = make(lookback_win=as_int, store_lookback_history=True).fit(X)
    np.testing.assert_array_equal(got.lookback_data_X, want.lookback_data_X)
    np.testing.assert_allclose(got.predict(None), want.predict(None), rtol=1e-12)
    np.testing.assert_allclose(got.predict(X, "sliding"), want.predict(X, "sliding"), rtol=1e-12)


@pytest.mark.parametrize("lookback", [4.0, np.float64(4.0)])
def test_a_float_lookback_is_refused_as_the_window_steps_refuse_it(lookback):
    for store in (False, True):
        with pytest.raises(TypeError, match="4.0"):
            make(lookback_win=lookback, store_lookback_history=store).fit(series())


@pytest.mark.parametrize("columns", [{}, {"feature_columns": [0], "target_columns": [0]}])
def test_a_forecaster_without_lookback_over_a_regressor_asks_for_it(columns):
    f = Forecaster([("window", wtt.Flatten()), ("lr", LinearRegression())], **columns)
    with pytest.raises(Exception, match="^Set the lookback window to integer value$") as err:
        f.fit(series())
    assert type(err.value) is Exception


def test_unset_or_unresolved_lookback_is_refused_before_any_step_changes():
    rec = Recorder()
    f = Forecaster([("rec", rec), ("lr", LinearRegression())], feature_columns=[0], target_columns=[0])
    with pytest.raises(Exception, match="^Set the lookback window to integer value$"):
        f.fit(series())
    with pytest.raises(Exception, match="^Set the lookback window$"):
        f._get_fit_X_y(series())
    f.set_params(lookback_win="auto", store_lookback_history=True)
    with pytest.raises(TypeError, match="lookback_win"):
        f.fit(series())
    assert rec.calls == []


# ------------------------------------------------------------------ prediction on the main road

@pytest.mark.parametrize("window", [wtt.Flatten, wtt.LocalizedFlatten])
@pytest.mark.parametrize("store", [False, True])
def test_all_prediction_types_with_and_without_history(window, store):
    X = series()
    n, m, P = len(X), 4, 2
    f = make(window(), store_lookback_history=store).fit(X)
    extra = m if store else 0
    assert f.predict(X).shape == (P, 2)
    assert f.predict(X, "rolling").shape == (n + extra + P - m - P + 1, 2 * P)
    assert f.predict(X, "training").shape == (n - m - P + 1, 2 * P)
    assert f.predict(X, "sliding").shape == (n + extra - m - P + 1, 2 * P)
    if store:
        # the horizon right after the training table, with only the stored rows
        np.testing.assert_allclose(f.predict(None), f.predict(X[:0]))


def test_flatten_forecast_matches_a_hand_computation():
    X = series()
    f = make().fit(X)
    lr = f.steps[-1][1]
    # the one window: rows n-4 .. n-1 of the two feature columns, flattened as Flatten does
    window = wtt.Flatten(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=4, pred_win=2)
    Xt, _ = window.fit_transform(np.vstack([X[-4:], np.zeros((2, 3))]))
    expected = lr.predict(Xt).reshape(-1, 2)
    np.testing.assert_allclose(f.predict(X), expected)
    np.testing.assert_allclose(f._get_predict_X(X), Xt)


def test_forecast_row_cut_and_its_error():
    X = series(20)
    f = make(Recorder(), feature_columns=[0], target_columns=[0], lookback_win=3, pred_win=2)
    f.steps[-1] = ("final", Recorder())
    prepared = f._get_predict_X(X[:3])
    assert prepared.shape == (5, 3) and np.all(prepared[3:] == 0.0)
    with pytest.raises(Exception, match=r"^lookback window cannot be greater than the data-set size\.$"):
        f._get_predict_X(X[:2])
    f.lookback_win = 0
    assert f._get_predict_X(X).shape == (2, 3)
    f.pred_win = 0
    assert f._get_predict_X(X, "rolling").shape == (20, 3)


@pytest.mark.parametrize("name, value", [("lookback_win", "auto"), ("pred_win", None), ("pred_win", np.arange(2))])
def test_unresolved_settings_at_prediction_are_type_errors(name, value):
    X = series()
    f = make().fit(X)
    setattr(f, name, value)
    with pytest.raises(TypeError, match=name):
        f.predict(X) if name == "lookback_win" else f.score(X)


def test_a_row_setting_past_64_bits_overflows():
    X = series()
    f = make().fit(X)
    f.pred_win = 2 ** 64
    with pytest.raises(OverflowError):
        f.score(X)


def test_training_never_joins_the_stored_rows():
    X = series()
    f = make(store_lookback_history=True).fit(X)
    assert f._get_predict_X(X, "training").shape[0] == len(X) - 4 - 2 + 1
    assert f._get_predict_X(X, "sliding").shape[0] == len(X) - 2 + 1


def test_predict_leaves_the_callers_array_and_the_stored_rows_unchanged():
    X = series()
    f = make(store_lookback_history=True).fit(X)
    before, stored = X.copy(), f.lookback_data_X.copy()
    f.predict(X)
    f.predict(None)
    np.testing.assert_array_equal(X, before)
    np.testing.assert_array_equal(f.lookback_data_X, stored)


# ------------------------------------------------------------------ fit pass: tuples, widening, logging

def test_step_results_tuple_rule():
    class Triple(Recorder):
        def fit_transform(self, X, y=None):
            return X[:, :2], np.ones(len(X)), "dropped"

    class ArrayOnly(Recorder):
        def fit_transform(self, X, y=None):
            return X * 2

    f = Forecaster([("a", Triple()), ("b", ArrayOnly()), ("lr", LinearRegression())], lookback_win=1)
    Xt, yt = f._forward_fit_data_transformation(np.ones((4, 3)), np.zeros(4))
    assert Xt.shape == (4, 2) and np.all(Xt == 2) and np.all(yt == 1)


def test_xy_scaler_without_fit_transform_gets_x_and_y():
    seen = {}

    class Pair(XYScaler):
        def get_params(self, deep=True):
            return {}

        def fit(self, X, y):
            seen["fit"] = y is not None
            return self

        def transform(self, X, y=None):
            seen.setdefault("transform", []).append(y is not None)
            return (X + 1, y) if y is not None else X + 1

    f = Forecaster([("xy", Pair()), ("lr", LinearRegression())], lookback_win=1)
    Xt, yt = f._forward_fit_data_transformation(np.zeros((4, 2)), np.arange(4.0))
    assert seen == {"fit": True, "transform": [True]} and np.all(Xt == 1)
    f._forward_data_transformation(np.zeros((4, 2)))
    assert seen["transform"] == [True, False]


@pytest.fixture
def column_transformer():
    from zentra_ts_libs.deps.drell.preprocessing.column_window_transformer import TSColumnTransformer as base

    class Generated(base):
        """Squares of the feature columns, appended (the hooks return a table of X's width whose
        feature columns hold the generated values)."""

        def _generate_fit_features(self, X):
            self.n_features_ = X.shape[1]
            self.n_features_created_ = len(self.feature_columns)
            return self._generate_transform_features(X)

        def _generate_transform_features(self, X):
            Z = np.asarray(X, dtype=float).copy()
            Z[:, self.feature_columns] = Z[:, self.feature_columns] ** 2
            return Z

    return Generated


@pytest.mark.parametrize("lookback, widened", [(3, [3, 3, 1, 1]), ([3, 4], [3, 4, 1, 1])])
def test_a_column_transformer_widens_the_later_window_step(column_transformer, lookback, widened):
    X = np.column_stack([series(40), series(40, 1)[:, :2]])  # 5 columns
    window = wtt.Flatten()
    final = LinearRegression()
    f = Forecaster([("gen", column_transformer(feature_columns=[0, 1])), ("window", window), ("lr", final)],
                   feature_columns=[0, 1], target_columns=[0], lookback_win=lookback, pred_win=2)
    f.fit(X)
    assert window.feature_columns == [0, 1, 5, 6] and window.lookback_win == widened
    assert f.feature_columns == [0, 1] and f.lookback_win == lookback
    assert f.predict(X).shape == (2, 1)
    assert f.predict(X, "sliding").shape[1] == 2
    # the next fit starts again from the pipeline's own lists
    f.fit(X)
    assert window.feature_columns == [0, 1, 5, 6]


def test_a_feature_union_widens_and_a_replacing_step_keeps_the_width(column_transformer):
    from sklearn.pipeline import FeatureUnion
    from sklearn.preprocessing import FunctionTransformer
    X = series(40)
    window = wtt.Flatten()
    union = FeatureUnion([("same", FunctionTransformer()), ("first", FunctionTransformer(lambda a: a[:, :1]))])
    f = Forecaster([("u", union), ("window", window), ("lr", LinearRegression())], feature_columns=[0, 1],
                   target_columns=[0], lookback_win=3, pred_win=1)
    f.fit(X.astype(float))
    assert window.feature_columns == [0, 1, 3] and window.lookback_win == [3, 3, 1]
    window2 = wtt.Flatten()
    g = Forecaster([("gen", column_transformer(feature_columns=[0, 1, 2], replace=True)), ("window", window2),
                    ("lr", LinearRegression())], feature_columns=[0, 1], target_columns=[0], lookback_win=3, pred_win=1)
    g.fit(X)
    assert window2.feature_columns == [0, 1] and window2.lookback_win == [3, 3]


def test_a_step_that_drops_columns_logs_its_name(caplog):
    class Drop(Recorder):
        def fit_transform(self, X, y=None):
            return X[:, :1]

    f = Forecaster([("dropper", Drop()), ("lr", LinearRegression())], lookback_win=1)
    with caplog.at_level(logging.INFO, logger=_forecaster.__name__):
        f._forward_fit_data_transformation(np.ones((4, 3)), np.zeros(4))
    assert [r.getMessage() for r in caplog.records] == [
        "Applying dropper has reduced the number of columns. It may results in violation"]


# ------------------------------------------------------------------ inverse pass

class Target(wtt.TargetTransformer):
    def __init__(self, out):
        self.out = out

    def get_params(self, deep=True):
        return {}

    def fit_transform(self, X, y=None):
        return X

    def inverse_transform(self, y):
        return self.out


class Dual(DualTransformer):
    def get_params(self, deep=True):
        return {}

    def fit_transform(self, X, y=None):
        return X

    def inverse_transform(self, y):
        return y * 10


def test_inverse_relayout_by_target_blocks():
    r = np.arange(21.0).reshape(7, 3)  # r6 does not fill a group of two targets
    f = Forecaster([("t", Target(r)), ("lr", LinearRegression())], target_columns=[0, 1], pred_win=3)
    out = f._inverse_data_transformation(None)
    expected = [[r[2 * i][0], r[2 * i + 1][0], r[2 * i][1], r[2 * i + 1][1], r[2 * i][2], r[2 * i + 1][2]]
                for i in range(3)]
    np.testing.assert_array_equal(out, expected)
    f.steps[0] = ("t", Target(r[:1]))
    assert f._inverse_data_transformation(None).shape[0] == 0
    g = Forecaster([("t", Target(np.arange(6.0).reshape(6, 1))), ("lr", LinearRegression())], target_columns=[0, 1],
                   pred_win=1)
    assert g._inverse_data_transformation(None).shape == (3, 2)


def test_the_later_target_step_is_inverted_first_and_one_step_pipelines_pass_through():
    f = Forecaster([("t", Target(np.ones((2, 1)))), ("d", Dual()), ("lr", LinearRegression())], target_columns=[0],
                   pred_win=1)
    np.testing.assert_array_equal(f._inverse_data_transformation(np.zeros((2, 1))), np.ones((2, 1)))
    f.steps = [("d", Dual()), ("t", Target(np.full((2, 1), 3.0))), ("lr", LinearRegression())]
    np.testing.assert_array_equal(f._inverse_data_transformation(np.zeros((2, 1))), np.full((2, 1), 30.0))
    one = Forecaster([("lr", LinearRegression())])
    y = np.ones(3)
    assert one._inverse_data_transformation(y) is y
    X = np.ones((2, 2))
    assert one._forward_data_transformation(X)[0] is X


@pytest.mark.parametrize("flattener", ["LocalizedFlatten", "DifferenceFlatten", "NormalizedFlatten", "DivisionFlatten",
                                       "DifferenceNormalizedFlatten"])
def test_target_flattener_with_horizon_above_one_and_two_targets(flattener):
    X = series(80) + 2.0
    f = make(getattr(wtt, flattener)(), pred_win=3).fit(X)
    forecast = f.predict(X)
    assert forecast.shape == (3, 2)
    sliding = f.predict(X, "sliding")
    assert sliding.shape == (80 - 4 - 3 + 1, 6)
    # row r lists step 1 of both targets, then step 2, ...: the forecast is the last sliding row's layout
    full = f.predict(np.vstack([X, np.zeros((3, 3))]), "sliding")[-1]
    np.testing.assert_allclose(forecast.ravel(), full)


# ------------------------------------------------------------------ state-space final step

class StateModel(StateSpaceEstimator, BaseEstimator):
    def __init__(self, lookback_win=None):
        self.lookback_win = lookback_win

    def fit(self, X, y=None):
        self.rows_ = len(X)
        return self

    def predict(self, X, prediction_type=None):
        self.seen_ = (len(X), prediction_type)
        return np.arange(4.0)


def test_state_space_final_step_gets_the_table_and_the_prediction_type():
    X = series(30)
    model = StateModel(lookback_win=7)
    f = Forecaster([("m", model)], feature_columns=[0], target_columns=[0, 1], store_lookback_history=True)
    f.fit(X)
    assert model.lookback_win is None and not hasattr(f, "lookback_data_X") and model.rows_ == 30
    out = f.predict(X)
    assert model.seen_ == (30, "forecast") and out.shape == (2, 2)
    assert f.predict(X, "sliding").shape == (4,)
    with pytest.raises(ValueError, match="StateSpaceEstimator"):
        f.predict_interval(X)


def test_trend_residual_forecaster_as_the_final_step():
    from zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster import TrendToResidualForecaster
    X = series(60)[:, :1]
    f = Forecaster([("m", TrendToResidualForecaster())], feature_columns=[0], target_columns=[0], lookback_win=4,
                   pred_win=3)
    f.fit(X)
    assert isinstance(f.steps[-1][1], StateSpaceEstimator)
    assert f.steps[-1][1].lookback_win == 4 and f.steps[-1][1].pred_win == 3
    forecast = f.predict(X)
    assert forecast.shape == (3, 1) and np.all(np.isfinite(forecast))


# ------------------------------------------------------------------ interval regressor

class Interval(BaseEstimator):
    def __init__(self, estimator=None):
        self.estimator = estimator

    def fit(self, X, y):
        self.fitted_ = self.estimator.fit(X, y)
        return self

    def predict(self, X, alpha=0.05):
        y = self.fitted_.predict(X).reshape(len(X), -1)
        return y, np.stack([y - 1, y + 1], axis=1)


# One target and one step make a one-column target.  scikit-learn's estimators that would turn it
# into a vector themselves (with a DataConversionWarning) are handed the vector; the others, and
# every estimator outside scikit-learn, the column as it is.
@pytest.mark.parametrize("final, vector", [
    (GradientBoostingRegressor(n_estimators=10, random_state=0), True),
    (MLPRegressor(hidden_layer_sizes=(5,), max_iter=30, random_state=0), True),
    (LinearSVR(random_state=0), True),
    (HuberRegressor(), True),
    (RandomForestRegressor(n_estimators=5, random_state=0), True),
    (make_pipeline(StandardScaler(), SVR()), True),
    (LinearRegression(), False),
    (KNeighborsRegressor(3), False),
    (make_pipeline(StandardScaler(), Ridge()), False),
    (TransformedTargetRegressor(regressor=SVR()), False),
    (MultiOutputRegressor(SVR()), False),
], ids=lambda v: type(v).__name__ if not isinstance(v, bool) else str(v))
def test_a_one_column_target_reaches_the_final_estimator_in_the_form_it_learns_from(final, vector):
    X = series()
    model = make(final=clone(final), target_columns=[0], pred_win=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DataConversionWarning)
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(X)
    Xt, yt = make(final=clone(final), target_columns=[0], pred_win=1)._get_fit_X_y(X)
    assert yt.shape == (len(Xt), 1)
    assert np.ndim(model.steps[-1][1].predict(Xt)) == (1 if vector else 2)
    # the same estimator fitted on the column learns the same: the forecasts do not change
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DataConversionWarning)
        warnings.simplefilter("ignore", ConvergenceWarning)
        reference = clone(final).fit(Xt, yt)
        on_column = make(final=clone(final), target_columns=[0], pred_win=1).fit(X)
    on_column.steps[-1] = ("lr", reference)
    for kind in ("forecast", "sliding"):
        np.testing.assert_allclose(model.predict(X, kind), on_column.predict(X, kind), rtol=1e-12, atol=1e-12)


def test_interval_regressor_is_fitted_on_a_clone_and_answers_predictions():
    X = series()
    final = LinearRegression()
    reg = Interval()
    f = make(final=final, pred_interval_regressor=reg).fit(X)
    assert not hasattr(final, "coef_") and reg.estimator is not final and hasattr(reg.estimator, "coef_")
    plain = make().fit(X)
    np.testing.assert_allclose(f.predict(X), plain.predict(X))
    out = f.predict_interval(X)
    assert out.shape == (2, 6)
    np.testing.assert_allclose(out[:, 2:4], plain.predict(X))
    np.testing.assert_allclose(out[:, :2], out[:, 2:4] - 1)
    np.testing.assert_allclose(out[:, 4:], out[:, 2:4] + 1)
    assert f.predict_interval(X, "sliding").shape == (len(X) - 4 - 2 + 1, 12)


def test_interval_bounds_one_target_and_missing_regressor():
    X = series()
    f = make(feature_columns=[0], target_columns=[0], pred_win=3, pred_interval_regressor=Interval()).fit(X)
    assert f.predict_interval(X).shape == (3, 3)
    with pytest.raises(ValueError, match="pred_interval_regressor"):
        make().fit(X).predict_interval(X)


# ------------------------------------------------------------------ deep-learning set-up

class FakeDL(BaseEstimator):
    def __init__(self, input_dimension=(1, 1), output_dimension=1, output_type=None):
        self.input_dimension = input_dimension
        self.output_dimension = output_dimension
        self.output_type = output_type

    def fit(self, X, y):
        self.y_shape_ = np.shape(y)
        return self


class FakeDLNoType(BaseEstimator):
    def __init__(self, input_dimension=(1, 1), output_dimension=1):
        self.input_dimension = input_dimension
        self.output_dimension = output_dimension

    def fit(self, X, y):
        self.y_shape_ = np.shape(y)
        return self


class Tensor(BaseEstimator):
    def __init__(self, shape=(100, 10, 4)):
        self.shape = shape

    def fit_transform(self, X, y=None):
        return np.zeros(self.shape), np.zeros((self.shape[0], 2, 3))


@pytest.mark.parametrize("final, shape, in_dim, out_dim, y_shape", [
    (FakeDLNoType(), (100, 10, 4), (10, 4), 6, (100, 2, 3)),
    (FakeDL(output_type="flatten"), (100, 10, 4), (10, 4), 6, (100, 6)),
    (FakeDL(output_type="structured"), (100, 10, 4), (10, 4), (2, 3), (100, 2, 3)),
    (FakeDLNoType(input_dimension=(1,)), (100, 12), (12,), 6, (100, 2, 3)),
])
def test_deep_learning_dimensions(monkeypatch, final, shape, in_dim, out_dim, y_shape):
    monkeypatch.setattr(_forecaster, "check_model_type_is_dl", lambda model: model is final)
    f = Forecaster([("t", Tensor(shape)), ("dl", final)], feature_columns=[0], target_columns=[0, 1, 2], lookback_win=1,
                   pred_win=2)
    f.fit(np.zeros((5, 3)))
    assert final.input_dimension == in_dim and final.output_dimension == out_dim and final.y_shape_ == y_shape


def test_deep_learning_set_up_needs_the_wrapper_check_and_a_known_output_type(monkeypatch):
    final = FakeDL()
    f = Forecaster([("t", Tensor()), ("dl", final)], feature_columns=[0], target_columns=[0], lookback_win=1,
                   pred_win=2)
    f.fit(np.zeros((5, 3)))  # not a deep-learning wrapper: no dimensions set
    assert final.input_dimension == (1, 1)
    monkeypatch.setattr(_forecaster, "check_model_type_is_dl", lambda model: True)
    final.output_type = "other"
    with pytest.raises(Exception, match="^Output Dimension is not set properly$"):
        f.fit(np.zeros((5, 3)))


# ------------------------------------------------------------------ scoring

def test_score_matches_a_hand_computation():
    X = series()
    f = make(feature_columns=[0, 1], target_columns=[0, 2]).fit(X)
    n, m, P = len(X), 4, 2
    y_gt = np.hstack([X[j:n - P + j + 1][:, [0, 2]] for j in range(P)])[m:]
    pred = f.predict(X, "sliding")
    assert f.score(X) == pytest.approx(-mean_absolute_error(y_gt, pred))
    assert f.score(X, y="ignored", sample_weight=np.ones(len(y_gt))) == pytest.approx(f.score(X))
    f.set_scoring(type("S", (), {"_sign": 1, "_score_func": staticmethod(lambda a, b: a.shape[0]), "_kwargs": {}})())
    assert f.score(X) == len(y_gt)
    h = make(store_lookback_history=True).fit(X)
    assert h.predict(X, "sliding").shape[0] == n - P + 1


def test_score_uses_an_overriding_predict_and_needs_a_complete_window():
    class Perfect(Forecaster):
        def predict(self, X, prediction_type="forecast"):
            X = np.asarray(X, dtype=float)
            return np.column_stack([X[4:-1, 0], X[5:, 0]])

    X = series()
    f = Perfect([("window", wtt.Flatten()), ("lr", LinearRegression())], feature_columns=[0], target_columns=[0],
                lookback_win=4, pred_win=2).fit(X)
    assert f.score(X) == 0.0
    with pytest.raises(ValueError, match="complete window"):
        f.score(X[:4])


# ------------------------------------------------------------------ pickling and cloning

def test_pickle_round_trip_and_clone():
    X = series()
    f = make(store_lookback_history=True).fit(X)
    g = pickle.loads(pickle.dumps(f))
    assert type(g) is package.Forecaster
    np.testing.assert_array_equal(g.lookback_data_X, f.lookback_data_X)
    np.testing.assert_allclose(g.predict(X), f.predict(X))
    np.testing.assert_allclose(g.predict(None), f.predict(None))
    c = clone(f)
    assert c.get_params(deep=False).keys() == f.get_params(deep=False).keys()
    assert c.scoring._score_func is mean_absolute_error and c.scoring._sign == -1
