"""The detector and exogenous-algorithm wrappers of the client."""
import math
import pickle

import numpy as np
import pytest

from zentra_ts_libs.deps.morva.data_structures.forecasting.AnomalyDetector import AnomalyDetector
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingAlgorithm import ForecastingAlgorithm
from zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector import UpdatableAnomalyDetector


@pytest.fixture
def trained(hws, series):
    model = hws(samples_per_season=12, initial_training_seasons=4)
    model.update_model(list(range(60)), list(series(60)))
    return model


def test_anomaly_is_outside_the_bounds_and_leaves_the_model_alone(ctx, trained):
    detector = AnomalyDetector(ctx, 0.9)
    before = trained._j_fm.to_bytes()
    lo, hi = trained.bounds_at(61, 0.9)
    cases = [(lo - 1e-6, True), (hi + 1e-6, True), ((lo + hi) / 2, False), (lo, False), (math.nan, False),
             (None, False)]
    for value, expected in cases:
        assert detector.is_anomaly(trained, 61, value) is expected, value
    assert trained._j_fm.to_bytes() == before


def test_untrained_model_flags_nothing_and_state_is_the_confidence(ctx, hws):
    detector = AnomalyDetector(ctx, 0.95)
    assert detector.is_anomaly(hws(samples_per_season=4, initial_training_seasons=2), 3, 1e9) is False
    assert detector.__getstate__() == {"confidence": 0.95}
    copy = pickle.loads(pickle.dumps(detector))
    assert copy.confidence == 0.95 and copy._tsc is ctx


class FakeDetector:
    """Stands for an engine detector: flags values above a level and counts points."""

    def __init__(self):
        self.seen = []

    def is_anomaly(self, ts, value):
        self.seen.append((ts, value))
        return value > 10

    def reset_detector(self):
        self.seen = []


def test_updatable_detector_delegates_and_pickles_its_detector(ctx):
    detector = UpdatableAnomalyDetector(ctx, FakeDetector())
    assert [detector.is_anomaly(t, v) for t, v in [(0, 1.0), (1, 11.0)]] == [False, True]
    copy = pickle.loads(pickle.dumps(detector))
    assert copy._j_anomaly_detector.seen == [(0, 1.0), (1, 11.0)]
    copy.is_anomaly(2, 0.0)
    assert len(detector._j_anomaly_detector.seen) == 2
    detector.reset_detector()
    assert detector._j_anomaly_detector.seen == []
    with pytest.raises(TypeError):
        UpdatableAnomalyDetector(ctx, None)


class FakeExogenous:
    """Stands for an engine exogenous algorithm: y = intercept + slope * x."""

    def __init__(self):
        self.values, self.rows = [], []

    def update_model(self, values, rows):
        self.values += list(values)
        self.rows += list(rows)

    def forecast_ahead(self, steps, row):
        x = np.array(self.rows)[:, 0]
        slope, intercept = np.polyfit(x, self.values, 1)
        return intercept + slope * row[0] + 0 * steps

    def is_initialized(self):
        return len(self.values) >= 2

    def reset_model(self):
        self.values, self.rows = [], []

    @property
    def last_time_updated(self):
        return len(self.values) - 1

    average_interval = 1.0


def test_forecasting_algorithm_delegates(ctx):
    algorithm = ForecastingAlgorithm(ctx, FakeExogenous())
    assert not algorithm.is_initialized() and algorithm.last_time_updated == -1
    algorithm.update_model([1.0, 3.0, 5.0], [[0.0], [1.0], [2.0]])
    assert algorithm.is_initialized() and algorithm.last_time_updated == 2 and algorithm.average_interval == 1.0
    assert algorithm.forecast_ahead(2.0, [3.0]) == pytest.approx(7.0)
    copy = pickle.loads(pickle.dumps(algorithm))
    algorithm.reset_model()
    assert copy.is_initialized() and not algorithm.is_initialized()
    with pytest.raises(TypeError):
        ForecastingAlgorithm(ctx, None)
