"""The engine's matrix profiles, discords, motifs and segmentation, called as the matrix profile
functions call them, against numpy versions of their rules."""
import math

import numpy as np
import pytest

from zentra_ts_libs import _runtime
from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
from zentra_ts_libs.deps.morva.time_series import time_series

M = 16


def _mp():
    return _get_context().packages.time_series.ml.matrix_profile


def _walk(n, seed, offset=0.0):
    return offset + np.cumsum(np.random.default_rng(seed).standard_normal(n))


def _odd_series():
    x = _walk(500, 3)
    x[100:140] = 3.25
    x[300:330] = -1.0
    x[420] = np.nan
    return x


def _pair(j_pair):
    return list(j_pair.left()), list(j_pair.right())


def _windows(x, m):
    w = np.lib.stride_tricks.sliding_window_view(x, m)
    mu = w.mean(axis=1, keepdims=True)
    sd = w.std(axis=1, keepdims=True)
    finite = np.isfinite(w).all(axis=1)
    const = finite & (sd[:, 0] <= 1e-10 * np.maximum(1.0, np.abs(mu[:, 0])))
    with np.errstate(invalid="ignore", divide="ignore"):
        z = np.where(const[:, None], 0.0, (w - mu) / sd)
    return z, finite, const


def _distance_rows(x, m):
    """Every pairwise z-normalised distance under the constant and NaN rules."""
    z, finite, const = _windows(x, m)
    d = np.sqrt(np.maximum(((z[:, None, :] - z[None, :, :]) ** 2).sum(axis=2), 0.0))
    d[const[:, None] ^ const[None, :]] = math.sqrt(m)
    d[const[:, None] & const[None, :]] = 0.0
    d[~finite, :] = np.inf
    d[:, ~finite] = np.inf
    return d


def _brute_profile(x, m):
    d = _distance_rows(x, m)
    zone = math.ceil(m / 4)
    i = np.arange(len(d))
    d[np.abs(i[:, None] - i[None, :]) <= zone] = np.inf
    idx = d.argmin(axis=1)
    prof = d[i, idx]
    idx = np.where(np.isinf(prof), -1, idx)
    return prof, idx


@pytest.fixture
def threads():
    saved = _runtime.get_num_threads()
    yield _runtime.set_num_threads
    _runtime.set_num_threads(saved)


@pytest.mark.parametrize("series", [_walk(500, 1), _walk(500, 2, offset=1e6), _odd_series()],
                         ids=["walk", "offset", "constant-and-nan"])
def test_exact_profiles_equal_the_brute_force(series):
    ts = time_series(list(series))
    want_p, want_i = _brute_profile(series, M)
    calls = {
        "stomp": lambda: _mp().MatrixProfiles.stomp(ts._j_ts, M),
        "stamp": lambda: _mp().MatrixProfiles.stamp(ts._j_ts, M, 1.0),
        "stamp5": lambda: _mp().MatrixProfiles.stamp(ts._j_ts, M, None, 1.0, 0),
        "scrimp": lambda: _mp().MatrixProfiles.scrimpPlusPlus(ts._j_ts, M, 0.25, -1),
    }
    for name, call in calls.items():
        prof, idx = _pair(call())
        assert len(prof) == len(idx) == len(series) - M + 1
        assert all(isinstance(v, float) for v in prof) and all(isinstance(v, int) for v in idx)
        prof = np.array(prof)
        finite = np.isfinite(want_p)
        assert np.array_equal(np.isfinite(prof), finite), name
        np.testing.assert_allclose(prof[finite], want_p[finite], atol=1e-8, rtol=0, err_msg=name)
        assert np.mean(np.array(idx) == want_i) > 0.99, name
        assert all(v == -1 for v, f in zip(idx, finite) if not f)


