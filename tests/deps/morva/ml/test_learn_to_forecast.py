"""LearnToForecastEstimator on the real engine client, with small wrapped estimators of our own:
the stored statistics, the way in (fit's statistics), the two reverse steps, the counts, pickling."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.ml import LearnToForecast as ltf_module
from zentra_ts_libs.deps.morva.ml.LearnToForecast import LearnToForecastEstimator

AVG = "_LearnToForecastEstimator__avg_diff_map"
SD = "_LearnToForecastEstimator__sd_diff_map"


class ConstantSteps:
    """Fits nothing; predicts `steps` (default num_predictions) ticks after the input's last tick, each the
    list `z` of standardised differences. Records what it was given."""

    def __init__(self, z, steps=None):
        self.z, self.steps = z, steps
        self.fitted_on, self.predicted_from = None, None

    def fit(self, ts):
        self.fitted_on = [(o.time_tick, list(o.value)) for o in ts.materialize()]
        return self

    def predict(self, ts, num_predictions):
        seen = ts.materialize()
        self.predicted_from = [(o.time_tick, list(o.value)) for o in seen]
        b = morva.builder()
        tick = seen.last().time_tick
        for _ in range(num_predictions if self.steps is None else self.steps):
            tick += 1
            b.add((tick, list(self.z)))
        return b.result()


def _series(rows, start=0):
    b = morva.builder()
    for i, row in enumerate(rows):
        b.add((start + i, [float(v) for v in row]))
    return b.result().to_time_series()


def _rows(n=40, k=2, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)[:, None]
    return 5.0 * (np.arange(k) + 1) + 0.3 * t * (np.arange(k) + 1) + rng.normal(0, 1.0, (n, k)).cumsum(axis=0)


def _stats(rows):
    d = np.diff(rows, axis=0)
    return d.mean(axis=0), d.std(axis=0, ddof=1)


def _forecast(result):
    return [(o.time_tick, list(o.value)) for o in result]


def test_fit_stores_the_difference_statistics_and_returns_none():
    rows = _rows()
    est = LearnToForecastEstimator(ConstantSteps([0.0, 0.0]))
    assert est.fit(_series(rows)) is None
    avg, sd = _stats(rows)
    assert sorted(est.__dict__) == sorted(["estimator", AVG, SD])
    assert list(est.__dict__[AVG]) == [0, 1] and all(type(k) is int for k in est.__dict__[AVG])
    np.testing.assert_allclose([est.__dict__[AVG][i] for i in range(2)], avg, rtol=1e-12)
    np.testing.assert_allclose([est.__dict__[SD][i] for i in range(2)], sd, rtol=1e-12)
    # the wrapped estimator saw the lists of standardised differences, components in order
    seen = np.array([v for _, v in est.estimator.fitted_on])
    np.testing.assert_allclose(seen, (np.diff(rows, axis=0) - avg) / sd, rtol=1e-9, atol=1e-12)
    assert est.get_params() == {"estimator": est.estimator}
    assert clone(est).estimator is not est.estimator


def test_forecast_continues_from_the_last_levels():
    rows = _rows()
    z = [0.5, -1.0]
    est = LearnToForecastEstimator(ConstantSteps(z))
    est.fit(_series(rows))
    got = _forecast(est.predict(_series(rows), 4))
    avg, sd = _stats(rows)
    step = np.array(z) * sd + avg
    want = [rows[-1] + (k + 1) * step for k in range(4)]
    assert [t for t, _ in got] == [40, 41, 42, 43]
    np.testing.assert_allclose([v for _, v in got], want, rtol=1e-12)


def test_predict_standardises_with_the_statistics_of_fit():
    rows = _rows()
    est = LearnToForecastEstimator(ConstantSteps([0.0, 0.0]))
    est.fit(_series(rows))
    later = rows[-15:] * 10.0 + 100.0  # another scale: read on the trained one
    est.predict(_series(later, start=100), 2)
    avg, sd = _stats(rows)
    seen = np.array([v for _, v in est.estimator.predicted_from])
    np.testing.assert_allclose(seen, (np.diff(later, axis=0) - avg) / sd, rtol=1e-9, atol=1e-12)


def test_same_history_as_fit_gives_the_engine_z_scores():
    rows = _rows(seed=4)
    est = LearnToForecastEstimator(ConstantSteps([0.0, 0.0]))
    est.fit(_series(rows))
    est.predict(_series(rows), 1)
    np.testing.assert_allclose(np.array([v for _, v in est.estimator.predicted_from]),
                               np.array([v for _, v in est.estimator.fitted_on]), rtol=1e-12, atol=1e-12)


def test_a_zero_sd_component_moves_by_its_average_difference():
    rows = _rows()
    rows[:, 1] = 3.0 + 2.0 * np.arange(len(rows))  # every difference 2
    est = LearnToForecastEstimator(ConstantSteps([0.7, 1.3]))
    est.fit(_series(rows))
    assert est.__dict__[SD][1] == 0.0
    got = _forecast(est.predict(_series(rows), 3))
    assert [v[1] for _, v in got] == [rows[-1, 1] + 2.0 * k for k in (1, 2, 3)]
    # on the way in, a deviation of 0 gives 0
    assert all(v[1] == 0.0 for _, v in est.estimator.predicted_from)


def test_one_component_travels_as_one_entry_lists():
    rows = _rows(k=1)
    est = LearnToForecastEstimator(ConstantSteps([1.0]))
    est.fit(_series(rows))
    assert all(len(v) == 1 for _, v in est.estimator.fitted_on)
    got = _forecast(est.predict(_series(rows), 2))
    assert all(type(v) is list and len(v) == 1 for _, v in got)


@pytest.mark.parametrize("steps", [1, 3, 7])
def test_the_result_has_as_many_observations_as_the_wrapped_forecast(steps):
    rows = _rows()
    est = LearnToForecastEstimator(ConstantSteps([0.0, 0.0], steps=steps))
    est.fit(_series(rows))
    assert len(est.predict(_series(rows), 5)) == steps


def test_the_running_sum_starts_from_predicts_input():
    rows = _rows()
    est = LearnToForecastEstimator(ConstantSteps([0.2, 0.4]))
    est.fit(_series(rows))
    base = np.array([v for _, v in _forecast(est.predict(_series(rows), 3))])
    shifted = np.array([v for _, v in _forecast(est.predict(_series(rows + [100.0, -50.0]), 3))])
    np.testing.assert_allclose(shifted - base, np.tile([100.0, -50.0], (3, 1)), rtol=1e-12, atol=1e-9)


def test_twelve_components_stay_in_order():
    rows = _rows(k=12, seed=2)
    z = [0.1 * i for i in range(12)]
    est = LearnToForecastEstimator(ConstantSteps(z))
    est.fit(_series(rows))
    got = np.array([v for _, v in _forecast(est.predict(_series(rows), 2))])
    avg, sd = _stats(rows)
    np.testing.assert_allclose(got, [rows[-1] + k * (np.array(z) * sd + avg) for k in (1, 2)], rtol=1e-12)
    seen = np.array([v for _, v in est.estimator.predicted_from])
    np.testing.assert_allclose(seen, (np.diff(rows, axis=0) - avg) / sd, rtol=1e-9, atol=1e-12)


def test_pickled_state_holds_the_private_maps_and_forecasts_alike():
    rows = _rows()
    est = LearnToForecastEstimator(ConstantSteps([0.3, -0.2]))
    est.fit(_series(rows))
    state = est.__getstate__()
    assert AVG in state and SD in state
    back = pickle.loads(pickle.dumps(est))
    assert back.__dict__[AVG] == est.__dict__[AVG] and back.__dict__[SD] == est.__dict__[SD]
    assert _forecast(back.predict(_series(rows), 3)) == _forecast(est.predict(_series(rows), 3))


class Refuses(ConstantSteps):
    def predict(self, ts, num_predictions):
        raise AssertionError("the wrapped estimator must not run")


def test_predict_before_fit_raises_not_fitted():
    est = LearnToForecastEstimator(Refuses([0.0]))
    with pytest.raises(NotFittedError, match="LearnToForecastEstimator"):
        est.predict(_series(_rows()), 2)


@pytest.mark.parametrize("k_predict", [1, 3])
def test_another_component_count_at_predict_is_refused(k_predict):
    est = LearnToForecastEstimator(Refuses([0.0, 0.0]))
    est.fit(_series(_rows(k=2)))
    stored = dict(est.__dict__)
    with pytest.raises(ValueError, match=rf"2 components.*given {k_predict}"):
        est.predict(_series(_rows(k=k_predict)), 2)
    assert est.__dict__ == stored


class Logged:
    def __init__(self, real, log):
        self._real, self._log = real, log

    def __getattr__(self, name):
        fn = getattr(self._real, name)

        def make(*args, **kwargs):
            self._log.append(name)
            return fn(*args, **kwargs)
        return make


def test_the_engine_functions_in_order(monkeypatch):
    log = []
    for name in ("transformers", "reducers"):
        monkeypatch.setattr(ltf_module, name, Logged(getattr(ltf_module, name), log))
    est = LearnToForecastEstimator(ConstantSteps([0.0, 0.0]))
    rows = _rows()
    est.fit(_series(rows))
    assert log == ["difference", "average", "standard_deviation", "z_score"]
    del log[:]
    est.predict(_series(rows), 1)
    assert log == ["difference"]


class LaggedRegression:
    """scikit-learn's linear regression of each list of standardised differences on the one before,
    forecasting by feeding its own predictions back."""

    def __init__(self):
        from sklearn.linear_model import LinearRegression
        self.model = LinearRegression()

    def fit(self, ts):
        rows = np.array([o.value for o in ts.materialize()])
        self.model.fit(rows[:-1], rows[1:])

    def predict(self, ts, num_predictions):
        seen = ts.materialize()
        last, tick = np.array(seen.last().value), seen.last().time_tick
        b = morva.builder()
        for _ in range(num_predictions):
            last, tick = self.model.predict(last[None, :])[0], tick + 1
            b.add((tick, last.tolist()))
        return b.result()


def test_end_to_end_a_trend_continues_from_the_last_levels():
    rng = np.random.default_rng(5)
    t = np.arange(120)
    rows = np.column_stack([10 + 0.5 * t + rng.normal(0, 0.2, 120), -3 - 0.25 * t + rng.normal(0, 0.1, 120)])
    est = LearnToForecastEstimator(LaggedRegression())
    est.fit(_series(rows[:100]))
    got = _forecast(est.predict(_series(rows[:100]), 20))
    assert [tick for tick, _ in got] == list(range(100, 120))
    levels = np.array([v for _, v in got])
    np.testing.assert_allclose(levels, rows[100:], atol=2.0)
    np.testing.assert_allclose(levels[0], rows[99] + [0.5, -0.25], atol=0.6)
    back = pickle.loads(pickle.dumps(est))
    assert _forecast(back.predict(_series(rows[:100]), 20)) == got


def test_end_to_end_around_the_recurrent_sequence_estimator():
    from zentra_ts_libs.deps.morva.functions import interpolators
    from zentra_ts_libs.deps.morva.ml.dl.config import Config
    from zentra_ts_libs.deps.morva.ml.dl.RecurrentSequenceEstimator import RecurrentSequenceEstimator

    config = Config()
    config.from_json_dict({"layers": [{"type": "LSTM", "units": 4}], "prediction_type": "value",
                           "num_features": 2, "prediction_length": 1})
    np.random.seed(1)
    t = np.arange(80)
    rows = np.column_stack([10 + 0.5 * t, -3 - 0.25 * t])
    est = LearnToForecastEstimator(RecurrentSequenceEstimator(2, 1, interpolators.linear(), 5, config))
    est.fit(_series(rows))
    got = _forecast(est.predict(_series(rows), 6))
    assert [tick for tick, _ in got] == list(range(80, 86))
    levels = np.array([v for _, v in got])
    assert levels.shape == (6, 2) and np.isfinite(levels).all()
    # differences of zero spread: whatever the network predicts, each step adds the average difference
    np.testing.assert_allclose(levels, rows[-1] + np.outer(np.arange(1, 7), [0.5, -0.25]))
    back = pickle.loads(pickle.dumps(est))
    assert _forecast(back.predict(_series(rows), 6)) == got
