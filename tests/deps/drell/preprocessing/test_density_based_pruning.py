import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.deps.drell.preprocessing.density_based_pruning import (
    prob_density_based_density_based_pruning as prune, remove_rows_based_on_single_attribute_prob as prune_one)


@pytest.mark.parametrize("count, kept", [(199, 199), (198, 199)])
def test_the_default_threshold_boundary(count, kept):
    values = np.append(np.linspace(0, 1, count), 100.0)
    out = prune(pd.DataFrame({"v": values}, index=np.arange(len(values)) * 2))
    assert len(out) == kept
    assert list(out.index) == list(np.arange(kept) * 2)


def test_constant_thresholds_and_inclusive_bounds():
    const = pd.DataFrame({"v": [3.0] * 5})
    assert len(prune_one(const, "v", 0.5)) == 5
    values = pd.DataFrame({"v": np.arange(52.0)})
    assert len(prune_one(values, "v", 1.0)) == 0
    assert len(prune_one(values, "v", -1.0)) == 52
    # bins of width 1 over 0..51; the last bin holds 50 and 51 (share 2/52), all others 1/52
    out = prune_one(values, "v", 1.5 / 52)
    assert list(out["v"]) == [50.0, 51.0]
    # a value on an integer edge stays with the kept bin on its left although counted in the next bin
    edge = pd.DataFrame({"v": [0.0] * 10 + [1.0] + [51.0]})
    assert 1.0 in list(prune_one(edge, "v", 0.5)["v"])


def test_ignored_columns_order_and_non_frames():
    arr = np.ones((3, 2))
    assert prune(arr) is arr
    frame = pd.DataFrame({"a": [0.0, 1, 2], "t": ["x", "y", "z"]})
    assert prune(frame, columns_to_be_ignored=["a", "t"]) is frame
    assert len(prune(frame, 0.5, ["t"])) == 0
    empty = pd.DataFrame({"a": np.array([], dtype=float)})
    assert prune(empty).empty
    rng = np.random.default_rng(0)
    two = pd.DataFrame({"A": np.append(rng.normal(size=150), [9, 9, 9]), "B": np.append(rng.normal(size=150), [0, 9, 0])})
    ab = prune(two, 0.01)
    ba = prune(two[["B", "A"]], 0.01)
    assert set(ab.index) <= set(two.index) and set(ba.index) <= set(two.index)
    with pytest.raises(Exception):
        prune(pd.DataFrame({"a": [1.0, np.nan, 2.0]}))
