"""Our LSTM cell and the decoder loop against PyTorch's nn.LSTMCell from the same weights.

Our kernel is one (input + units, 4 units) matrix with the gates (i, j, f, o) and a constant forget
bias 1.0; PyTorch's cell takes the gates (i, f, g, o) as separate input and recurrent matrices, so
the forget bias becomes a frozen bias vector there.
"""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

import modified_multi_rnn  # noqa: E402
from zentra_ts_libs import _nn_graph as g  # noqa: E402
from zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline import (  # noqa: E402
    sequence_autoencoder_model as sam)

TOL = 1e-5


def torch_cell(cell, d):
    u = cell.num_units
    k = torch.tensor(cell.kernel, dtype=torch.float64)
    i, j, f, o = k.split(u, dim=1)
    order = torch.cat([i, f, j, o], 1)
    t = torch.nn.LSTMCell(d, u).double()
    with torch.no_grad():
        t.weight_ih.copy_(order[:d].T)
        t.weight_hh.copy_(order[d:].T)
        t.bias_ih.zero_()
        t.bias_ih[u:2 * u] = 1.0
        t.bias_hh.zero_()
    return t


def run_ours(inputs, cells, units, projection, **loop):
    stack = cells[0] if len(cells) == 1 else modified_multi_rnn.MultiRNNCell(cells)
    zero = g.BasicLSTMCell(units).zero_state(inputs[0].shape[0])
    state = zero if len(cells) == 1 else tuple(zero for _ in cells)
    return sam.rnn_decoder(inputs, state, stack, projection_dim=projection, verbose=False, **loop)


@pytest.mark.parametrize("layers, mode", [(1, "teacher"), (1, "feedback"), (1, "fusion"), (2, "teacher"),
                                          (2, "feedback")])
def test_decoder_matches_torch(layers, mode):
    np.random.seed(11)
    B, D, U, T = 3, 6, 5, 4
    rng = np.random.default_rng(layers)
    inputs = [np.full((B, D), -1.0)] + [rng.normal(size=(B, D)) for _ in range(T - 1)]
    cells = [g.BasicLSTMCell(U) for _ in range(layers)]
    loop = {}
    if mode != "teacher":
        loop["loop_function"] = sam.sequence_autoencoder_model._direct_loop_function
    if mode == "fusion":
        loop["loop_fuse_range"] = (1, 3)
    outs, _ = run_ours(inputs, cells, U, D, **loop)
    # the same seed repeats the run
    np.random.seed(11)
    again, _ = run_ours(inputs, [g.BasicLSTMCell(U) for _ in range(layers)], U, D, **loop)
    for a, b in zip(outs, again):
        np.testing.assert_array_equal(a, b)
    tcells = [torch_cell(c, D if i == 0 else U) for i, c in enumerate(cells)]
    proj = torch.nn.Linear(U, D).double()
    # the draws: each cell's kernel at its first call (layer order), then the projection kernel
    np.random.seed(11)
    shapes = [(D + U if i == 0 else 2 * U, 4 * U) for i in range(layers)]
    for shp, c in zip(shapes, cells):
        lim = np.sqrt(6 / sum(shp))
        np.testing.assert_array_equal(np.random.uniform(-lim, lim, shp), c.kernel)
    lim = np.sqrt(6 / (U + D))
    pk = np.random.uniform(-lim, lim, (U, D))
    with torch.no_grad():
        proj.weight.copy_(torch.tensor(pk.T))
        proj.bias.zero_()
    hs = [torch.zeros(B, U, dtype=torch.float64) for _ in cells]
    cs = [torch.zeros(B, U, dtype=torch.float64) for _ in cells]
    prev = None
    for t, given in enumerate(inputs):
        x = torch.tensor(given)
        if prev is not None and mode == "feedback":
            x = prev
        elif prev is not None and mode == "fusion":
            x = torch.cat([x[:, :1], prev[:, 1:4], x[:, 4:]], 1)
        for i, tc in enumerate(tcells):
            hs[i], cs[i] = tc(x, (hs[i], cs[i]))
            x = hs[i]
        prev = proj(x)
        np.testing.assert_allclose(outs[t], prev.detach().numpy(), rtol=TOL, atol=TOL)
