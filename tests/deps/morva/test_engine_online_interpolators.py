"""Online interpolators: gap filling of a model's input stream, gap closing, pickling with the model."""
import copy
import math
import pickle
import time

import numpy as np
import pytest
from scipy.interpolate import CubicSpline

from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage

NAN = float("nan")
R = 24  # samples_per_season 12 x 2 seasons


@pytest.fixture
def ip():
    return _get_context().packages.time_series.forecasting.transformation.interpolate


def model(interpolator=None):
    """An additive Holt-Winters model of season 12 trained on two seasons."""
    ctx = _get_context()
    b = ctx.packages.time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder()
    b.setSamplesPerSeason(12).setTrainingSeasonCount(2).setForcedInitialization(True)
    return ForecastingModel(ctx, b.build(), interpolator=interpolator)


def seasonal_series(n, seed=0):
    t = np.arange(n)
    return 10.0 + 0.05 * t + 3.0 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(seed).normal(0, 0.3, n)


def answers(m, horizons=(1, 2, 5), c=0.9):
    last = m.last_time_updated
    return [m.forecast_at(last + h) for h in horizons] + [b for h in horizons for b in m.bounds_at(last + h, c)]


def same(a, b):
    return all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b, strict=True))


def linear_fill(values):
    """np.interp over the valid entries (flat at the ends)."""
    v = np.array(values, float)
    ok = np.isfinite(v)
    idx = np.arange(len(v))
    return np.interp(idx, idx[ok], v[ok])


# ---- the filled buffer: a model fed with gaps equals a model fed the filled stream


def spline_fill(values, pre, post):
    v = np.array(values, float)
    out = v.copy()
    idx = np.arange(len(v))
    for i in np.flatnonzero(~np.isfinite(v)):
        before = [j for j in idx[:i] if np.isfinite(v[j])][-pre:]
        after = [j for j in idx[i:] if np.isfinite(v[j])][:post]
        pts = before + after
        out[i] = CubicSpline(pts, v[pts], bc_type="natural")(i) if len(pts) >= 3 else np.interp(i, pts, v[pts])
    return out


def mean_fill(values, pre, post):
    v = np.array(values, float)
    out = v.copy()
    for i in np.flatnonzero(~np.isfinite(v)):
        before = [x for x in v[:i] if np.isfinite(x)][-pre:]
        after = [x for x in v[i:] if np.isfinite(x)][:post]
        out[i] = np.mean(before + after)
    return out


def stream_with_gaps():
    y = seasonal_series(60, seed=3)
    y[[2, 7, 8, 20, 30, 31, 32, 45, 50]] = np.nan
    return y


@pytest.mark.parametrize("make, reference", [
    (lambda ip: ip.OnlineLinearInterpolator(2, 2), lambda y: linear_fill(y)),
    (lambda ip: ip.OnlineLinearInterpolator(1, 1), lambda y: linear_fill(y)),
    (lambda ip: ip.OnlineSplineInterpolator(3, 3), lambda y: spline_fill(y, 3, 3)),
    (lambda ip: ip.OnlineSplineInterpolator(2, 4), lambda y: spline_fill(y, 2, 4)),
    (lambda ip: ip.OnlineAveragingInterpolator(2, 3), lambda y: mean_fill(y, 2, 3)),
], ids=["linear22", "linear11", "spline33", "spline24", "average23"])
def test_filled_stream_equals_the_reference_fill(ip, make, reference):
    y = stream_with_gaps()
    filled = reference(y)
    a, b = model(make(ip)), model()
    a.update_model(list(range(len(y))), list(y))
    b.update_model(list(range(len(y))), list(filled))
    np.testing.assert_allclose(answers(a), answers(b), rtol=1e-9, atol=1e-9)
    assert a.last_time_updated == b.last_time_updated == len(y) - 1


def test_exact_check_and_a_skipped_tick_behaves_like_nan(ip):
    """1, 2, NaN, 4, 5 through linear(2, 2) is the stream 1..5; a skipped tick is the same gap."""
    head = [1.0, 2.0, NAN, 4.0, 5.0]
    rest = list(seasonal_series(R, seed=1)[5:])
    clean = model()
    clean.update_model(list(range(len(rest) + 5)), [1.0, 2.0, 3.0, 4.0, 5.0] + rest)
    with_nan = model(ip.OnlineLinearInterpolator(2, 2))
    with_nan.update_model(list(range(len(rest) + 5)), head + rest)
    skipped = model(ip.OnlineLinearInterpolator(2, 2))
    ticks = [0, 1, 3, 4] + list(range(5, len(rest) + 5))
    skipped.update_model(ticks, [1.0, 2.0, 4.0, 5.0] + rest)
    assert clean.is_initialized()
    assert same(answers(with_nan), answers(clean))
    assert same(answers(skipped), answers(clean))


