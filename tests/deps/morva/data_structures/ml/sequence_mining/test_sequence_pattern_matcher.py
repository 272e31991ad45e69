"""SequencePatternMatcher: the engine matcher class chosen for the series, the arguments it is
given and the wrapping of its answer (against fakes), then matches of the real engine."""
import pickle
from types import SimpleNamespace

import pytest

from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva._others import builder
from zentra_ts_libs.deps.morva.data_structures.ml.sequence_mining import SequencePatternMatcher as spm_module
from zentra_ts_libs.deps.morva.data_structures.ml.sequence_mining.ItemSetSequence import ItemSetSequence
from zentra_ts_libs.deps.morva.data_structures.ml.sequence_mining.SequencePatternMatcher import (
    SequencePatternMatcher)
from zentra_ts_libs.deps.morva.data_structures.observations.BoundTimeSeries import BoundTimeSeries
from zentra_ts_libs.deps.morva.functions import matchers


class FakeEngine:
    def __init__(self, answer):
        self.log = []
        log = self.log

        def matcher_class(name):
            class Matcher:
                def __init__(self, *args):
                    log.append((name, args))

                def matches(self, *args):
                    log.append(("matches", args))
                    return answer
            return Matcher

        functions = SimpleNamespace(PythonListMatcher=matcher_class("PythonListMatcher"),
                                    PythonSingletonMatcher=matcher_class("PythonSingletonMatcher"))
        self.packages = SimpleNamespace(time_series=SimpleNamespace(
            ml=SimpleNamespace(sequence_mining=SimpleNamespace(functions=functions))))

        def is_list(value, name):
            log.append(("bridge", value, name))
            return isinstance(value, list)

        self.java_bridge = SimpleNamespace(is_instance_of_java_class=is_list)


class FakeSeries:
    def __init__(self, values, log):
        self.values, self.log = values, log
        self._j_observations = "J_OBS"

    def __len__(self):
        self.log.append("len")
        return len(self.values)

    def first(self):
        self.log.append("first")
        return SimpleNamespace(value=self.values[0])


SEQUENCE = SimpleNamespace(_j_itemset_sequence="J_SEQ")


@pytest.mark.parametrize("values, cls, asked", [
    ([], "PythonSingletonMatcher", False),
    ([[1, 2], 3, 4], "PythonListMatcher", True),
    ([5, [1]], "PythonSingletonMatcher", True),
], ids=["empty", "first-a-list", "first-a-number"])
def test_matcher_class_and_arguments(monkeypatch, values, cls, asked):
    eng = FakeEngine("J_FOUND")
    made = []
    monkeypatch.setattr(spm_module, "BoundTimeSeries", lambda *a: made.append(a) or "BOUND")
    matcher = SequencePatternMatcher(eng, "J_MATCHER")
    assert matcher._tsc is eng and matcher._j_matcher == "J_MATCHER"
    series = FakeSeries(values, eng.log)
    assert matcher.matches(SEQUENCE, series) == "BOUND"
    bridge = [("bridge", values[0], "java.util.List")] if asked else []
    assert eng.log == ["len"] + (["first"] if asked else []) + bridge + [
        (cls, ("J_MATCHER", "J_OBS")), ("matches", ("J_SEQ",))]
    assert made == [(eng, "J_FOUND")]


def test_no_match_gives_none_and_a_new_engine_matcher_per_call(monkeypatch):
    eng = FakeEngine(None)
    monkeypatch.setattr(spm_module, "BoundTimeSeries", lambda *a: pytest.fail("nothing to wrap"))
    matcher = SequencePatternMatcher(tsc=eng, j_matcher="M")
    series = FakeSeries([1], eng.log)
    assert matcher.matches(SEQUENCE, series) is None
    assert matcher.matches(py_itemset_sequence=SEQUENCE, series=series) is None
    assert [e[0] for e in eng.log if not isinstance(e, str)].count("PythonSingletonMatcher") == 2


def test_is_a_plain_class():
    assert SequencePatternMatcher.__mro__[1:] == (object,)
    assert "ItemSetSequence" in SequencePatternMatcher.__doc__


# ---- the real engine

def _collection(values, start=10):
    b = builder()
    for i, v in enumerate(values):
        b.add((start + i, v))
    return b.result()


@pytest.mark.parametrize("itemsets, values, want", [
    ([[1], [3]], [1, 2, 3, 4], [(10, 1), (12, 3)]),
    ([[1, 2], [4]], [[1, 2], [3], [4, 5]], [(10, [1, 2]), (12, [4, 5])]),
    ([[9]], [1, 2, 3], None),
    ([[1, 2], [7]], [[1, 2], [3], [4, 5]], None),
], ids=["singles", "lists", "singles-no-match", "lists-no-match"])
def test_real_matches(itemsets, values, want):
    ctx = _get_context()
    matcher = SequencePatternMatcher(ctx, matchers.subsequence())
    found = matcher.matches(ItemSetSequence(itemsets), _collection(values))
    if want is None:
        assert found is None
    else:
        assert isinstance(found, BoundTimeSeries) and found._tsc is ctx
        assert [(o.time_tick, o.value) for o in found] == want
