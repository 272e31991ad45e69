"""The shared neural layer against the same layers in PyTorch's Python API.

Each case builds one of our networks, copies its initial weights into PyTorch (nn.LSTM with packed
sequences for post-padded rows, a masked LSTMCell step loop for any other mask, the attention formulas
written with torch operations) and compares the forward outputs, the attention weights and the
gradients of the loss to 1e-5.
"""
import itertools

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from zentra_ts_libs import _nn  # noqa: E402
from zentra_ts_libs.deps.morva.ml.dl.attention import BiLSTMAttention, LSTMAttention  # noqa: E402

TOL = 1e-5


# ------------------------------------------------------------------ the PyTorch side

def lstm_direction(x, mask, kernel, rec, bias, reverse):
    """One LSTM direction in PyTorch: nn.LSTM (packed for post-padding) or the masked step loop."""
    b, T, d = x.shape
    u = rec.shape[0]
    lstm = torch.nn.LSTM(d, u, batch_first=True)
    with torch.no_grad():
        lstm.weight_ih_l0.copy_(kernel.T)
        lstm.weight_hh_l0.copy_(rec.T)
        lstm.bias_ih_l0.copy_(bias)
        lstm.bias_hh_l0.zero_()
    grads = lambda: [lstm.weight_ih_l0.grad.T, lstm.weight_hh_l0.grad.T, lstm.bias_ih_l0.grad]  # noqa: E731
    lengths = None if mask is None else mask.sum(1)
    prefix = mask is None or bool(((torch.arange(T)[None, :] < lengths[:, None]) == mask).all()
                                  and lengths.min() > 0)
    if prefix and not reverse:
        if mask is None:
            out, (h, _) = lstm(x)
            return out, h[0], grads
        packed = torch.nn.utils.rnn.pack_padded_sequence(x, lengths, batch_first=True, enforce_sorted=False)
        out, (h, _) = lstm(packed)
        out, _ = torch.nn.utils.rnn.pad_packed_sequence(out, batch_first=True, total_length=T)
        return out, h[0], grads
    if prefix and reverse:
        rev = torch.nn.LSTM(d, u, batch_first=True, bidirectional=True)
        with torch.no_grad():
            for p in rev.parameters():
                p.zero_()
            rev.weight_ih_l0_reverse.copy_(kernel.T)
            rev.weight_hh_l0_reverse.copy_(rec.T)
            rev.bias_ih_l0_reverse.copy_(bias)
        grads = lambda: [rev.weight_ih_l0_reverse.grad.T, rev.weight_hh_l0_reverse.grad.T,  # noqa: E731
                         rev.bias_ih_l0_reverse.grad]
        if mask is None:
            out, (h, _) = rev(x)
        else:
            packed = torch.nn.utils.rnn.pack_padded_sequence(x, lengths, batch_first=True, enforce_sorted=False)
            out, (h, _) = rev(packed)
            out, _ = torch.nn.utils.rnn.pad_packed_sequence(out, batch_first=True, total_length=T)
        return out[..., u:], h[1], grads
    cell = torch.nn.LSTMCell(d, u)
    with torch.no_grad():
        cell.weight_ih.copy_(kernel.T)
        cell.weight_hh.copy_(rec.T)
        cell.bias_ih.copy_(bias)
        cell.bias_hh.zero_()
    h = torch.zeros(b, u)
    c = torch.zeros(b, u)
    outs = [None] * T
    for t in (range(T - 1, -1, -1) if reverse else range(T)):
        hn, cn = cell(x[:, t], (h, c))
        m = mask[:, t:t + 1]
        h, c = torch.where(m, hn, h), torch.where(m, cn, c)
        outs[t] = torch.where(m, hn, torch.zeros_like(hn))
    return torch.stack(outs, 1), h, lambda: [cell.weight_ih.grad.T, cell.weight_hh.grad.T, cell.bias_ih.grad]


def masked_weights(scores, mask):
    """exp(score) normalised over the steps that take part; a row without any such step weighs 0."""
    if mask is None:
        return torch.softmax(scores, 1)
    e = torch.exp(scores) * mask.float()
    s = e.sum(1, keepdim=True)
    return e / torch.where(s > 0, s, torch.ones_like(s))


