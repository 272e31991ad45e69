"""The engine's sequence matchers, called as SequencePatternMatcher calls them; ItemSetSequence and
functions.matchers."""
import pickle

import pytest

from zentra_ts_libs.deps.morva import _get_context
from zentra_ts_libs.deps.morva._others import builder
from zentra_ts_libs.deps.morva.data_structures.ml.sequence_mining.ItemSetSequence import ItemSetSequence
from zentra_ts_libs.deps.morva.data_structures.observations.BoundTimeSeries import BoundTimeSeries
from zentra_ts_libs.deps.morva.exceptions import TSErrorWithMessage
from zentra_ts_libs.deps.morva.functions import matchers


def _functions():
    return _get_context().packages.time_series.ml.sequence_mining.functions


def _collection(values, start=10):
    b = builder()
    for i, v in enumerate(values):
        b.add((start + i, v))
    return b.result()


def _match(itemsets, values, max_gap=-1, cls=None):
    """As SequencePatternMatcher: the class chosen by the first value, then matches."""
    ctx = _get_context()
    series = _collection(values)
    if cls is None:
        lists = len(series) != 0 and ctx.java_bridge.is_instance_of_java_class(series.first().value,
                                                                               "java.util.List")
        cls = "PythonListMatcher" if lists else "PythonSingletonMatcher"
    engine = getattr(_functions(), cls)(matchers.subsequence(max_gap), series._j_observations)
    found = engine.matches(ItemSetSequence(itemsets)._j_itemset_sequence)
    return None if found is None else [(o.time_tick, o.value) for o in BoundTimeSeries(ctx, found)]


@pytest.mark.parametrize("itemsets, values, gap, want", [
    # greedy leftmost under the gap would take the "a" at 10 and miss the match
    ([{"a"}, {"b"}], ["a", "x", "x", "a", "x", "b"], 1, [13, 15]),
    ([{"a"}, {"b"}], ["a", "x", "x", "a", "x", "b"], -1, [10, 15]),
    ([{"a"}, {"b"}], ["a", "x", "x", "a", "x", "b"], 0, None),
    ([{"a"}, {"b"}], ["a", "b"], 0, [10, 11]),
    # item-sets contained in one observation's items; numbers by value
    ([{1, "z"}, {2.0}], [[1, "q"], ["z", 1.0, 5], [0], [2]], 1, [11, 13]),
    ([{1, 2}], [[1], [2]], -1, None),
    # an empty item-set is in every observation
    ([set(), {3}], [[3], [4]], -1, None),
    ([set(), {3}], [[4], [3]], -1, [10, 11]),
    # the first value is a list, later ones single values: one value rule for all
    ([{"b"}, {"c"}], [["a", "b"], "c", ["c"]], 0, [10, 11]),
    ([{7}], [], -1, None),
])
def test_hand_cases(itemsets, values, gap, want):
    got = _match(itemsets, values, gap)
    assert (None if got is None else [t for t, _ in got]) == want
    for cls in ("PythonListMatcher", "PythonSingletonMatcher"):  # both classes read values alike
        assert _match(itemsets, values, gap, cls) == got


def test_the_match_keeps_the_observations():
    got = _match([{"x"}, {2}], [["x", 1], [5], [2, "y"]])
    assert got == [(10, ["x", 1]), (12, [2, "y"])]
    assert _match([{1.5}], [0.5, 1.5]) == [(11, 1.5)]


def test_subsequence_gap_rules():
    assert matchers.subsequence().max_gap == -1 and matchers.subsequence(0).max_gap == 0
    with pytest.raises(TSErrorWithMessage, match=r"max_gap = -2 must be -1"):
        matchers.subsequence(-2)
    with pytest.raises(TypeError):
        matchers.subsequence("1")
    m = pickle.loads(pickle.dumps(matchers.subsequence(3)))
    assert m.max_gap == 3


def test_itemset_sequence_checks_and_pickles():
    s = ItemSetSequence([[1, 1.0, "a"], set(), ("b",)])
    assert len(s) == 3
    assert s._j_itemset_sequence.itemsets() == [[1.0, "a"], [], ["b"]]
    back = pickle.loads(pickle.dumps(s))
    assert back._j_itemset_sequence.itemsets() == s._j_itemset_sequence.itemsets()
    with pytest.raises(ValueError, match="at least one item-set"):
        ItemSetSequence([])
    with pytest.raises(TypeError, match=r"item None of item-set 1 must be a number or a text"):
        ItemSetSequence([{1}, [None]])
    with pytest.raises(TypeError, match=r"item \(1, 2\)"):
        ItemSetSequence([[(1, 2)]])
    with pytest.raises(TypeError, match="item-set 0 must be a collection"):
        ItemSetSequence(["abc"])
    with pytest.raises(TypeError, match="item True"):
        ItemSetSequence([[True]])
