"""The engine's k-shape, called as the k-shape client calls it, against a numpy k-shape with the
same rules; KShapeModel."""
import pickle

import numpy as np
import pytest

from zentra_ts_libs import _runtime
from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva.data_structures.ml.clustering.KShapeModel import KShapeModel
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
from zentra_ts_libs.deps.morva.multi_time_series import multi_time_series
from zentra_ts_libs.deps.morva.time_series import time_series


def _ks():
    return _get_context().packages.time_series.ml.clustering.k_shape


def _strategies():
    return _ks().containers.InitializationStrategies


def _shapes(count=24, m=60, seed=0):
    """Shifted noisy sines (even keys) and square waves (odd keys)."""
    rng = np.random.default_rng(seed)
    t = np.arange(m)
    rows = []
    for s in range(count):
        shift = rng.integers(0, 6)
        base = np.sin(2 * np.pi * (t + shift) / 40.0) if s % 2 == 0 else np.sign(np.sin(2 * np.pi * (t + shift) / 20.0))
        rows.append(base + 0.05 * rng.standard_normal(m))
    return rows


def _mts(rows, keys=None):
    keys = keys if keys is not None else [f"s{i}" for i in range(len(rows))]
    mts = multi_time_series({k: time_series(list(r)) for k, r in zip(keys, rows)})
    mts.cache()
    return mts


# ---- a numpy k-shape with the engine's rules
def _znorm(x):
    sd = x.std()
    return np.zeros_like(x) if sd <= 1e-10 * max(1.0, abs(x.mean())) else (x - x.mean()) / sd


def _ncc(x, y):
    """Normalised circular cross-correlation: entry s pairs x[t] with y[t - s]."""
    den = np.linalg.norm(x) * np.linalg.norm(y)
    if den == 0:
        return np.zeros(len(x))
    return np.fft.irfft(np.fft.rfft(x) * np.conj(np.fft.rfft(y)), len(x)) / den


def _sbd(x, y):
    ncc = _ncc(x, y)
    s = int(ncc.argmax())
    return 1 - ncc[s], np.roll(y, s)


def _shape(aligned, m):
    if not aligned:
        return np.zeros(m)
    a = np.array(aligned)
    s = a.T @ a
    q = np.eye(m) - np.ones((m, m)) / m
    w, v = np.linalg.eigh(q.T @ s @ q)
    c = v[:, -1]
    if (a @ c).sum() < 0:
        c = -c
    return _znorm(c)


def _numpy_kshape_zero(rows, k):
    x = [_znorm(np.asarray(r, float)) for r in rows]
    n, m = len(x), len(x[0])
    labels = np.arange(n) % k
    cents = [np.zeros(m) for _ in range(k)]
    for _ in range(100):
        for j in range(k):
            ref = cents[j]
            members = [x[p] if not ref.any() else _sbd(ref, x[p])[1] for p in range(n) if labels[p] == j]
            cents[j] = _shape(members, m)
        dist = np.array([[_sbd(cents[j], x[p])[0] for j in range(k)] for p in range(n)])
        new = dist.argmin(axis=1)
        own = dist[np.arange(n), new]
        for j in range(k):  # empty clusters take the farthest member of a cluster of two or more
            if not (new == j).any():
                counts = np.bincount(new, minlength=k)
                cand = [p for p in range(n) if counts[new[p]] >= 2]
                far = max(cand, key=lambda p: (own[p], -p))
                new[far] = j
                own[far] = _sbd(cents[j], x[far])[0]
        if np.array_equal(new, labels):
            break
        labels = new
    return labels, cents


# 64: the grouped transform of power-of-two lengths, with a partial last group of members
@pytest.mark.parametrize("count, m", [(24, 60), (23, 64)])
def test_zero_run_equals_the_numpy_kshape(count, m):
    rows = _shapes(count, m)
    mts = _mts(rows)
    j = _ks().KShape.run(mts._j_mts, 3, 1, True, _strategies().Zero)
    want_labels, want_cents = _numpy_kshape_zero(rows, 3)
    assert list(j.labels) == list(want_labels)
    np.testing.assert_allclose(np.array(j.centroids), np.array(want_cents), atol=1e-8, rtol=0)
    x = [_znorm(np.asarray(r)) for r in rows]
    inertia = sum(_sbd(want_cents[l], x[p])[0] for p, l in enumerate(want_labels))
    assert j.inertia == pytest.approx(inertia, abs=1e-9)