def torch_forward(layers, weights, x):
    """Our layer list run in PyTorch from `weights` (numpy, our order); returns (output, attention,
    gradient readers in our order)."""
    pending = [torch.tensor(w, requires_grad=True) for w in weights]
    it = iter(pending)
    readers = []

    def leaf():
        w = next(it)
        readers.append(lambda w=w: w.grad)
        return w

    h = torch.tensor(x)
    ids = h
    mask, attention = None, None
    for layer in layers[1:]:
        kind = layer._settings()["kind"]
        if kind == "embedding":
            h = leaf()[ids]
            mask = ids != 0 if layer.mask_zero else None
        elif kind in ("lstm", "bidirectional"):
            inner = layer.layer if kind == "bidirectional" else layer
            outs, lasts = [], []
            for reverse in ([False, True] if kind == "bidirectional" else [False]):
                k, r, b = next(it), next(it), next(it)
                out, last, grads = lstm_direction(h, mask, k.detach(), r.detach(), b.detach(), reverse)
                outs.append(out)
                lasts.append(last)
                for i in range(3):
                    readers.append(lambda grads=grads, i=i: grads()[i])
            h = torch.cat(outs, -1) if inner.return_sequences else torch.cat(lasts, -1)
            if not inner.return_sequences:
                mask = None
        elif kind == "dense":
            k, b = leaf(), leaf()
            h = h @ k + b
            h = {"linear": h, "softmax": torch.softmax(h, -1), "relu": torch.relu(h),
                 "tanh": torch.tanh(h), "sigmoid": torch.sigmoid(h)}[layer.activation]
        elif kind == "additive_attention":
            wk, wb, vk, vb = leaf(), leaf(), leaf(), leaf()
            score = (torch.tanh(h @ wk + wb) @ vk + vb)[..., 0]
            w = masked_weights(score, mask)
            h = (w[..., None] * h).sum(1)
            attention = w if mask is not None else w[..., None]
            mask = None
        elif kind == "weighted_attention":
            w = leaf()
            alpha = masked_weights((torch.tanh(h) @ w)[..., 0], mask)
            h = torch.tanh((h * alpha[..., None]).sum(1))
            attention = alpha
            mask = None
        else:
            raise AssertionError(kind)
    return h, attention, readers


# ------------------------------------------------------------------ the cases

IDS_POST = np.array([[3, 1, 4, 1, 5, 2], [2, 6, 5, 0, 0, 0], [5, 0, 0, 0, 0, 0], [8, 8, 1, 7, 0, 0],
                     [1, 2, 3, 4, 5, 6]], dtype=np.int64)
IDS_OTHER = np.array([[3, 0, 4, 1, 0, 2], [0, 0, 5, 6, 5, 7], [5, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0],
                      [1, 2, 3, 0, 5, 6]], dtype=np.int64)
FLOATS = np.random.default_rng(7).normal(size=(5, 6, 3)).astype(np.float32)


def ids_input():
    return _nn.Input(shape=(None,), dtype="int64")


def emb():
    return _nn.Embedding(9, 3, mask_zero=True)


