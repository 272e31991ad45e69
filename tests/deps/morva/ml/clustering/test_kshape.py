"""kshape.fit: the operation, argument order and strategy it picks (against a recording fake
engine), then the real engine separating shifted sines from square waves."""
import inspect

import numpy as np
import pytest

import zentra_ts_libs.deps.morva as morva
from zentra_ts_libs.deps.morva.data_structures.ml.clustering.KShapeModel import KShapeModel
from zentra_ts_libs.deps.morva.ml.clustering import kshape


class Tree:
    """Attribute walks logged as dotted paths; a leaf named in `calls` records its call."""

    def __init__(self, log, path=""):
        self._log, self._path = log, path

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        path = f"{self._path}.{name}" if self._path else name
        self._log.append(("get", path))
        return Tree(self._log, path)

    def __call__(self, *args):
        self._log.append(("call", self._path, args))
        return "J_RESULT"


class FakeMulti:
    def __init__(self, log):
        self.log = log
        self._tsc = type("Ctx", (), {})()
        self._tsc.packages = Tree(log)

    def cache(self):
        self.log.append("cache")

    @property
    def _j_mts(self):
        self.log.append("_j_mts")
        return "J_MTS"


class Seq:
    def __init__(self, items, log):
        self.items, self.log = items, log

    def __getitem__(self, i):
        self.log.append(("index", i))
        return self.items[i]


PATH = "time_series.ml.clustering.k_shape"


def _engine_call(log):
    calls = [e for e in log if e[0] == "call"]
    assert len(calls) == 1
    return calls[0][1].removeprefix(PATH + ".KShape."), calls[0][2]


@pytest.fixture
def models(monkeypatch):
    made = []
    monkeypatch.setattr(kshape, "KShapeModel", lambda *a: made.append(a) or ("model", a))
    return made


def _strategy(name):
    return f"{PATH}.containers.InitializationStrategies.{name}"


@pytest.mark.parametrize("k, op, counts", [
    (3, "run", (3,)),
    (True, "run", (True,)),
    ((2, 6), "explore", (6, 2)),
    ([2, 6], "explore", (6, 2)),
    ((2, 6, 9), "explore", (6, 2)),
])
def test_operation_and_argument_order(models, k, op, counts):
    log = []
    mts = FakeMulti(log)
    got = kshape.fit(mts, k, 5)
    assert log[0] == "cache"
    name, args = _engine_call(log)
    assert name == op
    strategy = args[-1]
    assert isinstance(strategy, Tree) and strategy._path == _strategy("PlusPlus")
    if op == "run":
        assert args[:-1] == ("J_MTS", k, 5, True) and args[1] is k
    else:
        assert args[:-1] == ("J_MTS", 5) + counts + (True,)
    assert models == [(mts._tsc, "J_RESULT")] and got == ("model", (mts._tsc, "J_RESULT"))


def test_explore_reads_element_1_before_element_0(models):
    log = []
    kshape.fit(FakeMulti(log), Seq([2, 6], log), 1, False, "zero")
    indexed = [e for e in log if e[0] == "index"]
    assert indexed == [("index", 1), ("index", 0)]
    name, args = _engine_call(log)
    assert args[:-1] == ("J_MTS", 1, 6, 2, False) and args[-1]._path == _strategy("Zero")


@pytest.mark.parametrize("k, error", [(np.int64(3), IndexError), (3.0, TypeError), ((4,), IndexError)],
                         ids=["numpy-integer", "float", "one-element"])
def test_non_int_counts_take_the_explore_path_and_fail_when_indexed(models, k, error):
    log = []
    with pytest.raises(error):
        kshape.fit(FakeMulti(log), k, 2)
    assert log[0] == "cache" and not [e for e in log if e[0] == "call"] and models == []


@pytest.mark.parametrize("strategy, want", [
    ("random", "Random"), ("zero", "Zero"), ("plusplus", "PlusPlus"), ("Random", "PlusPlus"),
    ("ZERO", "PlusPlus"), (None, "PlusPlus"), ("kmeans", "PlusPlus"),
])
def test_strategy_table(models, strategy, want):
    for k in (2, (2, 3)):
        log = []
        kshape.fit(FakeMulti(log), k, 1, True, strategy)
        assert _engine_call(log)[1][-1]._path == _strategy(want)


def test_signature():
    assert str(inspect.signature(kshape.fit)) == \
        "(multi_time_series, k_clusters, num_runs, use_eigen=True, init_strategy='plusplus')"


# ---- the real engine

def _shapes(n, m=60):
    t = np.linspace(0, 2 * np.pi, m, endpoint=False)
    rng = np.random.default_rng(3)
    rows = []
    for i in range(n):
        shift = int(rng.integers(0, m))
        base = np.sin(t) if i % 2 == 0 else np.sign(np.sin(t) + 1e-9)
        rows.append(np.roll(base, shift) + rng.normal(0, 0.05, m))
    return rows


def _multi(rows):
    data = {f"s{i}": morva.time_series(list(r)) for i, r in enumerate(rows)}
    return morva.multi_time_series(data)


@pytest.mark.parametrize("k", [2, (2, 4)], ids=["run", "explore"])
def test_real_kshape_separates_sines_from_squares(k):
    mts = _multi(_shapes(10))
    model = kshape.fit(mts, k, 3)
    assert isinstance(model, KShapeModel) and model._tsc is mts._tsc
    assert model.k == 2 and list(model.labels) == [f"s{i}" for i in range(10)]
    labels = [model.labels[f"s{i}"] for i in range(10)]
    assert all((labels[i] == labels[0]) == (i % 2 == 0) for i in range(10))
    assert (model.scores is None) == isinstance(k, int)
