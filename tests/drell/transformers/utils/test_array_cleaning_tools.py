import numpy as np
import pandas as pd
import pytest

from zentra_ts_libs.drell.transformers.utils import array_cleaning_tools as act
from zentra_ts_libs.utils.messages.messages import Messages


def test_check_returns_arrays_of_at_most_one_dimension():
    a = np.array([1.0, 2.0])
    assert act.check_single_dimensional_array(a) is a
    s = act.check_single_dimensional_array(pd.Series([1, 2, 3]))
    assert isinstance(s, np.ndarray) and s.tolist() == [1, 2, 3]
    for x in (np.array(5.0), np.array([])):
        assert act.check_single_dimensional_array(x) is x


@pytest.mark.parametrize(
    "x, mid",
    [([1, 2], "VERERIVEZIRU0019E"), ((1,), "VERERIVEZIRU0019E"), (None, "VERERIVEZIRU0019E"),
     (np.float64(1), "VERERIVEZIRU0019E"), (np.ones((1, 3)), "VERERIVEZIRU0020E"),
     (pd.DataFrame({"a": [1, 2]}), "VERERIVEZIRU0020E")],
)
def test_check_refuses(x, mid):
    with pytest.raises(ValueError) as info:
        act.check_single_dimensional_array(x)
    assert info.value.args == (Messages.get_message(message_id=mid),)


def test_removals_keep_the_element_type():
    np.testing.assert_array_equal(act.remove_nan_single_dimensional_array(np.array([1.0, np.nan, 3.0])), [1.0, 3.0])
    assert act.remove_nan_single_dimensional_array(np.array([np.nan])).size == 0
    ints = np.array([3, 0, 2])
    kept = act.remove_nan_single_dimensional_array(ints)
    assert kept.dtype == ints.dtype and kept.tolist() == [3, 0, 2] and kept is not ints
    nz = act.remove_zero_single_dimensional_array(np.array([0.0, -0.0, np.nan, 2.0]))
    assert np.isnan(nz[0]) and nz[1:].tolist() == [2.0]
    z = act.remove_zero_single_dimensional_array(ints)
    assert z.dtype == ints.dtype and z.tolist() == [3, 2]