CASES = {
    "lstm": (lambda: [_nn.Input((None, 3)), _nn.LSTM(4, return_sequences=True)], FLOATS, "mse"),
    "lstm_last_state": (lambda: [_nn.Input((None, 3)), _nn.LSTM(4)], FLOATS, "mse"),
    "bilstm": (lambda: [_nn.Input((None, 3)), _nn.Bidirectional(_nn.LSTM(4, return_sequences=True))], FLOATS,
               "mse"),
    "lstm_post_padding": (lambda: [ids_input(), emb(), _nn.LSTM(4, return_sequences=True)], IDS_POST, "mse"),
    "lstm_other_mask": (lambda: [ids_input(), emb(), _nn.LSTM(4, return_sequences=True)], IDS_OTHER, "mse"),
    "lstm_last_state_post_padding": (lambda: [ids_input(), emb(), _nn.LSTM(4)], IDS_POST, "mse"),
    "bilstm_post_padding": (lambda: [ids_input(), emb(), _nn.Bidirectional(_nn.LSTM(4, return_sequences=True))],
                            IDS_POST, "mse"),
    "bilstm_other_mask": (lambda: [ids_input(), emb(), _nn.Bidirectional(_nn.LSTM(4, return_sequences=True))],
                          IDS_OTHER, "mse"),
    "additive": (lambda: [_nn.Input((None, 3)), LSTMAttention(5)], FLOATS, "mse"),
    "additive_masked": (lambda: [ids_input(), emb(), LSTMAttention(5)], IDS_POST, "mse"),
    "weighted": (lambda: [_nn.Input((None, 3)), BiLSTMAttention(return_attention=True)], FLOATS, "mse"),
    "weighted_masked": (lambda: [ids_input(), emb(), BiLSTMAttention(return_attention=True)], IDS_OTHER, "mse"),
    "embedding_softmax_head": (lambda: [ids_input(), emb(), _nn.LSTM(4), _nn.Dense(2, activation="softmax")],
                               IDS_POST, "sparse_categorical_crossentropy"),
    "classifier": (lambda: [ids_input(), emb(), _nn.Bidirectional(_nn.LSTM(4, return_sequences=True)),
                            BiLSTMAttention(return_attention=True), _nn.Dense(2, activation="softmax")],
                   IDS_POST, "sparse_categorical_crossentropy"),
    # layers of 8 outputs and more take the oneDNN products, forward and backward, on 3-D and 2-D inputs
    "wide_heads": (lambda: [_nn.Input((None, 3)), _nn.LSTM(12, return_sequences=True), LSTMAttention(10),
                            _nn.Dense(9, activation="softmax")], FLOATS, "sparse_categorical_crossentropy"),
    "wide_heads_masked": (lambda: [ids_input(), emb(), _nn.Bidirectional(_nn.LSTM(8, return_sequences=True)),
                                   LSTMAttention(10), _nn.Dense(9, activation="softmax")], IDS_OTHER,
                          "sparse_categorical_crossentropy"),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_forward_attention_and_gradients_match_pytorch(case):
    make, x, loss = CASES[case]
    layers = make()
    net = _nn.Network(layers, seed=3)
    net.compile(loss=loss)
    weights = [w.copy() for w in net.get_weights()]
    # the LSTM biases start at zero with forget-gate bias 1; other values test the bias paths too
    rng = np.random.default_rng(1)
    weights = [w + 0.1 * rng.normal(size=w.shape).astype(np.float32) for w in weights]
    net.set_weights(weights)

    ours = net.predict(x)
    ref, ref_attention, readers = torch_forward(layers, weights, x)
    np.testing.assert_allclose(ours, ref.detach().numpy(), atol=TOL, rtol=TOL)
    if ref_attention is not None:
        attention = net.read_out(len(layers) - (2 if loss != "mse" else 1), x, output=1)
        np.testing.assert_allclose(attention, ref_attention.detach().numpy(), atol=TOL, rtol=TOL)

    if loss == "mse":
        y = rng.normal(size=ours.shape).astype(np.float32)
        ref_loss = ((ref - torch.tensor(y)) ** 2).mean()
    else:
        y = np.array([0, 1, 1, 0, 1], dtype=np.float32)
        ref_loss = -torch.log(ref[torch.arange(len(y)), torch.tensor(y).long()].clamp(1e-7, 1 - 1e-7)).mean()
    ref_loss.backward()
    our_loss, grads = net._gradients(x, y)
    assert our_loss == pytest.approx(ref_loss.item(), rel=1e-5, abs=1e-6)
    assert len(grads) == len(readers)
    for ours_g, read in zip(grads, readers):
        np.testing.assert_allclose(ours_g, read().numpy(), atol=TOL, rtol=1e-4)


@pytest.mark.parametrize("make, x", [(CASES["wide_heads"][0], FLOATS), (CASES["wide_heads_masked"][0], IDS_OTHER),
                                     (CASES["classifier"][0], IDS_POST)], ids=["floats", "masked", "classifier"])
def test_no_rows_read_out_as_empty_arrays_of_the_output_shape(make, x):
    net = _nn.Network(make(), seed=0)
    full, empty = net.predict(x), net.predict(x[:0])
    assert empty.shape == (0,) + full.shape[1:] and empty.dtype == full.dtype


def test_masked_steps_weigh_zero_and_carry_no_output():
    layers = [ids_input(), emb(), _nn.LSTM(4, return_sequences=True), LSTMAttention(5)]
    net = _nn.Network(layers, seed=0)
    out = net.read_out(2, IDS_OTHER, output=0)
    assert np.all(out[IDS_OTHER == 0] == 0.0)
    w = net.read_out(3, IDS_OTHER, output=1)
    assert w.shape == IDS_OTHER.shape
    assert np.all(w[IDS_OTHER == 0] == 0.0) and np.all(w[IDS_OTHER != 0] > 0)
    sums = w.sum(1)
    np.testing.assert_allclose(sums[IDS_OTHER.any(1)], 1.0, rtol=1e-6)
    # a row without any id: zero weights and a zero context
    assert np.all(w[3] == 0.0)
    assert np.all(net.read_out(3, IDS_OTHER, output=0)[3] == 0.0)


# ------------------------------------------------------------------ recurrent dropout in training

def rdrop_direction(x, mask, kernel, rec, bias, rmask, reverse):
    """One LSTM direction whose state enters the recurrent kernel scaled by `rmask` (batch, units)."""
    b, T, _ = x.shape
    u = rec.shape[0]
    h, c = torch.zeros(b, u), torch.zeros(b, u)
    outs = [None] * T
    for t in (range(T - 1, -1, -1) if reverse else range(T)):
        i, f, g, o = (x[:, t] @ kernel + (h * rmask) @ rec + bias).split(u, 1)
        cn = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
        hn = torch.sigmoid(o) * torch.tanh(cn)
        m = torch.ones(b, 1, dtype=torch.bool) if mask is None else mask[:, t:t + 1]
        h, c = torch.where(m, hn, h), torch.where(m, cn, c)
        outs[t] = torch.where(m, hn, torch.zeros_like(hn))
    return torch.stack(outs, 1), h


RDROP_CASES = {  # (layers, input, directions, return_sequences)
    "sequence": (lambda: [_nn.Input((None, 3)), _nn.LSTM(2, recurrent_dropout=0.5, return_sequences=True)],
                 FLOATS[:1], 1, True),
    "last_state": (lambda: [_nn.Input((None, 3)), _nn.LSTM(2, recurrent_dropout=0.5)], FLOATS[:1], 1, False),
    "bidirectional": (lambda: [_nn.Input((None, 3)),
                               _nn.Bidirectional(_nn.LSTM(2, recurrent_dropout=0.5, return_sequences=True))],
                      FLOATS[:1], 2, True),
    "other_mask": (lambda: [ids_input(), emb(), _nn.LSTM(2, recurrent_dropout=0.5, return_sequences=True)],
                   IDS_OTHER[:1], 1, True),
}


@pytest.mark.parametrize("case", sorted(RDROP_CASES))
def test_recurrent_dropout_training_step_matches_pytorch_under_one_state_mask(case):
    # one sequence of 2 units: the state mask (0 or 1 / keep per unit, the same at every step) is one
    # of 4 per direction; one SGD step must land on the weights PyTorch gives under one of them
    make, x, directions, sequences = RDROP_CASES[case]
    net = _nn.Network(make(), seed=5)
    rate = 0.5
    net.compile(loss="mse", optimizer="sgd", learning_rate=rate)
    rng = np.random.default_rng(2)
    weights = [w + 0.1 * rng.normal(size=w.shape).astype(np.float32) for w in net.get_weights()]
    net.set_weights(weights)
    y = rng.normal(size=net.predict(x).shape).astype(np.float32)
    our_loss = net.fit(x, y, batch_size=1, epochs=1, shuffle=False)["loss"][0]
    after = net.get_weights()

    masks = [torch.tensor([[a, b]], dtype=torch.float32) for a in (0.0, 2.0) for b in (0.0, 2.0)]
    matches = 0
    for combo in itertools.product(masks, repeat=directions):
        leaves = [torch.tensor(w, requires_grad=True) for w in weights]
        h, mask, it = torch.tensor(x), None, iter(leaves)
        if x.dtype == np.int64:
            mask = h != 0
            h = next(it)[h]
        outs, lasts = [], []
        for k, rmask in enumerate(combo):
            out, last = rdrop_direction(h, mask, next(it), next(it), next(it), rmask, k == 1)
            outs.append(out)
            lasts.append(last)
        ref = torch.cat(outs, -1) if sequences else torch.cat(lasts, -1)
        loss = ((ref - torch.tensor(y)) ** 2).mean()
        loss.backward()
        stepped = [(w - rate * w.grad).detach().numpy() for w in leaves]
        if all(np.allclose(a, b, atol=TOL, rtol=1e-4) for a, b in zip(after, stepped)):
            assert our_loss == pytest.approx(loss.item(), rel=1e-5, abs=1e-6)
            matches += 1
    assert matches == 1
