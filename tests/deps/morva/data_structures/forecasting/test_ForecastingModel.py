"""The common contract of engine forecasting models, through the ForecastingModel wrapper."""
import math
import pickle

import numpy as np
import pytest

from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
from zentra_ts_libs.deps.morva.exceptions import TSError, TSErrorWithMessage


@pytest.mark.parametrize(
    "kw, required",
    [
        ({"samples_per_season": 6, "initial_training_seasons": 3}, 18),
        ({"samples_per_season": 6, "initial_training_seasons": 1}, 12),  # fewer than 2 seasons counts as 2
        ({"samples_per_season": 12, "initial_training_seasons": 2, "compute_seasonality": True}, 24),
        ({"samples_per_season": 0, "initial_training_seasons": 2}, 32),  # no longest season: default count
        ({"is_season_length": True, "number_of_samples": 7}, 14),
        ({"is_season_length": False, "number_of_samples": 100}, 100),
        ({"is_season_length": False, "number_of_samples": -120}, 32),
        ({"is_season_length": False, "number_of_samples": 2}, 2),
    ],
)
def test_initialised_exactly_at_the_required_count(hws, series, kw, required):
    model = hws(**kw)
    y = series(required + 5)
    for t in range(required - 1):
        model.update_model(t, float(y[t]))
        assert not model.is_initialized()
    model.update_model(required - 1, float(y[required - 1]))
    assert model.is_initialized()
    assert model._j_fm.describe()["required_count"] == required


def test_answers_before_initialisation(hws):
    model = hws(samples_per_season=4, initial_training_seasons=2)
    assert model.last_time_updated == -1 and model.average_interval == 0.0
    assert math.isnan(model.forecast_at(0))
    assert model.bounds_at(3, 0.95) == [-math.inf, math.inf]
    model.update_model(10, 1.0)
    assert model.last_time_updated == 10 and model.average_interval == 0.0
    assert math.isnan(model.forecast_at(11)) and model.bounds_at(11, 0.9) == [-math.inf, math.inf]


def test_forecast_at_the_last_update_is_the_stored_one_step_prediction(hws, series, reference):
    hw_reference, _ = reference
    y = series(60)
    model = hws(samples_per_season=12, initial_training_seasons=4)
    for t in range(48):
        model.update_model(t, float(y[t]))
    # The observation that completed initialisation: the fitted model's in-sample prediction.
    in_sample, _ = hw_reference(y[:48], model._j_fm.describe())
    assert model.forecast_at(47) == pytest.approx(in_sample[-1], abs=1e-9)
    for t in range(48, 60):
        one_step = model.forecast_at(t)
        model.update_model(t, float(y[t]))
        assert model.forecast_at(t) == one_step


def test_refused_times_and_the_engine_texts(hws, series):
    model = hws(samples_per_season=4, initial_training_seasons=2)
    for t in range(0, 30, 3):
        model.update_model(t, float(t % 4))
    with pytest.raises(TSErrorWithMessage, match=r"^time stamp 27 is not after the last update 27$"):
        model.update_model(27, 1.0)
    with pytest.raises(TSErrorWithMessage, match=r"^forecast time 26 precedes the last update 27$"):
        model.forecast_at(26)
    with pytest.raises(TSErrorWithMessage, match=r"^forecast time 26.5 precedes the last update 27$"):
        model.bounds_at(26.5, 0.9)
    with pytest.raises(TSErrorWithMessage, match=r"^time stamps and values differ in length \(2 != 3\)$"):
        model.update_model([40, 41], [1.0, 2.0, 3.0])
    assert issubclass(TSErrorWithMessage, TSError)


def test_horizon_counts_average_intervals(hws, series):
    y = series(40)
    model = hws(samples_per_season=4, initial_training_seasons=5)
    for i in range(40):
        model.update_model(10 * i, float(y[i]))
    assert model.average_interval == 10.0
    f = [model.forecast_at(390 + 10 * h) for h in range(1, 6)]
    assert model.forecast_at(394) == model.forecast_at(390)  # rounds to h = 0
    assert model.forecast_at(396) == f[0]  # rounds to h = 1
    assert [model.forecast_at(390.0 + 10 * h) for h in range(1, 6)] == f


def test_missing_values_and_skipped_ticks_are_the_same(hws, series):
    y = series(50)
    a, b, c = (hws(samples_per_season=6, initial_training_seasons=3) for _ in range(3))
    for t in range(50):
        a.update_model(t, float("nan") if t in (5, 30) else float(y[t]))
        c.update_model(t, None if t in (5, 30) else float(y[t]))
        if t not in (5, 30):
            b.update_model(t, float(y[t]))
    assert a._j_fm.to_bytes() == c._j_fm.to_bytes()
    assert a.forecast_at(55) == b.forecast_at(55)
    assert a.bounds_at(52, 0.8) == b.bounds_at(52, 0.8)