@pytest.mark.parametrize("make", [
    lambda ip: ip.OnlineLinearInterpolator(2, 2),
    lambda ip: ip.OnlineSplineInterpolator(3, 3),
    lambda ip: ip.OnlineAveragingInterpolator(2, 3),
    lambda ip: ip.OnlineForecastingInterpolator(model_fed(seasonal_series(30, seed=8))._j_fm),
], ids=["linear", "spline", "average", "forecasting"])
def test_skipped_ticks_are_filled_like_nan_by_every_interpolator(ip, make):
    # Skipped ticks and forecast horizons are counted in average intervals of the stamps taken,
    # so gaps and horizons are placed where that count is unambiguous (ratios away from a half).
    y = seasonal_series(60, seed=3)
    y[[5, 12, 13, 30, 31, 32, 45, 50]] = np.nan
    ok = np.flatnonzero(np.isfinite(y))
    with_nan, skipped = model(make(ip)), model(make(ip))
    with_nan.update_model(list(range(len(y))), list(y))
    skipped.update_model([int(t) for t in ok], [float(v) for v in y[ok]])
    assert with_nan.last_time_updated == skipped.last_time_updated == len(y) - 1
    assert same(answers(with_nan, horizons=(1, 2)), answers(skipped, horizons=(1, 2)))


def model_fed(y):
    m = model()
    m.update_model(list(range(len(y))), list(y))
    return m


# ---- when a gap closes


def test_gap_holds_the_time_back_until_post_valid_points_followed(ip):
    m = model(ip.OnlineSplineInterpolator(3, 3))
    m.update_model([0, 1, 2, 3], [1.0, 2.0, 3.0, 4.0])
    m.update_model(4, NAN)
    for t in (5, 6):
        m.update_model(t, float(t))
        assert m.last_time_updated == 3
        assert m._j_fm.last_time_updated == 3
    m.update_model(7, 7.0)  # the third valid point after the gap
    assert m.last_time_updated == 7


@pytest.mark.parametrize("request_", [
    lambda m: m.forecast_at(100),
    lambda m: m.bounds_at(100, 0.9),
    lambda m: pickle.dumps(m),
    lambda m: m._j_fm.to_bytes(),
])
def test_forecast_bounds_and_pickle_requests_close_a_gap_with_what_is_there(ip, request_):
    m = model(ip.OnlineSplineInterpolator(3, 3))
    m.update_model([0, 1, 2, 3, 5], [1.0, 2.0, 3.0, 4.0, 6.0])  # tick 4 skipped, one point after it
    assert m.last_time_updated == 3
    request_(m)
    assert m.last_time_updated == 5
    # The gap was filled from the points at hand: the spline through 1, 2, 3, 4 (ticks 1..3) and 6.
    ref = model()
    ref.update_model([0, 1, 2, 3, 4, 5], list(spline_fill([1, 2, 3, 4, NAN, 6], 3, 3)))
    rest = list(seasonal_series(40, seed=2)[6:])
    m.update_model(list(range(6, 40)), rest)
    ref.update_model(list(range(6, 40)), rest)
    np.testing.assert_allclose(answers(m), answers(ref), rtol=1e-12)


def test_refused_time_stamp_counts_held_back_points(ip):
    m = model(ip.OnlineSplineInterpolator(3, 3))
    m.update_model([0, 1, 2, 3, 4], [1.0, NAN, 3.0, 4.0, 5.0])
    with pytest.raises(TSErrorWithMessage, match="^time stamp 4 is not after the last update 4$"):
        m.update_model(4, 1.0)


def test_stream_of_gaps_never_grows_the_held_back_points(ip):
    """Alternating NaN and values with post 3: each gap closes after three later values."""
    m = model(ip.OnlineSplineInterpolator(3, 3))
    for t in range(200):
        m.update_model(t, NAN if t % 2 else float(t))
        assert t - m.last_time_updated <= 6
    assert m.is_initialized()


def test_no_valid_point_at_all_counts_as_missing(ip):
    m = model(ip.OnlineLinearInterpolator(2, 2))
    m.update_model(list(range(30)), [NAN] * 30)
    assert m.forecast_at(31) != m.forecast_at(31)  # NaN: nothing to fit
    assert m.last_time_updated == 29


