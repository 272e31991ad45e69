"""The engine anomaly detectors through the client, built as the detector builders build
them: exact references (numpy brute force, the model run by hand), the common
contract, pickling with shared models, and the batch paths."""
import math
import pickle

import numpy as np
import pytest

from zentra_ts_libs.deps.morva.data_structures.forecasting.AnomalyDetector import AnomalyDetector
from zentra_ts_libs.deps.morva.data_structures.forecasting.ForecastingModel import ForecastingModel
from zentra_ts_libs.deps.morva.data_structures.forecasting.UpdatableAnomalyDetector import UpdatableAnomalyDetector
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage


def anomaly(ctx):
    return ctx.packages.time_series.forecasting.anomaly


def knn(ctx, confidence=0.95, k=1, min_windows=2, regular_interval=1, window_size=4, history_length=-1,
        interpolator=None):
    j = anomaly(ctx).windowed.WindowedKNNAnomalyDetector(confidence, k, min_windows, regular_interval, window_size,
                                                         history_length, interpolator)
    return UpdatableAnomalyDetector(ctx, j)


def residual(ctx, model, w_ad, regular_interval=1, window_size=4, interpolator=None):
    j = anomaly(ctx).windowed.WindowedResidualAnomalyDetector(regular_interval, window_size, interpolator,
                                                              model._j_fm, w_ad._j_anomaly_detector)
    return UpdatableAnomalyDetector(ctx, j)


def bounded(ctx, model, confidence=0.95, max_consecutive=0, update_anomalies=True):
    j = anomaly(ctx).pointwise.BoundedAnomalyDetector(model._j_fm, confidence, max_consecutive, update_anomalies)
    return UpdatableAnomalyDetector(ctx, j)


def spiked(n=300, seed=7, at=200):
    rng = np.random.default_rng(seed)
    y = np.sin(np.arange(n) / 5) + rng.normal(0, 0.1, n)
    y[at] += 3
    return y


def knn_brute_force(y, confidence, k, min_windows, w, history_length):
    """The windowed KNN rule in numpy: mean distance to the k nearest non-overlapping
    windows of the last history_length positions, against the confidence quantile of
    their scores recorded at insertion."""
    scores = {}
    flags = []
    for j in range(len(y)):
        if j < w - 1:
            flags.append(False)
            continue
        lo = j - history_length if history_length > 0 else -math.inf
        cand = [i for i in scores if lo <= i <= j - w]
        s = math.nan
        if cand:
            diff = np.array([y[i - w + 1:i + 1] for i in cand]) - y[j - w + 1:j + 1]
            d2 = np.zeros(len(cand))
            for c in range(w):  # summed coordinate by coordinate, as the engine does
                d2 += diff[:, c] ** 2
            nearest = list(np.sort(np.sqrt(d2))[:k])
            s = sum(nearest) / len(nearest)
        recorded = [scores[i] for i in cand if math.isfinite(scores[i])]
        flags.append(bool(len(cand) >= min_windows and recorded and math.isfinite(s)
                          and s > np.quantile(recorded, confidence)))
        scores[j] = s
    return flags


@pytest.mark.parametrize("confidence, k, min_windows, window_size, history_length", [
    (0.95, 1, 2, 4, -1),
    (0.9, 3, 5, 4, 50),
    (0.99, 2, 2, 6, 30),
    (0.95, 1, 0, 4, 5),
])
def test_knn_flags_equal_a_numpy_brute_force(ctx, confidence, k, min_windows, window_size, history_length):
    y = spiked()
    detector = knn(ctx, confidence, k, min_windows, 1, window_size, history_length)
    flags = [detector.is_anomaly(t, v) for t, v in enumerate(y)]
    assert flags == knn_brute_force(y, confidence, k, min_windows, window_size, history_length)
    if history_length < 0:
        assert flags[200]