@pytest.mark.parametrize("kind", ["list", "tuple", "array", "float_array"])
def test_batch_update_equals_point_by_point(hws, series, kind):
    y = series(80)
    ts = list(range(0, 160, 2))
    pointwise = hws(samples_per_season=12, initial_training_seasons=3)
    for t, v in zip(ts, y):
        pointwise.update_model(t, float(v))
    batch = hws(samples_per_season=12, initial_training_seasons=3)
    args = {
        "list": (ts, list(y)),
        "tuple": (tuple(ts), tuple(y)),
        "array": (np.array(ts), y),
        "float_array": (np.array(ts, dtype=float) + 0.7, y),  # time stamps truncate toward zero
    }[kind]
    batch.update_model(*args)
    assert batch._j_fm.to_bytes() == pointwise._j_fm.to_bytes()


def test_reset_keeps_the_configuration(hws, series):
    y = series(60)
    model = hws(samples_per_season=12, initial_training_seasons=2)
    fresh = model._j_fm.to_bytes()
    model.update_model(list(range(60)), list(y))
    assert model.is_initialized()
    model.reset_model()
    assert not model.is_initialized() and model.last_time_updated == -1
    assert model._j_fm.to_bytes() == fresh
    model.update_model(list(range(60)), list(y))
    model.reset()
    assert model._j_fm.to_bytes() == fresh


@pytest.mark.parametrize("trained", [False, True])
def test_pickled_copy_is_identical_and_independent(hws, series, trained):
    y = series(80)
    model = hws(samples_per_season=12, initial_training_seasons=3)
    if trained:
        model.update_model(list(range(60)), list(y[:60]))
    copy = pickle.loads(pickle.dumps(model))
    assert type(copy) is ForecastingModel and "_tsc" not in model.__getstate__()
    assert copy._tsc is model._tsc  # the process context, taken back on restore
    assert copy._j_fm.to_bytes() == model._j_fm.to_bytes()
    original = model._j_fm.to_bytes()
    copy.update_model(list(range(60, 80)), list(y[60:]))
    assert model._j_fm.to_bytes() == original
    twin = pickle.loads(pickle.dumps(model))
    twin.update_model(list(range(60, 80)), list(y[60:]))
    assert twin._j_fm.to_bytes() == copy._j_fm.to_bytes()


def test_model_bytes_travel_and_restore_in_the_load_form(ctx, hws, series):
    y = series(60)
    model = hws(samples_per_season=12, initial_training_seasons=4)
    model.update_model(list(range(60)), list(y))
    engine_type = type(model._j_fm)
    restored = ForecastingModel(ctx, None, engine_type.from_bytes(model._j_fm.to_bytes()))
    assert [restored.forecast_at(59 + h) for h in range(13)] == [model.forecast_at(59 + h) for h in range(13)]
    assert restored.bounds_at(70, 0.95) == model.bounds_at(70, 0.95)


@pytest.mark.parametrize(
    "args, error",
    [
        (("algorithm",), TypeError),  # an algorithm that is no engine algorithm
        ((None, "model"), TypeError),  # the load form with no engine model
    ],
)
def test_constructor_rejects_foreign_objects(ctx, args, error):
    with pytest.raises(error):
        ForecastingModel(ctx, *args)


def test_constructor_rejects_an_unknown_interpolator(ctx, hws):
    algorithm = hws(samples_per_season=4, initial_training_seasons=2)._j_fm
    with pytest.raises(TypeError, match="interpolator"):
        ForecastingModel(ctx, ctx.packages.time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder().build(),
                         interpolator=algorithm)


@pytest.mark.parametrize("ts", [float("nan"), float("inf")])
def test_non_finite_time_stamps_are_refused(hws, ts):
    model = hws(samples_per_season=4, initial_training_seasons=2)
    with pytest.raises(TSErrorWithMessage):
        model.update_model(ts, 1.0)
    with pytest.raises(TSErrorWithMessage):
        model.update_model([0, ts], [1.0, 2.0])


@pytest.mark.parametrize("full, window", [(True, 1), (False, 3), (False, 1)])
def test_interval_width_comes_from_the_error_history(hws, series, full, window):
    y = series(70, noise=1.0)
    model = hws(samples_per_season=12, initial_training_seasons=4, error_history_length=window,
                use_full_error_history=full)
    model.update_model(list(range(48)), list(y[:48]))
    seeded = model._j_fm.describe()["error_variance"]
    errors = []
    for t in range(48, 70):
        predicted = model.forecast_at(t)
        errors.append(y[t] - predicted)
        model.update_model(t, float(y[t]))
    lo, hi = model.bounds_at(69, 0.95)  # h = 0: the stored prediction, V = 1
    sigma2 = ((hi - lo) / (2 * 1.959963984540054)) ** 2
    if full:
        n_seed = 48 - 12  # in-sample errors after the first season
        expected = (seeded * n_seed + np.sum(np.square(errors))) / (n_seed + len(errors))
    else:
        expected = np.mean(np.square(errors[-window:]))
    assert sigma2 == pytest.approx(expected, rel=1e-9)