# ---- bounded work on far-ahead time stamps


def test_far_ahead_time_stamp_is_refused_and_leaves_the_model_unchanged(ip):
    m = model(ip.OnlineLinearInterpolator(2, 2))
    y = list(seasonal_series(30, seed=4))
    m.update_model(list(range(30)), y)
    before = m._j_fm.to_bytes()
    started = time.perf_counter()
    with pytest.raises(TSErrorWithMessage, match=r"^time stamp 1700000000 skips more than 1000000 intervals after "
                                                 r"the last update 29$"):
        m.update_model(1_700_000_000, 1.0)
    assert time.perf_counter() - started < 0.5
    assert m._j_fm.to_bytes() == before
    m.update_model(30, 1.0)  # the model goes on
    assert m.last_time_updated == 30


@pytest.mark.parametrize("make", [
    lambda ip: ip.OnlineLinearInterpolator(2, 2),
    lambda ip: ip.OnlineSplineInterpolator(1000, 1000),  # the widest cursors: the spline is built once per gap
    lambda ip: ip.OnlineAveragingInterpolator(1000, 1000),
])
def test_long_gap_under_the_cap_fills_in_bounded_time(ip, make):
    m = model(make(ip))
    m.update_model(list(range(30)), list(seasonal_series(30, seed=4)))
    started = time.perf_counter()
    m.update_model(29 + 999_999, 5.0)
    assert math.isfinite(m.forecast_at(29 + 1_000_000)) and m.last_time_updated == 29 + 999_999
    assert time.perf_counter() - started < 5


# ---- the forecasting interpolator


def test_forecasting_interpolator_fills_with_the_shared_models_forecasts(ip):
    y = seasonal_series(80, seed=5)
    source = model()
    source.update_model(list(range(30)), list(y[:30] + 0.5))
    m = model(ip.OnlineForecastingInterpolator(source._j_fm))
    m.update_model(list(range(30)), list(y[:30]))
    m.update_model([30, 31, 33], [NAN, y[31], y[33]])  # NaN at 30, tick 32 skipped
    ref = model()
    ref.update_model(list(range(30)), list(y[:30]))
    ref.update_model([30, 31, 32, 33], [source.forecast_at(30), y[31], source.forecast_at(32), y[33]])
    # The state is the filled stream's; the fills are forecasts, not observations, so
    # they do not join the error history behind the bounds.
    assert [m.forecast_at(33 + h) for h in (1, 2, 5)] == [ref.forecast_at(33 + h) for h in (1, 2, 5)]


def test_forecasting_interpolator_over_an_uninitialised_model_counts_as_missing(ip):
    source = model()
    m = model(ip.OnlineForecastingInterpolator(source._j_fm))
    plain = model()
    y = list(seasonal_series(40, seed=6))
    y[5] = y[26] = y[27] = NAN
    started = time.perf_counter()
    m.update_model(list(range(40)), y)
    plain.update_model(list(range(40)), y)
    assert time.perf_counter() - started < 2
    assert not source.is_initialized() and source.last_time_updated == -1
    assert same(answers(m), answers(plain))


def test_forecasting_interpolator_refuses_other_objects(ip):
    with pytest.raises(TypeError, match="j_fm"):
        ip.OnlineForecastingInterpolator("model")


# ---- pickling inside the model


def test_model_with_interpolator_pickles_to_an_independent_copy(ip):
    m = model(ip.OnlineSplineInterpolator(3, 3))
    y = stream_with_gaps()
    m.update_model(list(range(45)), list(y[:45]))  # the next value is missing: its fill needs 42..44
    state = m._j_fm.to_bytes()
    c = pickle.loads(pickle.dumps(m))
    assert type(c._j_fm.interpolator).__name__ == "OnlineSplineInterpolator"
    assert (c._j_fm.interpolator.pre_cursors, c._j_fm.interpolator.post_cursors) == (3, 3)
    c.update_model(list(range(45, 60)), list(y[45:]))
    assert m._j_fm.to_bytes() == state
    m.update_model(list(range(45, 60)), list(y[45:]))
    assert same(answers(m), answers(c))
    # to_bytes alone carries the interpolator too (the model-file form).
    r = type(m._j_fm).from_bytes(m._j_fm.to_bytes())
    assert type(r.interpolator).__name__ == "OnlineSplineInterpolator"


