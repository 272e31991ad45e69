"""The call sequences of the engine forecaster and the detectors, on Holt-Winters models."""
import pickle

import numpy as np
import pytest


def smape(a, b):
    d = abs(a) + abs(b)
    return 200 * abs(a - b) / (d if d > 1e-12 else 1.0)


@pytest.mark.parametrize("algorithm_type", ["additive", "multiplicative"])
def test_fraction_retries_then_forecast_bounds_pickle_and_restore(hws, series, algorithm_type):
    rows = 240
    y = series(rows, noise=0.4) + 20
    timestamps = list(range(rows))
    chosen = None
    for fraction in (0.99, 0.90, 0.80, 0.70, 0.50, 0.40, 0.30):
        n = rows if fraction >= 0.99 else int(fraction * rows)
        model = hws(is_season_length=False, number_of_samples=int(min(n, 1_000_000)), algorithm_type=algorithm_type)
        model.update_model(timestamps, list(y))
        if model.is_initialized():
            prediction = model.forecast_at(model.last_time_updated)
            if smape(y[-1], prediction) < 90:
                chosen = model
                break
    assert chosen is not None and fraction == 0.99
    assert chosen._j_fm.describe()["season_length"] == 12
    # Forecast without update: one training interval after another.
    prev = chosen.last_time_updated
    steps = []
    for _ in range(24):
        prev += chosen.average_interval
        steps.append(chosen.forecast_at(prev))
    truth = 20 + 10 + 0.05 * np.arange(rows, rows + 24) + 3 * np.sin(2 * np.pi * np.arange(rows, rows + 24) / 12)
    assert np.max(np.abs(np.array(steps) - truth)) < 2.0
    lo, hi = chosen.bounds_at(rows + 5, 0.95)
    assert lo < steps[5] < hi
    # Stored one by one as byte strings, restored without a context, forecasts identical.
    dumps = [pickle.dumps(chosen)]
    restored = [pickle.loads(b) for b in dumps]
    assert [restored[0].forecast_at(rows - 1 + h) for h in range(25)] == [chosen.forecast_at(rows - 1 + h)
                                                                         for h in range(25)]
    assert restored[0].bounds_at(rows + 5, 0.95) == [lo, hi]
    # Update then forecast on working copies: the trained model does not move.
    copies = [pickle.loads(pickle.dumps(m)) for m in [chosen]]
    for t in range(rows, rows + 5):
        if copies[0].last_time_updated < t:
            copies[0].update_model(t, float(truth[t - rows]))
    assert copies[0].last_time_updated == rows + 4 and chosen.last_time_updated == rows - 1
    assert copies[0].forecast_at(rows + 5) != chosen.forecast_at(rows + 5)


def test_detector_training_asks_bounds_for_every_row(hws, series):
    y = series(120)
    model = hws(samples_per_season=12, initial_training_seasons=4)
    widths = []
    for t in range(120):
        lo, hi = model.bounds_at(t, 0.95) if model.last_time_updated < t else (None, None)
        model.update_model(t, float(y[t]))
        after = model.bounds_at(t, 0.95)  # asked once the row was taken: the stored prediction's interval
        widths.append(after[1] - after[0])
        if t < 47:
            assert (lo, hi) == (-np.inf, np.inf)
    assert np.isinf(widths[:47]).all() and np.isfinite(widths[47:]).all()


def test_models_copied_by_pickling_round_trip_exactly(hws, series):
    y = series(100)
    models = [hws(samples_per_season=12, initial_training_seasons=3, algorithm_type=kind)
              for kind in ("additive", "multiplicative")]
    for m in models:
        m.update_model(list(range(100)), list(y + 10))
    copies = [pickle.loads(b) for b in [pickle.dumps(m) for m in models]]
    for original, copy in zip(models, copies):
        assert copy._j_fm.to_bytes() == original._j_fm.to_bytes()
        copy.update_model(100, 50.0)
        assert copy._j_fm.to_bytes() != original._j_fm.to_bytes()
