import copy
import inspect

import numpy as np
import pytest

import modified_multi_rnn


class AddCell:
    def __init__(self, k):
        self.k = k
        self.calls = 0

    def __call__(self, x, state):
        self.calls += 1
        return x + self.k, state + 1


def test_stack_order_state_and_copy():
    cells = [AddCell(1.0), AddCell(10.0)]
    stack = modified_multi_rnn.MultiRNNCell(cells, output_is_tuple=True)
    assert stack.output_is_tuple is True
    assert inspect.getfullargspec(modified_multi_rnn.MultiRNNCell).args == ["self", "cells", "output_is_tuple"]
    out, state = stack(np.zeros(2), (0, 5))
    np.testing.assert_array_equal(out, [11.0, 11.0])
    assert state == (1, 6)
    out2, state2 = stack(out, state)  # a returned state is accepted back
    assert state2 == (2, 7)
    twin = copy.deepcopy(stack)
    twin(np.zeros(2), (0, 0))
    assert twin.cells[0] is not cells[0] and cells[0].calls == 2 and twin.cells[0].calls == 3


def test_refusals():
    with pytest.raises(ValueError):
        modified_multi_rnn.MultiRNNCell([])
    with pytest.raises(ValueError, match="1 layer states for 2 layers"):
        modified_multi_rnn.MultiRNNCell([AddCell(1), AddCell(2)])(np.zeros(1), (0,))
