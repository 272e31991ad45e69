"""Dynamic selection through the client: the common model contract, the choice of the best
candidate from the reported ratings, dropped candidates, pickling."""
import math
import pickle

import numpy as np
import pytest

from engine_checks import assert_pickled_copy_identical_then_independent
from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage


def algorithm(error_history_length, min_training_data):
    selecting = _get_context().packages.time_series.forecasting.algorithms.selecting
    return selecting.RegularDynamicSelectionAlgorithm(error_history_length, min_training_data)


def selection(error_history_length=5, min_training_data=24):
    return ForecastingModel(_get_context(), algorithm(error_history_length, min_training_data), interpolator=None)


def seasonal(n, period=12, noise=0.3, slope=0.02, seed=0, base=20.0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return base + 3.0 * np.sin(2 * np.pi * t / period) + slope * t + noise * rng.standard_normal(n)


def feed(model, y, start=0):
    for i, v in enumerate(y):
        model.update_model(start + i, float(v))


def described(model):
    return model._j_fm.describe()


def argmin_of(ratings):
    finite = [(r, i) for i, r in enumerate(ratings) if math.isfinite(r)]
    return min(finite)[1] if finite else -1  # ties go to list order


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("ehl, mtd, expected", [(5, 24, (5, 24)), (3.9, 16.2, (3, 16)), (0, 8, (0, 8))])
def test_arguments_are_taken_in_their_order(ehl, mtd, expected):
    a = algorithm(ehl, mtd)
    assert a.settings() == {"error_history_length": expected[0], "min_training_data": expected[1]}
    d = described(ForecastingModel(_get_context(), a, interpolator=None))
    assert (d["error_history_length"], d["min_training_data"]) == expected
    back = pickle.loads(pickle.dumps(a)).settings()
    assert back == a.settings()


def test_bad_arguments_and_a_forecasting_interpolator_are_refused():
    with pytest.raises(TypeError):
        algorithm("5", 24)
    interpolate = _get_context().packages.time_series.forecasting.transformation.interpolate
    ip = interpolate.OnlineForecastingInterpolator(selection_free_model())
    with pytest.raises(TSErrorWithMessage, match="takes no forecasting interpolator"):
        ForecastingModel(_get_context(), algorithm(5, 24), interpolator=ip)


def selection_free_model():
    hw = _get_context().packages.time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder()
    return ForecastingModel(_get_context(), hw.setSamplesPerSeason(12).build())._j_fm


def test_an_online_interpolator_fills_the_gaps_of_every_candidate():
    interpolate = _get_context().packages.time_series.forecasting.transformation.interpolate
    y = seasonal(80)
    gappy = y.copy()
    gappy[50] = np.nan
    filled = y.copy()
    filled[50] = (y[49] + y[51]) / 2
    with_ip = ForecastingModel(_get_context(), algorithm(5, 24), interpolator=interpolate.OnlineLinearInterpolator(1, 1))
    by_hand = selection(5, 24)
    feed(with_ip, gappy)
    feed(by_hand, filled)
    assert with_ip.forecast_at(85) == pytest.approx(by_hand.forecast_at(85), rel=1e-9)
    copy = pickle.loads(pickle.dumps(with_ip))
    assert copy.forecast_at(85) == with_ip.forecast_at(85)


# ---------------------------------------------------------------- common contract (2.1)

def test_initialised_with_the_first_candidate_and_answers_before():
    model = selection(5, 24)
    assert model.last_time_updated == -1 and model.average_interval == 0.0
    assert math.isnan(model.forecast_at(0)) and model.bounds_at(3, 0.95) == [-math.inf, math.inf]
    y = seasonal(40)
    feed(model, y[:23])
    assert not model.is_initialized() and described(model)["best"] == -1
    assert math.isnan(model.forecast_at(30)) and model.bounds_at(30, 0.9) == [-math.inf, math.inf]
    model.update_model(23, float(y[23]))
    assert model.is_initialized() and described(model)["best"] >= 0
    assert math.isfinite(model.forecast_at(24))
    with pytest.raises(TSErrorWithMessage):
        model.update_model(23, 1.0)
    with pytest.raises(TSErrorWithMessage):
        model.forecast_at(22)
    with pytest.raises(TSErrorWithMessage):
        model.bounds_at(30, 1.5)
    assert model.last_time_updated == 23 and model.average_interval == 1.0


def test_forecast_at_the_last_update_is_the_prediction_the_point_was_judged_with():
    y = seasonal(120, noise=0.5)
    y[70:] += 6.0  # a level shift, so that the best may change
    model = selection(3, 24)
    feed(model, y[:24])
    for t in range(24, 120):
        one_step = model.forecast_at(t)
        one_bounds = model.bounds_at(t, 0.9)
        model.update_model(t, float(y[t]))
        assert model.forecast_at(t) == one_step
        lo, hi = model.bounds_at(t, 0.9)  # the width takes the new error in
        assert lo < one_step < hi and (lo + hi) / 2 == pytest.approx(one_step, rel=1e-12)
        assert one_bounds[0] < one_step < one_bounds[1]


def test_missing_values_and_skipped_ticks_are_the_same():
    y = seasonal(90)
    missing = {30, 70, 71}
    gap, skip, batch = selection(4, 24), selection(4, 24), selection(4, 24)
    feed(gap, [v if t not in missing else math.nan for t, v in enumerate(y)])
    for t, v in enumerate(y):
        if t not in missing:
            skip.update_model(t, float(v))
    batch.update_model(list(range(90)), [v if t not in missing else math.nan for t, v in enumerate(y)])
    assert described(gap)["ratings"] == described(batch)["ratings"]
    for h in (90, 95, 99):
        assert gap.forecast_at(h) == skip.forecast_at(h) == batch.forecast_at(h)
        assert gap.bounds_at(h, 0.8) == skip.bounds_at(h, 0.8) == batch.bounds_at(h, 0.8)


def test_reset_keeps_the_configuration():
    model = selection(6, 16)
    y = seasonal(60)
    feed(model, y)
    before, ratings = model.forecast_at(65), described(model)["ratings"]
    model.reset_model()
    assert not model.is_initialized() and model.last_time_updated == -1
    assert math.isnan(model.forecast_at(1))
    assert described(model)["error_history_length"] == 6
    feed(model, y)
    assert model.forecast_at(65) == before and described(model)["ratings"] == ratings


@pytest.mark.parametrize("trained", [False, True])
def test_pickled_copy_is_identical_and_independent(trained):
    y = seasonal(140, noise=0.6, seed=3)
    model = selection(5, 40)
    feed(model, y[:90] if trained else y[:30])
    assert pickle.loads(pickle.dumps(model)).is_initialized() == trained
    copy = assert_pickled_copy_identical_then_independent(model, feed, y[model.last_time_updated + 1:],
                                                          (0, 1, 7, 30), 150)
    assert model._j_fm.to_bytes() == copy._j_fm.to_bytes()


def test_wrapping_an_engine_selection_shares_it():
    model = selection(5, 24)
    feed(model, seasonal(50))
    other = ForecastingModel(_get_context(), None, interpolator=model._j_fm)
    assert other._j_fm is model._j_fm and other.forecast_at(55) == model.forecast_at(55)


def test_engine_states_are_refused_when_cut_or_foreign():
    model = selection(5, 24)
    feed(model, seasonal(50))
    fm = model._j_fm
    raw = fm.to_bytes()
    for cut in (0, 5, len(raw) // 2, len(raw) - 1):
        with pytest.raises(TSErrorWithMessage):
            type(fm).from_bytes(raw[:cut])
    a = algorithm(5, 24)
    with pytest.raises(TSErrorWithMessage):
        type(a).from_bytes(raw)  # a trained selection is no algorithm
    bats = _get_context().packages.time_series.forecasting.algorithms.BATS.BATSAlgorithm(10, True)
    with pytest.raises(TSErrorWithMessage):
        type(a).from_bytes(bats.to_bytes())
    with pytest.raises(TSErrorWithMessage):
        type(fm).from_bytes(a.to_bytes() + b"x")


# ---------------------------------------------------------------- the selection

@pytest.mark.parametrize("ehl", [1, 4, 20])
def test_best_is_the_argmin_of_the_reported_ratings_after_every_update(ehl):
    t = np.arange(160, dtype=float)
    y = 10.0 + 0.5 * t
    y[100:] += 25.0  # a level shift
    model = selection(ehl, 24)
    chosen = []
    for i, v in enumerate(y):
        model.update_model(i, float(v))
        d = described(model)
        assert len(d["ratings"]) == 4
        assert d["best"] == argmin_of(d["ratings"])
        chosen.append(d["best"])
    assert chosen[23] >= 0
    assert set(chosen[100:]) - {chosen[99]}   # the level shift makes another candidate the best


def test_the_best_switches_when_another_candidate_becomes_better():
    y = seasonal(300, noise=0.05, slope=0.0, seed=6)
    y[150:] = 40.0 + 0.5 * np.arange(150)  # the season ends, a steep trend begins
    model = selection(3, 48)
    chosen = set()
    for i, v in enumerate(y):
        model.update_model(i, float(v))
        if i >= 48:
            chosen.add(described(model)["best"])
    assert len(chosen) >= 2


def test_a_value_below_zero_drops_the_multiplicative_candidate_without_an_error():
    y = seasonal(80)
    model = selection(4, 24)
    feed(model, y[:40])
    assert described(model)["active"][1] == 1.0
    model.update_model(40, -1.0)
    d = described(model)
    assert d["active"][1] == 0.0 and math.isnan(d["ratings"][1]) and d["best"] != 1
    feed(model, y[41:], start=41)
    assert math.isfinite(model.forecast_at(85))
