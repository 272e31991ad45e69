"""The engine forecaster: construction, model building, training in every family, the
prediction modes, continued training, persistence and the presets."""
import pickle
import sys

import numpy as np
import pytest
from sklearn.base import clone

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.sklearn_wrappers.forecasters import engine_forecaster_wrappers as efw
from zentra_ts_libs.tarvo.engine_forecaster_wrappers import TarvoForecaster as T2
from zentra_ts_libs.utils.score import Score

T = efw.TarvoForecaster
MISSING = "The input data contains missing values"


def seasonal(n, m=12, seed=0, level=10.0):
    t = np.arange(n)
    return level + 3 * np.sin(2 * np.pi * t / m) + np.random.default_rng(seed).normal(0, 0.2, n)


@pytest.fixture(scope="module")
def table():
    return np.column_stack([seasonal(200), seasonal(200, seed=1, level=20)])


# ---- construction and parameters

def test_construction_defaults_and_paths():
    f = T()
    assert (f.algorithm, f.algorithm_type, f.model_name, f.log_transformed) == ("hw", "additive", "hw", True)
    assert f.all_args == {"algorithm": "hw", "algorithm_type": "additive"}
    assert (f.exog_column_indices, f.n_features_, f.n_targets_, f.is_exogenous_pipeline_) == (-1, -1, -1, False)
    assert f.model == [] and f.model_dumps == [] and f.model_update_predict is None and f.name() == "TarvoForecaster"
    assert T is T2 and efw.EXOGENOUS_MODELS == {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"}
    assert T.get_exogenous_modelnames() is efw.EXOGENOUS_MODELS and efw.kx.Forecasters.hw == "hw"
    assert efw.logger.level == 30


@pytest.mark.parametrize("kwargs, exog, n_features, exogenous", [
    ({"feature_column_indices": [0, 1, 2], "target_column_indices": [0]}, [1, 2], 2, False),
    ({"feature_column_indices": [0], "target_column_indices": [0]}, [], -1, False),
    ({"feature_column_indices": [0, 1]}, -1, -1, False),
    ({"algorithm": "ARIMAX"}, -1, -1, True),
])
def test_exogenous_columns_and_flag(kwargs, exog, n_features, exogenous):
    f = T(**kwargs)
    assert (f.exog_column_indices, f.n_features_, f.is_exogenous_pipeline_) == (exog, n_features, exogenous)


def test_engine_keywords_set_params_and_clone():
    f = T(log_transform=False, p_max=3)
    assert f.log_transformed is False and f.all_args["log_transform"] is False
    assert f.get_params()["p_max"] == 3 and clone(f).all_args == f.all_args
    assert f.set_params(p_max=4) is f and f.get_model_params() == {"p_max": 4} and f.algorithm == "hw"
    f.get_model_params()["algorithm"] = "arima"
    assert f.all_args["algorithm"] == "arima"


# ---- model building

class Recorder:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def build(**kwargs):
            self.calls.append((name, kwargs))
            return name
        return build


@pytest.fixture
def builders(monkeypatch):
    rec = Recorder()
    monkeypatch.setitem(sys.modules, morva.forecasters.__name__, rec)
    return rec


def built(f, rows, **kw):
    f._totalsamples = rows
    return f._getModel(**kw)


@pytest.mark.parametrize("kw, rows, builder, expected", [
    ({"algorithm": "arima"}, 200, "arima", {"min_training_data": 199}),
    ({"algorithm": "arima", "min_training_data": 0}, 200, "arima", {"min_training_data": -1}),
    ({"algorithm": "arima"}, None, "arima", {"min_training_data": 0.999999}),
    ({"algorithm": "bats"}, 50, "bats", {"training_sample_size": 49}),
    ({"algorithm": "bats", "training_sample_size": None}, None, "bats", {"training_sample_size": 8}),
    ({"algorithm": "autoforecaster", "min_training_data": 5}, 100, "auto", {"min_training_data": 8}),
    ({"algorithm": "autoforecaster"}, 100, "auto", {"min_training_data": 99}),
    ({"algorithm": "hw", "min_training_data": -1}, 120, "hws",
     {"is_season_length": False, "number_of_samples": -120, "algorithm_type": "additive"}),
    ({"algorithm": "HW", "min_training_data": 2_000_000, "algorithm_type": ""}, 120, "hws",
     {"is_season_length": False, "number_of_samples": 1_000_000, "algorithm_type": "additive"}),
    ({"algorithm": "hw", "samples_per_season": 0.8}, 100, "hws",
     {"samples_per_season": 50, "initial_training_seasons": 2, "algorithm_type": "additive"}),
    ({"algorithm": "hw", "error_history_length": 0.29}, 100, "hws",
     {"error_history_length": 29, "samples_per_season": 25, "initial_training_seasons": 4,
      "algorithm_type": "additive"}),
    ({"algorithm": "ARIMAX_PALR", "disable_difference": True}, 100, "arimax_palr",
     {"disable_difference": True, "difference_all_data": True, "diff_eta": True}),
])
def test_get_model_builders_and_sizes(builders, kw, rows, builder, expected):
    f = T()
    assert built(f, rows, **kw) == builder
    assert builders.calls == [(builder, expected)]


def test_get_model_names_ids_descriptions_and_write_backs(builders):
    f = T()
    built(f, 100, algorithm="hw", algorithm_type="additive")
    assert (f.model_name, f.model_id) == ("hw_additive", "st_")
    assert f.model_description == ("hw_{'algorithm_type': 'additive', 'samples_per_season': 25, "
                                   "'initial_training_seasons': 4}")
    assert (f.all_args["samples_per_season"], f.all_args["initial_training_seasons"]) == (25, 4)
    built(f, 200, **f.all_args)
    assert builders.calls[-1][1]["samples_per_season"] == 25 and builders.calls[-1][1]["initial_training_seasons"] == 4
    f2 = T()
    built(f2, 120, algorithm="hw", min_training_data=0.5, algorithm_type="MULTIPLICATIVE")
    assert f2.model_id == "st_7" and builders.calls[-1][1]["number_of_samples"] == 60
    f3 = T()
    built(f3, 100, algorithm="autoforecaster", min_training_data=None)
    assert f3.all_args["min_training_data"] == 8 and f3.model_id == "st_5"
    with pytest.raises(ZeroDivisionError):
        built(T(), 3, algorithm="hw")
    for bad in ("hw ", "holt", None):
        with pytest.raises(ValueError, match="KX: Algorithm Name not found"):
            built(T(), 100, algorithm=bad)
    with pytest.raises(KeyError):
        built(T(), 100)


# ---- training

@pytest.mark.parametrize("kwargs", [
    {}, {"algorithm_type": "multiplicative"},
    {"samples_per_season": 12, "initial_training_seasons": 3},
    {"samples_per_season": 12, "initial_training_seasons": 3, "algorithm_type": "multiplicative"},
    {"algorithm": "arima"}, {"algorithm": "arma"}, {"algorithm": "bats"}, {"algorithm": "autoforecaster"},
    {"min_training_data": 0.99, "log_transform": False},
])
def test_every_family_trains_and_forecasts(table, kwargs):
    f = T(prediction_horizon=3, **kwargs).fit(table)
    assert f.is_fitted_ and len(f.model) == 2 and f.n_targets_ == 2
    forecast = f.predict()
    assert forecast.shape == (3, 2) and np.isfinite(forecast).all()
    assert np.abs(forecast[:, 0] - 10).max() < 8 and np.abs(forecast[:, 1] - 20).max() < 8


@pytest.mark.parametrize("name", ["arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr"])
def test_exogenous_algorithms(table, name):
    t = np.arange(200)
    X = np.column_stack([t, 5 + 2 * table[:, 1], table[:, 1]])
    f = T(algorithm=name, ts_icol_loc=[0], target_column_indices=[1], feature_column_indices=[1, 2],
          prediction_horizon=2, log_transform=False).fit(X)
    assert f.is_exogenous_pipeline_ and f.exog_column_indices == [2] and f.last_exogenous_values == [X[-1, 2]]
    future = np.array([[20.0], [22.0]])
    forecast = f.predict(supporting_features=future)
    assert forecast.shape == (2, 1)
    assert forecast[:, 0] == pytest.approx(5 + 2 * future[:, 0], abs=1.0)
    history = f.predict(X[-5:])
    assert history.shape == (2, 1)


def test_timestamps_targets_and_column_errors(table):
    X = np.column_stack([np.arange(200) * 10 + 1.9, table])
    f = T(ts_icol_loc=[0], prediction_horizon=2).fit(X)
    assert f.n_targets_ == 2 and f._timestamps[:2] == [1, 11] and f._totalsamples == 200
    assert f.get_train_interval() == 10 and f.get_last_updated() == 1991
    with pytest.raises(RuntimeError, match=r"input time series column \(3\)\."):
        T(ts_icol_loc=[3]).fit(X)
    g = T(target_column_indices=[2, 1], log_transform=False).fit(X)
    assert g.model[0].forecast_at(200) == pytest.approx(T(target_column_indices=[1], log_transform=False)
                                                         .fit(X).model[0].forecast_at(200))


def test_arima_retries_on_more_than_50_rows(monkeypatch):
    sizes = []

    class Untrainable:
        def update_model(self, ts, v):
            pass

        def is_initialized(self):
            return False

    def get_model(self, **kw):
        sizes.append(kw.get("min_training_data"))
        return Untrainable()

    monkeypatch.setattr(T, "_getModel", get_model)
    f = T(algorithm="arima", log_transform=False).fit(np.arange(51.0).reshape(-1, 1))
    assert sizes[1:] == [51, 39, 26, 13, -1] and not hasattr(f, "is_fitted_")
    sizes.clear()
    T(algorithm="ARIMA", log_transform=False).fit(np.arange(50.0).reshape(-1, 1))
    assert len(sizes) == 1


def test_log_transform_switch_off_and_fit_failure(table, monkeypatch):
    X = table.copy()
    X[5, 0] = -3
    f = T(prediction_horizon=2).fit(X)
    assert f.log_transformed is False
    f = T(algorithm="nope")
    with pytest.raises(Exception, match=r"^Failed to Fit Model\.nope$"):
        f.fit(table[:30])
    assert f.model == [None, None]  # every build failed: the columns keep their places
    f = T().fit(table)
    assert f.is_fitted_

    class Broken:
        def reset_model(self):
            pass

        def update_model(self, *a):
            raise RuntimeError("engine refused")

    monkeypatch.setattr(T, "_getModel", lambda self, **kw: Broken())
    with pytest.raises(Exception, match=r"^Failed to Fit Model\.hw_additive$"):
        f.fit(table, _reset_model=True)
    assert f.is_fitted_


def test_multiplicative_search_tries_the_fractions_in_order(monkeypatch, caplog):
    tried = []

    class Never:
        def update_model(self, ts, v):
            pass

        def is_initialized(self):
            return True

        def forecast_at(self, t):
            return 1e9

        def reset_model(self):
            tried.append("reset")

        last_time_updated = 10

    def get_model(self, **kw):
        tried.append(kw.get("min_training_data"))
        return Never()

    monkeypatch.setattr(T, "_getModel", get_model)
    f = T(algorithm_type="multiplicative", log_transform=False)
    f.fit(seasonal(40).reshape(-1, 1) + 10)
    assert tried[1:] == [0.99, 0.9, 0.8, 0.7, 0.5, 0.4, 0.3, "reset"]
    assert "Failed to train/update HW Multiplicative Model." in caplog.text
    assert f.all_args["min_training_data"] == 0.3


def test_prediction_validity():
    f = T()
    assert f.is_prediction_valid(100, 38) and not f.is_prediction_valid(100, 37)
    assert not f.is_prediction_valid(29, 11) and not f.is_prediction_valid(1, -1) and f.is_prediction_valid(0, 0)


# ---- prediction

@pytest.fixture(scope="module")
def fitted(table):
    return T(prediction_horizon=2, log_transform=False).fit(table[:190])


def test_forecast_mode_leaves_the_trained_models(fitted, table):
    before = fitted.predict()
    after_rows = fitted.predict(table[190:195])
    assert not np.array_equal(before, after_rows)
    np.testing.assert_array_equal(fitted.predict(), before)
    np.testing.assert_array_equal(fitted.predict(table[190:195]), after_rows)
    assert fitted.predict(np.empty((0, 2))).shape == (2, 2)
    assert fitted.predict(prediction_horizon=0).shape == (0,)
    with pytest.raises(Exception, match=MISSING):
        fitted.predict(np.array([[np.nan, 1.0]]), prediction_type="sliding_window")
    with pytest.raises(Exception, match="^Possible Reasons: Insufficient samples"):
        T().predict()


def test_sliding_window_layouts(fitted, table):
    rows = table[190:200]
    single = fitted.predict(rows[:5], prediction_type="Sliding_Window", prediction_horizon=1)
    assert single.shape == (5, 2)
    np.testing.assert_array_equal(single[0], fitted.predict(prediction_horizon=1)[0])
    np.testing.assert_array_equal(single[1], fitted.predict(rows[:1], prediction_horizon=1)[0])
    multi = fitted.predict(rows, prediction_type="sliding_window", prediction_horizon=3)
    assert multi.shape == (24, 2)
    np.testing.assert_array_equal(multi[-3:], fitted.predict(rows[:7], prediction_horizon=3))
    assert fitted.predict_multi_step_sliding_window(rows[:3], prediction_horizon=3).shape == (3, 2)
    assert fitted.predict_sliding_window(rows[:5], prediction_horizon=-1).shape == (10, 2)


def test_history_with_time_stamps_skips_old_rows(table, capsys):
    X = np.column_stack([np.arange(200.0), table])
    f = T(ts_icol_loc=[0], prediction_horizon=1, log_transform=False).fit(X[:100])
    np.testing.assert_array_equal(f.predict(X[50:60]), f.predict())
    out = capsys.readouterr().out
    assert out.count("Skipping Update model, current timestamp is older than previous one.") == 10
    with pytest.raises(RuntimeError, match=r"input time series column \(3\)"):
        f.predict(X[100:102], ts_col_loc=3)
    with pytest.raises(RuntimeError, match=r"provided \(1\) to predict does not match .* model \(2\)"):
        f.predict(X[100:102, :2])


def test_path_a_forecasts_become_finite(fitted, monkeypatch):
    f = pickle.loads(pickle.dumps(fitted))

    class Infinite:
        def is_initialized(self):
            return True

        last_time_updated, average_interval = 5, 1

        def forecast_at(self, t):
            return float("inf")

    f.model = [Infinite(), Infinite()]
    assert f.predict_on_history_single(None).tolist() == [[0, 0], [0, 0]]


class Counting:
    """An engine model that records the times and steps it is asked for."""

    def __init__(self, inner, calls):
        self._inner, self._calls = inner, calls

    def __getattr__(self, name):
        return getattr(self._inner, name)

    def forecast_at(self, t):
        self._calls.append(t)
        return self._inner.forecast_at(t)

    def forecast_ahead(self, steps, row):
        self._calls.append(steps)
        return self._inner.forecast_ahead(steps, row)


def test_a_horizon_beyond_the_engine_is_refused_before_any_forecast(fitted, table):
    far = 2 * 10 ** 6
    f, calls = pickle.loads(pickle.dumps(fitted)), []
    f.model = [Counting(m, calls) for m in f.model]
    # the refusal of the first step beyond the engine's reach, asked for first and alone
    with pytest.raises(Exception) as e:
        f.predict(prediction_horizon=far)
    assert str(e.value) == "forecast time 1000190 lies more than 1000000 intervals after the last update 189"
    assert calls == [1000190]
    with pytest.raises(Exception) as e:  # after an update with new rows: the same refusal, from the new end
        fitted.predict(table[190:195], prediction_horizon=far)
    assert str(e.value) == "forecast time 1000195 lies more than 1000000 intervals after the last update 194"
    # exogenous models refuse more than 1000000 steps ahead
    X = np.column_stack([np.arange(200), 5 + 2 * table[:, 1], table[:, 1]])
    g = T(algorithm="arimax", ts_icol_loc=[0], target_column_indices=[1], feature_column_indices=[1, 2],
          prediction_horizon=2, log_transform=False).fit(X)
    calls.clear()
    g.model = [Counting(m, calls) for m in g.model]
    with pytest.raises(Exception) as e:
        g.predict(supporting_features=np.array([[20.0], [22.0]]), prediction_horizon=far)
    assert str(e.value) == "steps must be at most 1000000 (got 1000001)" and calls == [1000001]
    assert fitted.predict(prediction_horizon=3).shape == (3, 2)


def test_continued_training(table, capsys):
    f = T(prediction_horizon=2, log_transform=False).fit(table[:190])
    expected = f.predict(table[190:195])
    f.fit(table[190:195])
    np.testing.assert_array_equal(f.predict(), expected)
    assert f._timestamps[-1] == 189 and f.model[0].last_time_updated == 194
    f.fit(table[100:110], _reset_model=True)
    assert f._totalsamples == 10


def test_a_fit_without_target_count_clears_the_feature_columns_first(table):
    # an instance without n_targets_ (as older states are) starts its fit by emptying
    # feature_column_indices: no exogenous column comes from the list it had
    X = np.column_stack([table, table[:, 0] + 1])
    f = T(feature_column_indices=[0, 2], target_column_indices=[0], log_transform=False)
    del f.n_targets_
    f.fit(X)
    assert f.feature_column_indices == [] and f.exog_column_indices == [] and f.n_features_ == -1
    assert f.last_exogenous_values is None and f.n_targets_ == 1 and f.is_fitted_
    g = T(feature_column_indices=[0, 2], target_column_indices=[0], log_transform=False).fit(X)
    assert g.exog_column_indices == [2] and g.n_features_ == 1 and g.last_exogenous_values == [X[-1, 2]]


def test_parameters_are_read_at_every_call(table):
    f = T(prediction_horizon=2, log_transform=False).fit(table)
    assert f.predict().shape == (2, 2)
    f.prediction_horizon = 4
    assert f.predict().shape == (4, 2)
    f.log_transformed = True  # forecasts now taken as logged values and transformed back
    np.testing.assert_allclose(f.predict(), np.expm1(T(prediction_horizon=4, log_transform=False)
                                                     .fit(table).predict()) - 1)


# ---- persistence

def test_state_capture_restore_and_score_file(fitted, tmp_path):
    state = fitted.__getstate__()
    assert state["kxts_context"] is None and len(state["model_dumps"]) == 2
    assert fitted.model_dumps == state["model_dumps"]
    assert len(fitted.__getstate__()["model_dumps"]) == 2
    path = tmp_path / "f.gz"
    assert Score.save(fitted, str(path))
    restored = Score.load(str(path))
    assert restored.kxts_context is None and type(restored) is T
    np.testing.assert_array_equal(restored.predict(), fitted.predict())
    old = dict(state)
    for key in ("difference_all_data", "feature_column_indices", "is_exogenous_pipeline_"):
        del old[key]
    g = T.__new__(T)
    g.__setstate__(old)
    assert (g.difference_all_data, g.feature_column_indices, g.is_exogenous_pipeline_) == (True, [], False)
    assert T().get_models_copy() is None


# ---- distributions and presets

def test_param_dist_ranges_and_presets():
    d = T.get_param_dist()
    assert list(d) == ["algorithm", "algorithm_type", "use_full_error_history", "force_model", "box_cox_transform",
                       "compute_seasonality", "error_horizon_length", "samples_per_season", "error_history_length"]
    assert len(d["samples_per_season"]) == 20 and d["samples_per_season"][-1] == pytest.approx(0.96)
    assert d["error_horizon_length"].tolist() == pytest.approx([0.40, 0.86])
    assert d.keys() == T.get_param_dist(100).keys()
    ranges, idx = T.get_param_ranges()
    assert ranges["samples_per_season"] == (0.01, 1.0, 0.05) and idx["algorithm"] == (0, 3, 0)
    presets = T.get_estimators(log_transform=True, time_column_index=0, target_column_indices=[1])
    assert [p.algorithm for p in presets] == ["hw", "hw", "arima", "bats"]
    assert all(p.log_transformed is False and p.ts_icol_loc == 0 and p.prediction_horizon == -1 for p in presets)
    assert presets[1].all_args["algorithm_type"] == "multiplicative" and presets[3].all_args["training_sample_size"] == 0.25


# ---- the season of a monthly series

@pytest.mark.parametrize("season, yearly", [
    ({}, False),          # the default: a season of a quarter of the rows (63), no seasonality computed
    ({"compute_seasonality": True}, True),
    ({"samples_per_season": 12}, True),
])
def test_a_monthly_series_gets_its_yearly_season_only_when_asked(season, yearly):
    t = np.arange(276.0)
    series = (10 + 0.01 * t + np.sin(2 * np.pi * t / 12)).reshape(-1, 1)
    f = T(prediction_horizon=24, **season).fit(series[:252])
    mae = np.abs(f.predict()[:, 0] - series[252:, 0]).mean()
    assert (mae < 0.1) == yearly, mae
    assert f.all_args["samples_per_season"] == season.get("samples_per_season", 63)