def test_same_results_at_one_and_eight_threads(threads):
    ts = time_series(list(_walk(2000, 4)))
    h = _mp().MatrixProfiles
    results = []
    for n in (1, 8):
        threads(n)
        results.append([_pair(h.stomp(ts._j_ts, 24)), _pair(h.stamp(ts._j_ts, 24, None, 0.3, n)),
                        _pair(h.scrimpPlusPlus(ts._j_ts, 24, 0.25, 0))])
    assert results[0] == results[1]


def test_partial_profiles_are_upper_bounds(held_clock):
    ts = time_series(list(_walk(800, 5)))
    h = _mp().MatrixProfiles
    exact = np.array(_pair(h.stomp(ts._j_ts, M))[0])
    for prof in (_pair(h.stamp(ts._j_ts, M, 0.2))[0], _pair(h.scrimpPlusPlus(ts._j_ts, M, 0.25, 0))[0]):
        assert np.all(np.array(prof) >= exact - 1e-9)
    # the pre-pass rows are exact; a positive runtime that does not run out completes: on the held budget
    # clock no time passes, however short the runtime
    rows = h._scrimp_prepass_rows(800 - M + 1, M, 0.25)
    pre = np.array(_pair(h.scrimpPlusPlus(ts._j_ts, M, 0.25, 0))[0])
    assert np.mean(np.isclose(pre, exact, atol=1e-9)) >= len(rows) / (800 - M + 1)
    full = np.array(_pair(h.scrimpPlusPlus(ts._j_ts, M, 0.25, 1e-9))[0])
    np.testing.assert_allclose(full, exact, atol=1e-9)


@pytest.mark.parametrize("call, text", [
    (lambda h, s: h.stomp(s, 1), r"m = 1 must lie in 2\.\.n/2 for a series of n = 100"),
    (lambda h, s: h.stomp(s, 51), r"m = 51 .* n = 100"),
    (lambda h, s: h.stamp(s, 8, 0.0), r"sampling .* must lie in \(0, 1\]"),
    (lambda h, s: h.stamp(s, 8, float("nan")), r"sampling"),
    (lambda h, s: h.stamp(s, 8, s, 0.5, 0), r"third argument must be None"),
    (lambda h, s: h.scrimpPlusPlus(s, 8, -0.5, -1), r"relative_step_size"),
    (lambda h, s: h.scrimpPlusPlus(s, 8, float("nan"), -1), r"relative_step_size"),
])
def test_range_checks_raise_engine_errors(call, text):
    ts = time_series(list(_walk(100, 6)))
    with pytest.raises(TSErrorWithMessage, match=text):
        call(_mp().MatrixProfiles, ts._j_ts)


def _numpy_discords(mp, n, zone, k):
    mp = np.asarray(mp, dtype=float)
    if zone < 0:
        zone = math.ceil((n - len(mp) + 1) / 2)
    order = sorted((p for p in range(len(mp)) if np.isfinite(mp[p])), key=lambda p: (-mp[p], p))
    taken = []
    for p in order:
        if len(taken) == k:
            break
        if all(abs(p - q) > zone for q in taken):
            taken.append(p)
    return taken


@pytest.mark.parametrize("zone, k", [(-1, 3), (0, 4), (40, 10), (10, 0)])
def test_discords_follow_the_rule(zone, k):
    x = _odd_series()
    ticks = [1000 + 3 * i for i in range(len(x))]
    ts = time_series(__import__("pandas").DataFrame({"t": ticks, "v": x}), ts_column="t")
    ctx = ts._tsc
    prof, _ = _pair(_mp().MatrixProfiles.stomp(ts._j_ts, M))
    found = list(_mp().PythonConnector.discords(ts._j_ts, ctx.java_bridge.convert_to_java_list(ctx, prof), zone, k))
    want = _numpy_discords(prof, len(x), zone, k)
    assert [(o.getTimeTick(), o.getValue()) for o in found] == [(ticks[p], prof[p]) for p in want]