def test_knn_defaults_settings_and_argument_checks(ctx):
    cls = anomaly(ctx).windowed.WindowedKNNAnomalyDetector
    assert cls().settings() == {"confidence": 0.95, "k": 1, "min_windows": 2, "regular_interval": 1.0,
                                "window_size": 4, "history_length": -1}
    assert cls(0.9, 2.9, 0, 0, 0.5, 0, None).settings() == {
        "confidence": 0.9, "k": 2, "min_windows": 0, "regular_interval": 1.0, "window_size": 4, "history_length": -1}
    with pytest.raises(TSErrorWithMessage, match="confidence must lie between 0 and 1"):
        cls(1.5, 1, 2, 1, 4, -1, None)
    with pytest.raises(TypeError, match="interpolator"):
        cls(0.95, 1, 2, 1, 4, -1, "linear")
    with pytest.raises(TypeError):
        cls(0.95, 1, 2, 1, 4, -1, None, 7)


def test_knn_grid_fills_gaps_with_the_interpolator_and_nan_is_never_an_anomaly(ctx):
    y = spiked()
    interpolate = ctx.packages.time_series.forecasting.transformation.interpolate
    linear = interpolate.OnlineLinearInterpolator(1, 1)
    gappy, full = knn(ctx, interpolator=linear, regular_interval=10), knn(ctx)
    filled = y.copy()
    got = {}
    for t, v in enumerate(y):
        if t % 7 == 3:  # skipped tick or NaN, filled on the line through the neighbours
            filled[t] = (y[t - 1] + y[t + 1]) / 2
            if t % 2:
                assert gappy.is_anomaly(10 * t, math.nan) is False
            continue
        got[t] = gappy.is_anomaly(10 * t, v)
    reference = [full.is_anomaly(t, v) for t, v in enumerate(filled)]
    assert got == {t: reference[t] for t in got}
    assert gappy._j_anomaly_detector.interpolator is linear


def test_residual_detector_equals_model_then_knn_by_hand(ctx, hws, series):
    y = series(400, seed=3)
    y[300] += 6
    model = hws(samples_per_season=12, initial_training_seasons=3)
    w_ad = knn(ctx)
    detector = residual(ctx, model, w_ad)
    assert detector._j_anomaly_detector.model is model._j_fm
    assert detector._j_anomaly_detector.knn_detector is w_ad._j_anomaly_detector
    twin, twin_knn = hws(samples_per_season=12, initial_training_seasons=3), knn(ctx)
    flags = []
    for t, v in enumerate(y):
        expected = twin_knn.is_anomaly(t, v - twin.forecast_at(t)) if twin.is_initialized() else False
        twin.update_model(t, v)
        flags.append(detector.is_anomaly(t, v))
        assert flags[-1] is expected, t
    assert flags[300]
    assert model._j_fm.to_bytes() == twin._j_fm.to_bytes()
    assert w_ad._j_anomaly_detector.to_bytes() == twin_knn._j_anomaly_detector.to_bytes()
    detector.reset_detector()
    assert not model.is_initialized() and w_ad._j_anomaly_detector.history_size == 0


@pytest.mark.parametrize("max_consecutive, update_anomalies", [(0, True), (0, False), (3, False), (3, True)])
def test_bounded_detector_equals_outside_bounds_with_the_consecutive_rule(ctx, hws, series, max_consecutive,
                                                                          update_anomalies):
    y = series(150, seed=5)
    y[80:86] += 30  # a level change of six points
    y[120] = math.nan
    model = hws(samples_per_season=12, initial_training_seasons=3)
    twin = hws(samples_per_season=12, initial_training_seasons=3)
    detector = bounded(ctx, model, 0.95, max_consecutive, update_anomalies)
    run = 0
    flags = []
    for t, v in enumerate(y):
        lo, hi = twin.bounds_at(t, 0.95)
        expected = twin.is_initialized() and math.isfinite(v) and not lo <= v <= hi
        if expected and max_consecutive and run == max_consecutive:
            expected, run = False, 0
        else:
            run = run + 1 if expected else 0
        twin.update_model(t, math.nan if expected and not update_anomalies else v)
        flags.append(detector.is_anomaly(t, v))
        assert flags[-1] is expected, t
    assert model._j_fm.to_bytes() == twin._j_fm.to_bytes()
    if max_consecutive:
        # Anomalies 1 to max_consecutive are reported, number max_consecutive + 1 is not.
        start = len(y)
        assert [detector.is_anomaly(start + i, 1e6) for i in range(5)] == [True, True, True, False, True]
    elif not update_anomalies:
        assert all(flags[80:86])  # the model never takes the shifted values