def test_shared_model_comes_back_shared_inside_one_pickle(ip):
    source = model()
    y = list(seasonal_series(50, seed=7))
    source.update_model(list(range(40)), y[:40])
    fi = ip.OnlineForecastingInterpolator(source._j_fm)
    m = model(fi)
    m.update_model(list(range(30)), y[:30])
    assert m._j_fm.interpolator is fi and fi.model is source._j_fm
    src2, m2 = pickle.loads(pickle.dumps((source, m)))
    assert m2._j_fm.interpolator.model is src2._j_fm
    # Alone, the model carries its own copy of the shared model.
    alone = pickle.loads(pickle.dumps(m))
    assert alone._j_fm.interpolator.model is not source._j_fm
    assert alone._j_fm.interpolator.model.to_bytes() == source._j_fm.to_bytes()
    # Feeding the copies leaves the originals unchanged bit for bit.
    before = (source._j_fm.to_bytes(), m._j_fm.to_bytes())
    src2.update_model(list(range(40, 50)), y[40:])
    m2.update_model([30, 32], [NAN, y[32]])
    assert (source._j_fm.to_bytes(), m._j_fm.to_bytes()) == before
    assert copy.deepcopy(m)._j_fm.to_bytes() == m._j_fm.to_bytes()


@pytest.mark.parametrize("make", [
    lambda ip, fm: ip.OnlineLinearInterpolator(2, 2),
    lambda ip, fm: ip.OnlineAveragingInterpolator(1, 4),
    lambda ip, fm: ip.OnlineForecastingInterpolator(fm),
])
def test_interpolators_pickle_alone(ip, make):
    fm = model()
    fm.update_model(list(range(30)), list(seasonal_series(30)))
    obj = make(ip, fm._j_fm)
    back = pickle.loads(pickle.dumps(obj))
    assert type(back) is type(obj)
    assert type(obj).from_bytes(obj.to_bytes()).to_bytes() == obj.to_bytes()
    if hasattr(obj, "model"):
        assert back.model.to_bytes() == fm._j_fm.to_bytes()


def test_states_are_read_with_checks(ip):
    lin = ip.OnlineLinearInterpolator(2, 2)
    state = lin.to_bytes()
    with pytest.raises(TSErrorWithMessage, match="truncated engine state"):
        type(lin).from_bytes(state[:-3])
    with pytest.raises(TSErrorWithMessage, match="another object type"):
        type(lin).from_bytes(model()._j_fm.to_bytes())
    m = model(lin)
    m.update_model(list(range(30)), list(seasonal_series(30)))
    full = m._j_fm.to_bytes()
    for cut in range(len(full) - 80, len(full)):
        with pytest.raises(TSErrorWithMessage):
            type(m._j_fm).from_bytes(full[:cut])
    with pytest.raises(TSErrorWithMessage, match="trailing"):
        type(m._j_fm).from_bytes(full + b"\0")
    # A model with an interpolator has a tag of its own; other models' states are unchanged.
    assert int.from_bytes(full[6:8], "little") == 34
    assert int.from_bytes(model()._j_fm.to_bytes()[6:8], "little") == 1


# ---- construction


@pytest.mark.parametrize("name, args, cursors", [
    ("OnlineLinearInterpolator", (2, 2), (2, 2)),
    ("OnlineLinearInterpolator", (0, -1), (1, 1)),
    ("OnlineSplineInterpolator", (0.999, 0), (3, 3)),
    ("OnlineAveragingInterpolator", (4.7, 2), (4, 2)),
])
def test_cursor_conversion_and_defaults(ip, name, args, cursors):
    obj = getattr(ip, name)(*args)
    assert (obj.pre_cursors, obj.post_cursors) == cursors


def test_cursor_refusals(ip):
    with pytest.raises(TSErrorWithMessage, match=r"^online interpolator post_cursors must be at most 1000 \(got 5000\)$"):
        ip.OnlineSplineInterpolator(3, 5000)
    with pytest.raises(TSErrorWithMessage):
        ip.OnlineLinearInterpolator(float("nan"), 1)
    with pytest.raises(TypeError):
        ip.OnlineLinearInterpolator(2)


def test_model_refuses_an_interpolator_of_another_type():
    with pytest.raises(TypeError, match="interpolator"):
        model("linear")


def test_reset_keeps_the_interpolator(ip):
    lin = ip.OnlineLinearInterpolator(2, 2)
    m = model(lin)
    m.update_model([0, 1, 3], [1.0, 2.0, 4.0])
    m.reset_model()
    assert m.last_time_updated == -1 and m._j_fm.interpolator is lin
    a = model(lin)
    y = stream_with_gaps()
    for x in (m, a):
        x.update_model(list(range(60)), list(y))
    assert same(answers(m), answers(a))