def _numpy_motifs(x, mp, idx, max_motifs, radius, n_neighbors, zone):
    m = len(x) - len(mp) + 1
    zone = math.ceil(m / 2) if zone < 0 else int(zone)
    d_all = _distance_rows(np.asarray(x, dtype=float), m)
    used = np.zeros(len(mp), bool)
    groups, dists = [], []
    for i in sorted(range(len(mp)), key=lambda p: (not np.isfinite(mp[p]), mp[p], p)):
        if len(groups) >= max_motifs or not np.isfinite(mp[i]):
            break
        if used[i] or idx[i] < 0 or used[idx[i]]:
            continue
        d = d_all[i]
        cand = sorted((j for j in range(len(mp)) if j != i and not used[j] and np.isfinite(d[j])
                       and d[j] <= radius * mp[i]), key=lambda j: (d[j], j))
        group = [i]
        for j in cand:
            if 0 <= n_neighbors <= len(group) - 1:
                break
            if all(abs(j - g) > zone for g in group):
                group.append(j)
        for g in group:
            used[max(0, g - zone):g + zone + 1] = True
        groups.append(group)
        dists.append(mp[i])
    return groups, dists


@pytest.mark.parametrize("args", [(3, 2.0, -1, -1.0), (5, 3.0, 2, 4.0), (2, 1.5, 0, 0.0)])
def test_motifs_follow_the_rule(args):
    x = np.sin(np.arange(400) / 6.0) + 0.3 * np.random.default_rng(8).standard_normal(400)
    ts = time_series(list(x))
    ctx = ts._tsc
    prof, idx = _pair(_mp().MatrixProfiles.stomp(ts._j_ts, M))
    bridge = ctx.java_bridge
    pair = _mp().PythonConnector.motifs(ts._j_ts, bridge.convert_to_java_list(ctx, prof),
                                        bridge.convert_to_java_list(ctx, idx), *args)
    groups = [list(g) for g in pair.left()]
    want_groups, want_d = _numpy_motifs(x, prof, idx, *args)
    assert groups == want_groups
    assert list(pair.right()) == want_d
    assert all(len(g) >= 1 for g in groups) and len(groups) <= args[0]


def test_fluss_arc_curve_and_regimes():
    rng = np.random.default_rng(9)
    t = np.arange(600)
    x = np.concatenate([np.sin(t[:300] / 4.0), np.sign(np.sin(t[300:] / 9.0))]) + 0.05 * rng.standard_normal(600)
    ts = time_series(list(x))
    _, idx = _pair(_mp().MatrixProfiles.stomp(ts._j_ts, 20))
    bridge = _get_context().java_bridge
    cac = list(_mp().PythonConnector.fluss(bridge.convert_to_java_list(idx), -1))
    L = len(idx)
    marks = np.zeros(L + 1)
    for i, j in enumerate(idx):
        if j >= 0:
            marks[min(i, j)] += 1
            marks[max(i, j)] -= 1
    arcs = np.cumsum(marks)[:L]
    ideal = 2 * np.arange(L) * (L - np.arange(L)) / L
    with np.errstate(divide="ignore", invalid="ignore"):
        want = np.where(ideal > 0, np.minimum(1.0, arcs / ideal), 1.0)
    np.testing.assert_allclose(cac, want, rtol=0, atol=1e-15)
    edged = list(_mp().PythonConnector.fluss(bridge.convert_to_java_list(idx), 20))
    assert edged[:100] == [1.0] * 100 and edged[-100:] == [1.0] * 100
    assert abs(int(np.argmin(edged)) - 300) <= 20
    with pytest.raises(TSErrorWithMessage, match="lies outside"):
        _mp().PythonConnector.fluss(bridge.convert_to_java_list([1, 7, -1]), -1)
    assert list(_mp().PythonConnector.fluss(bridge.convert_to_java_list([-1, -1, -1]), -1)) == [1.0, 0.0, 0.0]