def test_detectors_refuse_old_time_stamps_and_far_jumps_without_changing(ctx, hws, series):
    model = hws(samples_per_season=12, initial_training_seasons=3)
    detector = bounded(ctx, model)
    w_ad = knn(ctx)
    for t, v in enumerate(series(60)):
        detector.is_anomaly(t, v)
        w_ad.is_anomaly(t, v)
    before = detector._j_anomaly_detector.to_bytes(), w_ad._j_anomaly_detector.to_bytes()
    for d in (detector, w_ad):
        with pytest.raises(TSErrorWithMessage, match="^time stamp 59 is not after the last update 59$"):
            d.is_anomaly(59, 1.0)
        with pytest.raises(TSErrorWithMessage, match="^time stamp 3 is not after the last update 59$"):
            d.is_anomaly(3.7, 1.0)
    with pytest.raises(TSErrorWithMessage, match="^time stamp 2000060 skips more than 1000000 grid steps after"):
        w_ad.is_anomaly(2_000_060, 1.0)
    assert (detector._j_anomaly_detector.to_bytes(), w_ad._j_anomaly_detector.to_bytes()) == before


def test_before_initialisation_bounds_are_infinite_and_nothing_is_flagged(ctx, hws):
    model = hws(samples_per_season=12, initial_training_seasons=3)
    detector = bounded(ctx, model)
    out = detector.score_batch(list(range(10)), [1e9] * 10)
    assert not out["flags"].any() and (out["error_code"] == 0).all()
    assert np.isneginf(out["lower"]).all() and np.isposinf(out["upper"]).all()
    assert math.isnan(model.forecast_at(10))
    assert AnomalyDetector(ctx, 0.9).is_anomaly(model, 10, 1e9) is False


def test_pointwise_check_leaves_the_model_alone_also_on_a_dynamic_selection(ctx, series):
    algorithm = ctx.packages.time_series.forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm(5, 48)
    model = ForecastingModel(ctx, algorithm, interpolator=None)
    model.update_model(list(range(80)), list(series(80)))
    before = model._j_fm.to_bytes()
    lo, hi = model.bounds_at(81, 0.9)
    check = AnomalyDetector(ctx, 0.9)
    assert [check.is_anomaly(model, 81, v) for v in (lo - 1e-6, hi + 1e-6, (lo + hi) / 2, math.nan)] == [
        True, True, False, False]
    assert model._j_fm.to_bytes() == before
    # The engine detectors take a dynamic selection as their shared model too.
    twin = pickle.loads(pickle.dumps(model))
    detector = bounded(ctx, model, 0.9)
    for t, v in zip(range(80, 100), series(100)[80:]):
        expected = check.is_anomaly(twin, t, v)
        twin.update_model(t, v)
        assert detector.is_anomaly(t, v) is expected
    assert model._j_fm.to_bytes() == twin._j_fm.to_bytes()
    assert residual(ctx, model, knn(ctx)).is_anomaly(100, 1.0) is False


