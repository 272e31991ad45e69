import copy
import pickle

import numpy as np
import pytest

from zentra_ts_libs import _nn_graph as g


def sig(v):
    return 1 / (1 + np.exp(-v))


def test_basic_lstm_cell_step():
    np.random.seed(0)
    cell = g.BasicLSTMCell(3)
    assert cell.state_size == g.LSTMStateTuple(3, 3) and cell.output_size == 3
    x = np.random.default_rng(1).normal(size=(2, 4))
    s0 = cell.zero_state(2)
    h, s = cell(x, s0)
    assert cell.kernel.shape == (7, 12) and not cell.bias.any()
    limit = np.sqrt(6 / (7 + 12))
    assert np.abs(cell.kernel).max() <= limit
    z = np.concatenate([x, s0.h], 1) @ cell.kernel
    i, j, f, o = np.split(z, 4, axis=1)
    c = s0.c * sig(f + 1) + sig(i) * np.tanh(j)
    np.testing.assert_allclose(s.c, c, rtol=1e-12)
    np.testing.assert_allclose(h, np.tanh(c) * sig(o), rtol=1e-12)
    assert s.h is h
    h2, _ = cell(x, s)  # the kernel is kept
    assert not np.allclose(h2, h)


def test_cell_errors_and_seed():
    np.random.seed(3)
    a = g.BasicLSTMCell(2)
    a(np.zeros((1, 3)), a.zero_state(1))
    np.random.seed(3)
    b = g.BasicLSTMCell(2)
    b(np.zeros((1, 3)), b.zero_state(1))
    np.testing.assert_array_equal(a.kernel, b.kernel)
    with pytest.raises(ValueError, match="does not fit"):
        a(np.zeros((1, 4)), a.zero_state(1))
    with pytest.raises(ValueError, match="state"):
        a(np.zeros((1, 3)), (np.zeros((1, 3)), np.zeros((1, 3))))
    with pytest.raises(ValueError):
        g.BasicLSTMCell(0)


def test_cells_in_a_stack_through_the_decoder():
    import modified_multi_rnn
    from zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
        sequence_autoencoder_model as sam)

    np.random.seed(4)
    stack = modified_multi_rnn.MultiRNNCell([g.BasicLSTMCell(5), g.BasicLSTMCell(5)])
    state = (g.BasicLSTMCell(5).zero_state(3),) * 2
    inputs = [np.full((3, 4), -1.0)] + [np.random.default_rng(t).normal(size=(3, 4)) for t in range(3)]
    twin = copy.deepcopy(stack)
    outs, states = sam.rnn_decoder(inputs, state, stack, projection_dim=4, verbose=False)
    assert len(outs) == 4 and outs[0].shape == (3, 4)
    assert len(states[-1]) == 2 and all(isinstance(s, g.LSTMStateTuple) for s in states[-1])
    assert "kernel" not in vars(twin.cells[0])  # the copy made before the first call is independent
    clone = pickle.loads(pickle.dumps(stack))
    np.testing.assert_array_equal(clone.cells[1].kernel, stack.cells[1].kernel)


def test_l2_and_state_pair():
    pen = g.L2(l=0.25)
    assert pen(np.array([1.0, -2.0])) == pytest.approx(1.25)
    assert pen.get_config() == {"l": 0.25}
    s = g.LSTMStateTuple(c=1, h=2)
    assert s._asdict() == {"c": 1, "h": 2} and pickle.loads(pickle.dumps(s)) == s