@pytest.mark.parametrize("m", [48, 64])
def test_sbd_matrix_equals_numpy_fft_and_is_zero_for_circular_shifts(m):
    rows = _shapes(8, m=m, seed=3)
    rows.append(np.roll(rows[0], 7))
    rows.append(np.full(m, 2.5))  # constant: zeros, SBD 1 to anything
    got = np.array(_ks().KShape._sbd_matrix(_mts(rows)._j_mts)).reshape(len(rows), len(rows))
    x = [_znorm(np.asarray(r, float)) for r in rows]
    want = np.array([[0.0 if a == b else _sbd(x[a], x[b])[0] for b in range(len(x))] for a in range(len(x))])
    np.testing.assert_allclose(got, want, atol=1e-12, rtol=0)
    assert np.array_equal(got, got.T)
    assert got[-1, :-1].tolist() == [1.0] * (len(rows) - 1)
    assert abs(got[0, -2]) < 1e-12  # a circular shift is 0 away


@pytest.mark.parametrize("strategy", ["Random", "Zero", "PlusPlus"])
def test_every_strategy_separates_sines_from_squares_at_one_and_eight_threads(strategy):
    rows = _shapes()
    mts = _mts(rows)
    saved = _runtime.get_num_threads()
    answers = []
    try:
        for n in (1, 8):
            _runtime.set_num_threads(n)
            answers.append(_ks().KShape.run(mts._j_mts, 2, 8, True, getattr(_strategies(), strategy)))
    finally:
        _runtime.set_num_threads(saved)
    assert answers[0].labels == answers[1].labels and answers[0].inertia == answers[1].inertia
    labels = answers[0].labels
    assert all((labels[i] == labels[0]) == (i % 2 == 0) for i in range(len(rows)))
    power = _ks().KShape.run(mts._j_mts, 2, 8, False, getattr(_strategies(), strategy))
    assert power.labels == labels


@pytest.mark.parametrize("strategy", ["Random", "Zero", "PlusPlus"])
@pytest.mark.parametrize("m", [128, 60])  # the grouped transform, and Eigen's row by row
def test_one_run_is_the_same_on_any_number_of_threads(strategy, m):
    """A single run splits its sweeps of the members and its centroid refits across the package's
    threads (the table is large enough for both to split): the same labels, centroids and inertia."""
    rows = _shapes(1200, m=m, seed=3)
    mts = _mts(rows)
    saved = _runtime.get_num_threads()
    answers = []
    try:
        for n in (1, 4):
            _runtime.set_num_threads(n)
            answers.append(_ks().KShape.run(mts._j_mts, 6, 1, True, getattr(_strategies(), strategy)))
    finally:
        _runtime.set_num_threads(saved)
    one, four = answers
    assert one.labels == four.labels and one.centroids == four.centroids and one.inertia == four.inertia


@pytest.mark.parametrize("strategy", ["Random", "Zero", "PlusPlus"])
def test_power_of_two_length_separates_the_shapes_with_either_eigen_step(strategy):
    # the grouped transform; the runs of one partition tie within rounding here, so the
    # power iteration may pick another run's numbering of the same clusters
    rows = _shapes(23, m=64)
    mts = _mts(rows)
    saved = _runtime.get_num_threads()
    answers = []
    try:
        for n in (1, 8):
            _runtime.set_num_threads(n)
            answers.append(_ks().KShape.run(mts._j_mts, 2, 8, True, getattr(_strategies(), strategy)))
    finally:
        _runtime.set_num_threads(saved)
    assert answers[0].labels == answers[1].labels and answers[0].inertia == answers[1].inertia
    labels = answers[0].labels
    assert all((labels[i] == labels[0]) == (i % 2 == 0) for i in range(len(rows)))
    power = _ks().KShape.run(mts._j_mts, 2, 8, False, getattr(_strategies(), strategy))
    assert all((power.labels[i] == power.labels[0]) == (i % 2 == 0) for i in range(len(rows)))
    assert power.inertia == pytest.approx(answers[0].inertia, abs=1e-8)  # the power iteration stops at 1e-10


