"""The matrix profile functions: the engine calls they make (against a recording fake engine)
and their conversions, then the real engine against a numpy brute-force profile."""
import math
from types import SimpleNamespace

import numpy as np
import pytest

import zentra_ts_libs.deps.morva.data_structures.context as context_module
from zentra_ts_libs.deps.morva.data_structures import Observation
from zentra_ts_libs.deps.morva.ml import profile_matrices as pm
from zentra_ts_libs.deps.morva.time_series import time_series

M = 16


class Pair:
    def __init__(self, left, right):
        self._left, self._right = left, right

    def left(self):
        return iter(self._left)

    def right(self):
        return iter(self._right)


class EngineObservation:
    def __init__(self, tick, value):
        self.tick, self.value = tick, value

    def getTimeTick(self):
        return self.tick

    def getValue(self):
        return self.value


class FakeEngine:
    """ctx.packages.time_series.ml.matrix_profile.{MatrixProfiles, PythonConnector} and the bridge, recording
    (name, args) of every call in order; each operation answers with what `answers` holds for it."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers

        def op(name):
            def call(*args, **kwargs):
                assert not kwargs
                self.calls.append((name, args))
                return self.answers[name]
            return call

        mp = SimpleNamespace(
            MatrixProfiles=SimpleNamespace(stamp=op("stamp"), stomp=op("stomp"), scrimpPlusPlus=op("scrimpPlusPlus")),
            PythonConnector=SimpleNamespace(discords=op("discords"), motifs=op("motifs"), fluss=op("fluss")))
        self.packages = SimpleNamespace(time_series=SimpleNamespace(ml=SimpleNamespace(matrix_profile=mp)))

        def convert(*args):
            self.calls.append(("convert", args))
            return ("J", list(args[-1]))

        self.java_bridge = SimpleNamespace(convert_to_java_list=convert)


def _series(ctx):
    return SimpleNamespace(_tsc=ctx, _j_ts="HANDLE")


def _typed(args):
    return [(a, type(a)) for a in args]


@pytest.mark.parametrize("call, name, want", [
    (lambda ts: pm.stamp(ts, 16), "stamp", ("HANDLE", 16, 0.2)),
    (lambda ts: pm.stamp(ts, 16, num_threads=None), "stamp", ("HANDLE", 16, 0.2)),
    (lambda ts: pm.stamp(ts, 16, 0.5, 0), "stamp", ("HANDLE", 16, None, 0.5, 0)),
    (lambda ts: pm.stamp(ts=ts, m=8, sampling=1.0, num_threads=4), "stamp", ("HANDLE", 8, None, 1.0, 4)),
    (lambda ts: pm.stomp(ts, 16), "stomp", ("HANDLE", 16)),
    (lambda ts: pm.scrimp_plus_plus(ts, 16), "scrimpPlusPlus", ("HANDLE", 16, 0.25, -1)),
    (lambda ts: pm.scrimp_plus_plus(ts, 16, 0.5, 2.5), "scrimpPlusPlus", ("HANDLE", 16, 0.5, 2.5)),
])
def test_profile_calls_and_their_pairs(call, name, want):
    left, right = [0.5, 0.25], [1, 0]
    eng = FakeEngine(**{name: Pair(left, right)})
    got = call(_series(eng))
    assert eng.calls == [(name, want)]
    assert _typed(eng.calls[0][1]) == _typed(want)
    assert type(got) is tuple and got == (left, right)
    assert type(got[0]) is list and got[0] is not left and type(got[1]) is list


def test_an_empty_pair_gives_two_empty_lists():
    assert pm.stomp(_series(FakeEngine(stomp=Pair([], []))), 4) == ([], [])
    assert getattr(pm, "__py_result")(Pair((x for x in [1]), [2])) == ([1], [2])


def test_discords(monkeypatch):
    made = []
    monkeypatch.setattr(pm, "Observation", lambda *a: made.append(a) or a)
    eng = FakeEngine(discords=[EngineObservation(3, 2.5), EngineObservation(9, 1.5)])
    ts = _series(eng)
    got = pm.discords(ts, [0.1, 0.2], 4, 2)
    assert eng.calls == [("convert", (eng, [0.1, 0.2])), ("discords", ("HANDLE", ("J", [0.1, 0.2]), 4, 2))]
    assert made == [(eng, 3, 2.5), (eng, 9, 1.5)] and got == made
    eng.answers["discords"] = []
    assert pm.discords(ts, [], 1, 1) == []


class Reads(list):
    """A sequence that records the members read from it."""

    def __init__(self, items, log):
        super().__init__(items)
        self.log = log

    def __getitem__(self, i):
        self.log.append(("read", i))
        return list.__getitem__(self, i)


def test_motifs_convert_member_0_before_reading_member_1():
    groups = [[1, 5, 9], [2, 7]]
    eng = FakeEngine(motifs=Pair([iter(g) for g in groups], [0.5, 0.75]))
    pair = Reads([[0.1, 0.2], [1, 0]], eng.calls)
    got = pm.motifs(_series(eng), pair)
    assert eng.calls == [("read", 0), ("convert", (eng, [0.1, 0.2])), ("read", 1), ("convert", (eng, [1, 0])),
                         ("motifs", ("HANDLE", ("J", [0.1, 0.2]), ("J", [1, 0]), 3, 2.0, -1, -1.0))]
    assert _typed(eng.calls[-1][1][3:]) == [(3, int), (2.0, float), (-1, int), (-1.0, float)]
    assert got == (groups, [0.5, 0.75]) and all(type(g) is list for g in got[0])


def test_motifs_with_one_member_fail_before_the_engine_runs():
    eng = FakeEngine(motifs=Pair([], []))
    with pytest.raises(IndexError):
        pm.motifs(_series(eng), [[0.1]])
    assert [c[0] for c in eng.calls] == ["convert"]


def test_fluss_takes_the_process_context_at_every_call(monkeypatch):
    eng = FakeEngine(fluss=iter([1.0, 0.5]))
    asked = []
    monkeypatch.setattr(context_module, "get_or_create", lambda: asked.append(1) or eng)
    assert pm.fluss([3, 2, 1]) == [1.0, 0.5]
    assert eng.calls == [("convert", ([3, 2, 1],)), ("fluss", (("J", [3, 2, 1]), -1))]
    eng.answers["fluss"] = []
    assert pm.fluss(mp_index=[1], m=4) == [] and eng.calls[-1] == ("fluss", (("J", [1]), 4))
    assert asked == [1, 1]


def test_signatures():
    import inspect
    assert str(inspect.signature(pm.motifs)) == \
        "(ts, mp_and_index, max_motifs=3, radius=2.0, n_neighbors=-1, exclusion_zone=-1.0)"
    assert str(inspect.signature(pm.stamp)) == "(ts, m, sampling=0.2, num_threads=None)"
    assert str(inspect.signature(pm.discords)) == "(ts, mp, exclusion_zone, k)"


# ---- the real engine

def _brute_profile(x, m):
    w = np.lib.stride_tricks.sliding_window_view(x, m)
    z = (w - w.mean(axis=1, keepdims=True)) / w.std(axis=1, keepdims=True)
    d = np.sqrt(np.maximum(((z[:, None, :] - z[None, :, :]) ** 2).sum(axis=2), 0.0))
    i = np.arange(len(d))
    d[np.abs(i[:, None] - i[None, :]) <= math.ceil(m / 4)] = np.inf
    idx = d.argmin(axis=1)
    return d[i, idx], idx


@pytest.fixture(scope="module")
def walk():
    x = np.cumsum(np.random.default_rng(7).standard_normal(500))
    return x, time_series(list(x))


@pytest.mark.parametrize("compute", [
    lambda ts: pm.stomp(ts, M),
    lambda ts: pm.stamp(ts, M, 1.0),
    lambda ts: pm.stamp(ts, M, 1.0, 2),
    lambda ts: pm.scrimp_plus_plus(ts, M, runtime=-1),
], ids=["stomp", "stamp", "stamp-threads", "scrimp"])
def test_real_profiles_equal_the_brute_force(walk, compute):
    x, ts = walk
    want_p, want_i = _brute_profile(x, M)
    prof, idx = compute(ts)
    assert type(prof) is list and type(idx) is list and len(prof) == len(idx) == 500 - M + 1
    np.testing.assert_allclose(prof, want_p, rtol=1e-8, atol=1e-8)
    assert idx == want_i.tolist()


def test_real_discords_motifs_and_fluss_on_that_profile(walk):
    _, ts = walk
    pair = pm.stomp(ts, M)
    found = pm.discords(ts, pair[0], M, 3)
    assert len(found) == 3 and all(isinstance(o, Observation) and o._tsc is ts._tsc for o in found)
    ticks = [o.time_tick for o in found]
    assert all(abs(a - b) > M for a in ticks for b in ticks if a != b)
    assert [o.value for o in found] == sorted((o.value for o in found), reverse=True)
    assert found[0].value == max(pair[0])

    groups, distances = pm.motifs(ts, pair)  # the profile pair itself, unchanged
    assert 1 <= len(groups) <= 3 and len(distances) == len(groups)
    assert all(type(g) is list and len(g) >= 2 and all(type(p) is int for p in g) for g in groups)
    assert pm.motifs(ts, [list(pair[0]), list(pair[1])]) == (groups, distances)

    curve = pm.fluss(pair[1], M)
    assert type(curve) is list and len(curve) == len(pair[1])
    assert all(0.0 <= v <= 1.0 for v in curve)


def test_the_bridge_forms_the_clients_rely_on():
    from zentra_ts_libs.deps.morva import _get_context
    ctx = context_module.get_or_create()
    assert ctx is _get_context()
    bridge = ctx.java_bridge
    with_ctx, alone = bridge.convert_to_java_list(ctx, [1.5, 2]), bridge.convert_to_java_list([1.5, 2])
    assert list(with_ctx) == list(alone) == [1.5, 2]
    assert all(bridge.is_instance_of_java_class(v, "java.util.List") for v in ([1], (1,), alone))
    assert not bridge.is_instance_of_java_class(1.0, "java.util.List")
