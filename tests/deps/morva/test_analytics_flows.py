"""The call sequences of the sequence forecaster and of the vector difference
forecaster, on real engine objects with stand-in networks."""
import numpy as np
import pytest
from sklearn.base import clone, BaseEstimator

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.functions import expressions, interpolators, reducers, transformers
from zentra_ts_libs.deps.morva.ml import feature_vectors


class LastValueNet:
    """Predicts each window's last sample (stand-in for the recurrent network)."""

    def predict(self, windows):
        return [windows[:, -1:, :]]


def extract(ts, sampling_rate, interpolator, seq_len, num_feats):
    rs = ts.resample(sampling_rate, interpolator)
    items = feature_vectors.prepare_predictions(
        data_time_series=rs, left_delta=sampling_rate * (seq_len - 1), right_delta=sampling_rate,
        label_range=(sampling_rate * (seq_len - 1) + 1, sampling_rate * seq_len),
        feature_range=(0, sampling_rate * (seq_len - 1)))
    used = [i for i in items if len(i[2]) == seq_len and len(i[1]) == 1]
    x = np.array([i[2] for i in used], dtype=np.float32).reshape(-1, seq_len, num_feats)
    y = np.array([i[1] for i in used], dtype=np.float32).reshape(-1, 1, num_feats)
    return x, y


def sequence_predict(net, ts, num_predictions, sampling_rate, interpolator, seq_len, num_feats):
    x, _ = extract(ts, sampling_rate, interpolator, seq_len, num_feats)
    tick = ts.materialize().last().time_tick + sampling_rate
    seed = x[len(x) - 1].reshape(1, seq_len, num_feats)
    forecasts = net.predict(seed)[0]
    b = morva.builder()
    b.add((tick, forecasts[0][-1].tolist()))
    for i in range(1, num_predictions):
        window = np.concatenate([seed, forecasts], axis=1)[:, -seq_len:, :]
        forecasts = np.concatenate([forecasts, net.predict(window)[0]], axis=1)
        tick += sampling_rate
        b.add((tick, forecasts[0][-1].tolist()))
    return b.result()


class Holder(BaseEstimator):
    def __init__(self, interpolator=None, sampling_rate=1):
        self.interpolator = interpolator
        self.sampling_rate = sampling_rate


@pytest.mark.parametrize("num_feats", [1, 3])
def test_sequence_forecaster_windows_and_forecast_ticks(num_feats):
    est = clone(Holder(interpolator=interpolators.linear(), sampling_rate=2))
    b = morva.builder()
    for t in range(0, 21, 4):  # ticks 0, 4, ..., 20: resampled every 2 ticks
        b.add((t, [float(t + c) for c in range(num_feats)]))
    ts = b.result().to_time_series()
    x, y = extract(ts, est.sampling_rate, est.interpolator, 3, num_feats)
    assert x.shape == (8, 3, num_feats) and y.shape == (8, 1, num_feats)
    np.testing.assert_array_equal(x[0, :, 0], [0.0, 2.0, 4.0])
    np.testing.assert_array_equal(y[:, 0, 0], np.arange(6.0, 21.0, 2.0))
    out = sequence_predict(LastValueNet(), ts, 4, est.sampling_rate, est.interpolator, 3, num_feats)
    got = [(o.time_tick, o.value) for o in out]
    assert [t for t, _ in got] == [22, 24, 26, 28]
    assert all(v == [18.0 + c for c in range(num_feats)] for _, v in got)  # the seed window's last sample


def components(ts, key=lambda i: i):
    n = len(ts.materialize().first().value)
    return morva.multi_time_series({key(i): ts.map(expressions.id(key=i)) for i in range(n)})


class EchoEstimator:
    """Stand-in for the wrapped estimator: predicts the last standardised differences again."""

    def fit(self, ts):
        self.last = ts.materialize().last()

    def predict(self, ts, num_predictions):
        b = morva.builder()
        for k in range(1, max(num_predictions, 1) + 1):
            b.add((self.last.time_tick + k, list(self.last.value)))
        return b.result()


@pytest.mark.parametrize("n", [1, 12])
def test_vector_difference_forecaster_round_trip(n):
    rng = np.random.default_rng(n)
    levels = rng.normal(size=(10, n)).cumsum(axis=0)
    if n > 1:
        levels[:, 1] = 4.0  # zero deviation
    b = morva.builder()
    for t, row in enumerate(levels):
        b.add((t, row.tolist()))
    ts = b.result().to_time_series()
    diff = components(ts).transform(transformers.difference())
    avg, sd = diff.reduce(reducers.average()), diff.reduce(reducers.standard_deviation())
    z = diff.transform(transformers.z_score()).aggregate_series(lambda v: v)
    est = EchoEstimator()
    est.fit(z)
    # predict: components keyed by decimal text, kept in component order
    z_in = components(ts, str).transform(transformers.difference()).transform(transformers.z_score())
    z_vec = z_in.aggregate_series(lambda v: v)
    assert [o.value for o in z_vec.materialize()] == [o.value for o in z.materialize()]
    predictions = est.predict(z_vec, 3).to_time_series()
    last = levels[-1]
    raw = components(predictions).map_series_with_key(
        lambda key, s: s.to_time_series().map(lambda d: d * sd[key] + avg[key]).materialize())

    def reverse_diff(key, s):
        out = morva.builder()
        level = last[key]
        for o in s:
            level += o.value
            out.add((o.time_tick, level))
        return out.result()

    result = raw.map_series_with_key(reverse_diff).aggregate_series(lambda v: v).materialize()
    d = np.diff(levels, axis=0)
    sdv = d.std(axis=0, ddof=1)
    zl = np.where(sdv > 0, (d[-1] - d.mean(axis=0)) / np.where(sdv > 0, sdv, 1), 0.0)
    step = zl * sdv + d.mean(axis=0)
    got = [(o.time_tick, o.value) for o in result]
    assert [t for t, _ in got] == [10, 11, 12]
    for k, (_, v) in enumerate(got, start=1):
        np.testing.assert_allclose(v, last + k * step, rtol=1e-10, atol=1e-10)