def test_pickled_alone_a_detector_carries_its_own_model(ctx, hws, series, feed):
    model = hws(samples_per_season=12, initial_training_seasons=3)
    detector = bounded(ctx, model, 0.9, 0, False)
    for t, v in enumerate(series(60)):
        detector.is_anomaly(t, v)
    copy = pickle.loads(pickle.dumps(detector))
    assert copy._j_anomaly_detector.model is not model._j_fm
    before = model._j_fm.to_bytes()
    rest = series(90)[60:]
    flags = [copy.is_anomaly(60 + i, v) for i, v in enumerate(rest)]
    assert model._j_fm.to_bytes() == before
    assert [detector.is_anomaly(60 + i, v) for i, v in enumerate(rest)] == flags
    assert copy._j_anomaly_detector.model.to_bytes() == model._j_fm.to_bytes()


def test_objects_shared_inside_one_pickle_come_back_shared(ctx, hws, series):
    interpolate = ctx.packages.time_series.forecasting.transformation.interpolate
    linear = interpolate.OnlineLinearInterpolator(2, 2)
    model = hws(samples_per_season=12, initial_training_seasons=3)
    w_ad = knn(ctx, interpolator=linear)
    res = residual(ctx, model, w_ad, interpolator=linear)
    model2 = hws(samples_per_season=12, initial_training_seasons=3)
    bnd = bounded(ctx, model2)
    for t, v in enumerate(series(80)):
        res.is_anomaly(t, v)
        bnd.is_anomaly(t, v)
    holder = {"model": [model, model2], "anomaly_detector": [res, bnd]}
    back = pickle.loads(pickle.dumps(holder))
    r, b = back["anomaly_detector"][0]._j_anomaly_detector, back["anomaly_detector"][1]._j_anomaly_detector
    assert r.model is back["model"][0]._j_fm and b.model is back["model"][1]._j_fm
    assert r.interpolator is r.knn_detector.interpolator
    assert r.knn_detector.to_bytes() == w_ad._j_anomaly_detector.to_bytes()
    # The restored pair goes on exactly as the original.
    tail = series(120)[80:]
    assert [back["anomaly_detector"][0].is_anomaly(80 + i, v) for i, v in enumerate(tail)] == [
        res.is_anomaly(80 + i, v) for i, v in enumerate(tail)]
    assert back["model"][0]._j_fm.to_bytes() == model._j_fm.to_bytes()
    for obj in (r, b, r.knn_detector):
        restored = type(obj).from_bytes(obj.to_bytes())
        assert restored.to_bytes() == obj.to_bytes()
    with pytest.raises(TSErrorWithMessage):
        type(b).from_bytes(b.to_bytes()[:-2])


def test_a_detector_rebuilt_over_a_fresh_copy_goes_on_as_the_trained_one(ctx, hws, series):
    # What mending a replaced model needs: a copy of the trained model, no second training.
    trained = hws(samples_per_season=12, initial_training_seasons=3)
    trained.update_model(list(range(100)), list(series(100)))
    fresh = pickle.loads(pickle.dumps(trained))
    a, b = bounded(ctx, trained), bounded(ctx, fresh)
    tail = series(140)[100:]
    assert [a.is_anomaly(100 + i, v) for i, v in enumerate(tail)] == [
        b.is_anomaly(100 + i, v) for i, v in enumerate(tail)]


