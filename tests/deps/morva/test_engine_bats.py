"""BATS engine models through the client: the common model contract, the online recursion and
its variance weights against a numpy reference, Box-Cox, two seasons, pickling."""
import math
import pickle

import numpy as np
import pytest

from engine_checks import assert_pickled_copy_identical_then_independent
from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage

Z95 = 1.959963984540054


def bats(training_sample_size, box_cox_transform=False):
    ctx = _get_context()
    algorithm = ctx.packages.time_series.forecasting.algorithms.BATS.BATSAlgorithm(training_sample_size,
                                                                                   box_cox_transform)
    return ForecastingModel(ctx, algorithm, interpolator=None)


def seasonal(n, period=12, noise=0.3, slope=0.02, seed=0, base=20.0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return base + 3.0 * np.sin(2 * np.pi * t / period) + slope * t + noise * rng.standard_normal(n)


def ar_noise(n, seed=1):
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(n)
    x = np.zeros(n)
    for t in range(1, n):
        x[t] = 0.8 * x[t - 1] + e[t]
    return 50.0 + x


def growing(n, seed=2):
    """Positive, with a spread that grows with the level (a Box-Cox lambda below 1)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return np.exp(1.0 + 0.01 * t + 0.3 * np.sin(2 * np.pi * t / 12) + 0.1 * rng.standard_normal(n))


def feed(model, y, start=0):
    for i, v in enumerate(y):
        model.update_model(start + i, float(v))


def described(model):
    return model._j_fm.describe()


class Reference:
    """The BATS recursion in numpy, started from a described state (lambda 1)."""

    def __init__(self, d):
        self.p = {k: d[k] for k in ("alpha", "beta", "phi", "gamma1", "gamma2", "rho")}
        self.trend, self.ar = d["trend"] == 1.0, d["ar"] == 1.0
        self.level, self.slope, self.d = d["level"], d["slope"], d["ar_error"]
        self.s = [np.atleast_1d(np.asarray(d[k], float)).copy() for k in ("seasonal1", "seasonal2")]

    def predict(self):
        v = self.level + (self.p["phi"] * self.slope if self.trend else 0.0) + (self.p["rho"] * self.d if self.ar else 0.0)
        return v + sum(s[0] for s in self.s if s.size)

    def step(self, e):
        p = self.p
        d = (p["rho"] * self.d if self.ar else 0.0) + e
        self.d = d
        if self.trend:
            self.level += p["phi"] * self.slope + p["alpha"] * d
            self.slope = p["phi"] * self.slope + p["beta"] * d
        else:
            self.level += p["alpha"] * d
        for s, g in zip(self.s, (p["gamma1"], p["gamma2"])):
            if s.size:
                s[0] += g * d
                s[:] = np.roll(s, -1)

    def absorb(self, y):
        pred = self.predict()
        self.step(0.0 if not math.isfinite(y) else y - pred)
        return pred


# ---------------------------------------------------------------- common contract (2.1)

@pytest.mark.parametrize("size, required", [(0, 8), (-4, 8), (0.25, 8), (1.9, 1), (30, 30), (30.7, 30)])
def test_initialised_exactly_at_the_required_count(size, required):
    model = bats(size)
    assert model._j_fm.describe()["required_count"] == required
    y = seasonal(required + 3)
    feed(model, y[:required - 1])
    assert not model.is_initialized()
    model.update_model(required - 1, float(y[required - 1]))
    assert model.is_initialized()
    assert math.isfinite(model.forecast_at(required))


def test_answers_before_initialisation_and_refused_times():
    model = bats(20)
    assert model.last_time_updated == -1 and model.average_interval == 0.0
    assert math.isnan(model.forecast_at(0)) and model.bounds_at(3, 0.95) == [-math.inf, math.inf]
    feed(model, seasonal(10))
    assert math.isnan(model.forecast_at(11)) and model.bounds_at(11, 0.9) == [-math.inf, math.inf]
    feed(model, seasonal(30)[10:], start=10)
    with pytest.raises(TSErrorWithMessage):
        model.update_model(29, 1.0)
    with pytest.raises(TSErrorWithMessage):
        model.forecast_at(28)
    assert model.last_time_updated == 29


def test_forecast_at_the_last_update_is_the_stored_one_step_prediction():
    y = seasonal(80)
    model = bats(48)
    feed(model, y[:48])
    stored = model.forecast_at(47)
    assert math.isfinite(stored) and abs(stored - y[47]) < 3.0  # the in-sample prediction of the fit
    for t in range(48, 80):
        one_step = model.forecast_at(t)
        model.update_model(t, float(y[t]))
        assert model.forecast_at(t) == one_step
        lo, hi = model.bounds_at(t, 0.9)
        assert (lo + hi) / 2 == pytest.approx(one_step, rel=1e-12)


def test_missing_values_and_skipped_ticks_are_the_same():
    y = seasonal(90)
    gap, skip, batch = bats(60), bats(60), bats(60)
    feed(gap, [v if t not in (30, 70, 71) else math.nan for t, v in enumerate(y)])
    for t, v in enumerate(y):
        if t not in (30, 70, 71):
            skip.update_model(t, float(v))
    ts = [t for t in range(90)]
    batch.update_model(ts, [v if t not in (30, 70, 71) else math.nan for t, v in enumerate(y)])
    for h in (90, 95, 99):  # horizons that round alike with the skipped model's longer interval
        assert gap.forecast_at(h) == skip.forecast_at(h) == batch.forecast_at(h)
        assert gap.bounds_at(h, 0.8) == skip.bounds_at(h, 0.8)


def test_reset_keeps_the_configuration():
    model = bats(24, True)
    feed(model, growing(40))
    before = model.forecast_at(45)
    model.reset_model()
    assert not model.is_initialized() and model.last_time_updated == -1
    assert math.isnan(model.forecast_at(1))
    feed(model, growing(40))
    assert model.forecast_at(45) == before


@pytest.mark.parametrize("trained", [False, True])
def test_pickled_copy_is_identical_and_independent(trained):
    y = growing(120)
    model = bats(60, True)
    feed(model, y[:80] if trained else y[:30])
    assert pickle.loads(pickle.dumps(model)).is_initialized() == trained
    assert_pickled_copy_identical_then_independent(model, feed, y[model.last_time_updated + 1:], (1, 5, 40), 130)


def test_engine_states_are_refused_when_cut_or_foreign():
    model = bats(40)
    feed(model, seasonal(50))
    fm = model._j_fm
    raw = fm.to_bytes()
    for cut in (0, 5, len(raw) // 2, len(raw) - 1):
        with pytest.raises(TSErrorWithMessage):
            type(fm).from_bytes(raw[:cut])
    algorithm = _get_context().packages.time_series.forecasting.algorithms.BATS.BATSAlgorithm(10, True)
    with pytest.raises(TSErrorWithMessage):
        type(algorithm).from_bytes(raw)
    back = pickle.loads(pickle.dumps(algorithm)).settings()
    assert back == {"training_sample_size": 10, "box_cox_transform": True, "required_count": 10}


# ---------------------------------------------------------------- the recursion and its intervals

# (series, expected winning candidate (trend, ar) or None); the stationary one is the special
# case of one season without trend or AR errors, additive Holt-Winters without a trend.
@pytest.mark.parametrize("series, candidate", [(seasonal(240), None), (seasonal(240, slope=0.3, noise=1.0, seed=4), None),
                                               (ar_noise(300), None), (seasonal(400, period=7, noise=0.05, seed=5), None),
                                               (seasonal(300, slope=0.0), (0.0, 0.0))])
def test_numpy_recursion_from_the_described_state_reproduces_the_engine(series, candidate):
    n0 = len(series) - 60
    model = bats(n0)
    feed(model, series[:n0])
    ref = Reference(described(model))
    assert described(model)["lambda"] == 1.0
    if candidate is not None:
        d = described(model)
        assert (d["trend"], d["ar"]) == candidate and np.size(d["season_lengths"]) == 1
    for t in range(n0, len(series)):
        model.update_model(t, float(series[t]))
        assert model.forecast_at(t) == pytest.approx(ref.absorb(series[t]), rel=1e-10, abs=1e-9)
    last = len(series) - 1
    # h-step forecasts are the recursion run without errors; the bounds use its impulse response
    forecasts, psi = [], []
    impulse = Reference(described(model))
    impulse.level = impulse.slope = impulse.d = 0.0
    impulse.s = [np.zeros_like(s) for s in impulse.s]
    impulse.step(1.0)
    for _ in range(30):
        forecasts.append(ref.predict())
        ref.step(0.0)
        psi.append(impulse.predict())
        impulse.step(0.0)
    sigma2 = described(model)["error_variance"]
    v = np.cumsum(np.r_[1.0, np.square(psi[:-1])])
    for h in range(1, 31):
        f = model.forecast_at(last + h)
        assert f == pytest.approx(forecasts[h - 1], rel=1e-10, abs=1e-9)
        lo, hi = model.bounds_at(last + h, 0.95)
        assert (hi - lo) / 2 == pytest.approx(Z95 * math.sqrt(sigma2 * v[h - 1]), rel=1e-9)


def test_two_noise_free_seasons_forecast_within_one_percent():
    t = np.arange(168 * 8 + 24)
    y = 30 + 4 * np.sin(2 * np.pi * t / 24) + 6 * np.sin(2 * np.pi * t / 168) + 0.002 * t
    n0 = len(y) - 24
    model = bats(n0, True)
    model.update_model(t[:n0].tolist(), y[:n0].tolist())
    f = np.array([model.forecast_at(n0 - 1 + h) for h in range(1, 25)])
    assert np.max(np.abs(f - y[n0:]) / y[n0:]) < 0.01


@pytest.mark.parametrize("series, box_cox, below_one", [(growing(240), True, True), (growing(240), False, False),
                                                        (seasonal(240) - 25.0, True, False)])
def test_box_cox_lambda_is_chosen_only_for_positive_values(series, box_cox, below_one):
    model = bats(len(series), box_cox)
    feed(model, series)
    lam = described(model)["lambda"]
    assert (lam < 1.0) == below_one
    assert lam in [k / 20 for k in range(21)]


def test_box_cox_bounds_are_finite_and_ordered_and_a_value_without_a_transform_is_missing():
    y = growing(200)
    model, missing = bats(150, True), bats(150, True)
    feed(model, y[:150])
    feed(missing, y[:150])
    assert described(model)["lambda"] < 1.0
    model.update_model(150, -2.0)
    missing.update_model(150, math.nan)
    for h in (151, 160, 200):
        assert model.forecast_at(h) == missing.forecast_at(h)
        lo, hi = model.bounds_at(h, 0.95)
        assert math.isfinite(lo) and lo <= model.forecast_at(h) <= hi
    assert described(model)["level"] == described(missing)["level"]
    assert described(model)["error_variance"] == described(missing)["error_variance"]


def box_cox_np(y, lam):
    y = np.asarray(y, float)
    return np.log(y) if lam == 0.0 else (y ** lam - 1.0) / lam


def inverse_box_cox_np(z, lam):
    z = np.asarray(z, float)
    return np.exp(z) if lam == 0.0 else np.maximum(lam * z + 1.0, 0.0) ** (1.0 / lam)


@pytest.mark.parametrize("seed", [2, 7])
def test_box_cox_errors_and_intervals_are_taken_in_the_transformed_scale(seed):
    y = growing(220, seed=seed)
    model = bats(120, True)
    feed(model, y[:120])
    lam = described(model)["lambda"]
    assert lam < 1.0
    # Every error since the fit enters the mean: the count n behind it follows from
    # two successive means and the new error, and grows by one per point only with
    # errors of the transformed values.
    counts = []
    for t in range(120, 220):
        before, predicted = described(model)["error_variance"], model.forecast_at(t)
        model.update_model(t, float(y[t]))
        after = described(model)["error_variance"]
        e = box_cox_np(y[t], lam) - box_cox_np(predicted, lam)
        counts.append((e * e - after) / (after - before))
    assert np.allclose(np.diff(counts), 1.0, atol=1e-3)
    sigma = math.sqrt(described(model)["error_variance"])
    last = model.last_time_updated
    point = model.forecast_at(last + 1)
    lo, hi = model.bounds_at(last + 1, 0.95)
    ref = inverse_box_cox_np(box_cox_np(point, lam) + np.array([-Z95, Z95]) * sigma, lam)
    assert [lo, hi] == pytest.approx(ref, rel=1e-10)
    for h in (2, 12, 40):
        point = model.forecast_at(last + h)
        lo, hi = model.bounds_at(last + h, 0.95)
        zl, zp, zh = box_cox_np([lo, point, hi], lam)
        assert zh - zp == pytest.approx(zp - zl, rel=1e-9)
        assert hi - point > point - lo > 0.0  # skewed upwards in the original scale


def test_long_horizons_are_served_from_the_caches():
    model = bats(100)
    feed(model, seasonal(100))
    f = [model.forecast_at(99 + h) for h in range(1, 5001)]
    b = [model.bounds_at(99 + h, 0.9) for h in range(1, 5001)]
    assert all(map(math.isfinite, f)) and all(lo <= hi for lo, hi in b)
    widths = [hi - lo for lo, hi in b]
    assert all(w2 >= w1 for w1, w2 in zip(widths, widths[1:]))