def test_members_of_one_value_are_zeros_at_sbd_one():
    # a single value z-normalises to 0; the transform of length 1 used to crash the interpreter
    mts = _mts([[float(v)] for v in (3, -1, 4, 1, 5)])
    d = np.array(_ks().KShape._sbd_matrix(mts._j_mts)).reshape(5, 5)
    assert d.tolist() == [[0.0 if a == b else 1.0 for b in range(5)] for a in range(5)]
    r = _ks().KShape.run(mts._j_mts, 2, 2, True, _strategies().PlusPlus)
    assert r.centroids == [[0.0], [0.0]] and r.inertia == 5.0
    e = _ks().KShape.explore(mts._j_mts, 1, 2, 3, True, _strategies().Zero)
    assert sorted(e.scores) == [2, 3]


def test_model_of_run_and_explore_in_the_client_call_shapes():
    rows = _shapes(12)
    keys = [("k", i) for i in range(12)]
    mts = _mts(rows, keys)
    ctx = mts._tsc
    model = KShapeModel(ctx, _ks().KShape.run(mts._j_mts, 2, 3, True, _strategies().PlusPlus))
    assert model.k == 2 and model.scores is None
    assert list(model.labels) == keys and all(a is b for a, b in zip(model.labels, keys))
    assert len(model.centroids) == 2 and all(len(c) == 60 for c in model.centroids)
    assert model.inertia >= 0
    one = KShapeModel(ctx, _ks().KShape.run(mts._j_mts, True, 2, True, _strategies().Zero))  # k_clusters True
    assert one.k == 1 and set(one.labels.values()) == {0}
    for hi, lo in ((6, 2), (2, 6)):  # either order of the two counts
        explored = KShapeModel(ctx, _ks().KShape.explore(mts._j_mts, 2, hi, lo, True, _strategies().PlusPlus))
        assert sorted(explored.scores) == [2, 3, 4, 5, 6]
        assert explored.k == 2 and explored.scores[2] == max(explored.scores.values())
    back = pickle.loads(pickle.dumps(explored))
    assert back.labels == explored.labels and back.scores == explored.scores
    assert back.centroids == explored.centroids and back._tsc is ctx and "_tsc" not in explored.__getstate__()


@pytest.mark.parametrize("call, text", [
    (lambda ks, h, s: ks.run(h, 0, 1, True, s), r"k = 0 must lie in 1\.\.3"),
    (lambda ks, h, s: ks.run(h, 4, 1, True, s), r"k = 4"),
    (lambda ks, h, s: ks.run(h, 2, 0, True, s), r"num_runs = 0"),
    (lambda ks, h, s: ks.explore(h, 1, 9, 4, True, s), r"no cluster count to try between 4 and 9"),
    (lambda ks, h, s: ks.explore(h, 1, 1, 0, True, s), r"between 0 and 1"),
])
def test_range_checks(call, text):
    mts = _mts(_shapes(3))
    with pytest.raises(TSErrorWithMessage, match=text):
        call(_ks().KShape, mts._j_mts, _strategies().Zero)


def test_member_checks_name_the_keys():
    mts = multi_time_series({"a": time_series([1.0, 2.0, 3.0]), "b": time_series([1.0, 2.0])})
    mts.cache()
    with pytest.raises(TSErrorWithMessage, match=r"'a' has 3 values, 'b' has 2"):
        _ks().KShape.run(mts._j_mts, 1, 1, True, _strategies().Zero)
    mts = multi_time_series({"a": time_series([1.0, 2.0, 3.0]), "b": time_series([1.0, float("nan"), 3.0])})
    with pytest.raises(TSErrorWithMessage, match=r"'b' holds NaN"):
        _ks().KShape.run(mts._j_mts, 1, 1, True, _strategies().Zero)
    with pytest.raises(TypeError, match="InitializationStrategies"):
        _ks().KShape.run(mts._j_mts, 1, 1, True, "zero")