def test_score_batch_equals_the_per_point_loop_with_per_row_errors(ctx, hws, series):
    y = series(160, seed=9)
    y[130] += 25
    y[140] = math.nan
    ts = list(range(160))
    ts[100] = 99  # refused row
    make = {
        "bounded": lambda m: bounded(ctx, m, 0.95, 2, False),
        "residual": lambda m: residual(ctx, m, knn(ctx)),
    }
    for kind, build in make.items():
        m_batch, m_loop = (hws(samples_per_season=12, initial_training_seasons=3) for _ in range(2))
        batch, loop = build(m_batch), build(m_loop)
        out = batch.score_batch(np.array(ts), y)
        for i, (t, v) in enumerate(zip(ts, y)):
            if i == 100:
                assert out["error_code"][i] == 1 and out["error"][i] == "time stamp 99 is not after the last update 99"
                with pytest.raises(TSErrorWithMessage):
                    loop.is_anomaly(t, v)
                continue
            if kind == "bounded":
                lo, hi = m_loop.bounds_at(t, 0.95)
                assert (out["lower"][i], out["upper"][i]) == (lo, hi)
            assert bool(out["flags"][i]) is loop.is_anomaly(t, v), (kind, i)
            if kind == "bounded":
                assert [out["lower_after"][i], out["upper_after"][i]] == m_loop.bounds_at(t, 0.95)
            assert out["error_code"][i] == 0 and out["error"][i] == ""
        assert m_batch._j_fm.to_bytes() == m_loop._j_fm.to_bytes(), kind
        assert out["flags"].dtype == bool and out["flags"][130]
    with pytest.raises(TSErrorWithMessage, match=r"differ in length \(2 != 3\)"):
        batch.score_batch([1, 2], [1.0, 2.0, 3.0])


def test_bounds_batch_equals_bounds_at(ctx, hws, series):
    model = hws(samples_per_season=12, initial_training_seasons=3)
    early = model.bounds_batch([0, 5], 0.9)
    assert np.isneginf(early["lower"]).all() and np.isposinf(early["upper"]).all()
    model.update_model(list(range(80)), list(series(80)))
    ts = [79, 80, 85.5, 10, 120]
    out = model.bounds_batch(ts, 0.9)
    for i, t in enumerate(ts):
        if t == 10:
            assert out["error_code"][i] == 1 and out["error"][i] == "forecast time 10 precedes the last update 79"
            assert math.isnan(out["lower"][i])
            continue
        assert [out["lower"][i], out["upper"][i]] == model.bounds_at(t, 0.9)
    assert model._j_fm.bounds_batch(ts, 0.9)["upper"].tolist()[:3] == out["upper"].tolist()[:3]
    with pytest.raises(TSErrorWithMessage, match="confidence must lie between 0 and 1"):
        model.bounds_batch(ts, 1.5)


def test_wrong_models_are_type_errors(ctx, hws):
    windowed = anomaly(ctx).windowed
    with pytest.raises(TypeError, match="j_fm"):
        anomaly(ctx).pointwise.BoundedAnomalyDetector(object(), 0.9, 0, True)
    with pytest.raises(TypeError, match="j_fm"):
        windowed.WindowedResidualAnomalyDetector(1, 4, None, None, knn(ctx)._j_anomaly_detector)
    model = hws(samples_per_season=12, initial_training_seasons=3)
    with pytest.raises(TypeError, match="j_knn_detector"):
        windowed.WindowedResidualAnomalyDetector(1, 4, None, model._j_fm, object())


def test_residual_training_then_prediction_on_copies_as_the_windowed_detector_runs(ctx, hws, series):
    # Training feeds every point through the residual detector; prediction judges new
    # rows on pickled copies, at time stamps continuing the model's, so that repeated
    # predictions agree and the stored detector and model stay as training left them.
    y = series(300, seed=11)
    model = hws(samples_per_season=12, initial_training_seasons=3)
    detector = residual(ctx, model, knn(ctx, 0.95, 1, 2, 1, 4, len(y)))
    for t, v in enumerate(y):
        detector.is_anomaly(t, float(v))
    assert model.is_initialized()
    stored = detector._j_anomaly_detector.to_bytes()
    new = series(340, seed=11)[300:].copy()
    new[20] += 8

    def predict():
        copy = pickle.loads(pickle.dumps(detector))
        start, step = model.last_time_updated, model.average_interval
        return [copy.is_anomaly(int(start + (r + 1) * step), float(v)) for r, v in enumerate(new)]

    first = predict()
    assert first == predict() and first[20]
    assert detector._j_anomaly_detector.to_bytes() == stored
