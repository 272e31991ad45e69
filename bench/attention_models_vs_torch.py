"""Recurrent attention networks on the shared neural layer (`zentra_ts_libs._nn`, LibTorch's C++ API,
GIL released) against the same networks written in PyTorch's Python API, as a user would write them.

Rows (same work on both sides: the same layers, our initial weights copied into the PyTorch modules,
Adam 0.001 / 0.9 / 0.999 / 1e-7, a new random batch order each epoch):

1. temporal attention map: the default configuration of `MTSAttention` (LSTM 128, 240, 128; additive
   attention 20; dropout 0.5; dense; reshape), S = 4 series, T = 24, 2,000 samples, batch 32, 5 epochs,
   "mse"; training and the attention read-out timed apart.
2. sequence classifier: 5,000 post-padded id sequences of 5 to 50 items, a vocabulary of 2,000,
   embedding 128 with a zero mask, spatial dropout 0.5, one bidirectional LSTM of 64, weighted-average
   attention, dropout 0.5, dense softmax; batch 50, 5 epochs, sparse categorical cross-entropy. The
   PyTorch side runs nn.LSTM over packed sequences and spatial dropout as a channel mask.

Equal loss (run in the one-core child): with dropout 0 and no shuffling, every epoch's training loss
of both sides is compared (largest relative difference reported); with the models' dropout, the final
losses over 5 seeds are compared with their spread (on the first rows only, to bound the run time).
Timings are single runs.

Options (the defaults are the sizes above): `--samples1 N`, `--samples2 N`, `--epochs E`, `--modes
one,all`.  LibTorch here runs its matrix products on the reference BLAS (about 2 GFLOP/s per core), so
the full sizes take about 8 minutes per side for row 1; the results file names the sizes it ran.
"""
import sys
import time

import numpy as np

import _harness as H

N1, T1, S1 = 2000, 24, 4
N2, V2, L2 = 5000, 2000, 50
EPOCHS = 5


def options(argv):
    global N1, N2, EPOCHS
    opts = dict(zip(argv[::2], argv[1::2]))
    N1 = int(opts.get("--samples1", N1))
    N2 = int(opts.get("--samples2", N2))
    EPOCHS = int(opts.get("--epochs", EPOCHS))
    return tuple(opts.get("--modes", "one,all").split(","))


def data1():
    rng = np.random.default_rng(0)
    t = np.arange(N1 + T1 + 1)[:, None] + rng.normal(size=(1, S1)) * 10
    series = np.sin(t / 7) + 0.1 * rng.normal(size=t.shape)
    x = np.stack([series[i:i + T1] for i in range(N1)]).astype(np.float32)
    y = series[T1:T1 + N1][:, None, :].astype(np.float32)
    return x, y


def data2():
    rng = np.random.default_rng(1)
    lengths = rng.integers(5, L2 + 1, size=N2)
    ids = np.zeros((N2, L2), dtype=np.int64)
    labels = np.zeros(N2, dtype=np.float32)
    for i, n in enumerate(lengths):
        ids[i, :n] = rng.integers(1, V2, size=n)
        labels[i] = float((ids[i, :n] < 100).any())
    return ids, labels


# ------------------------------------------------------------------ our networks

def our_temporal(seed, dropout=0.5):
    from zentra_ts_libs import _nn
    from zentra_ts_libs.deps.morva.ml.dl.multiseries_attention import MTSAttention
    config = MTSAttention.__get_default_config__()
    net = MTSAttention.__build_model_layers__(config, (T1, S1), 1, S1)
    if dropout != 0.5:  # the benchmark-only variant: the same layers with another dropout rate
        layers = net.layers
        layers[5] = _nn.Dropout(dropout)
        net = _nn.Network(layers, seed=seed)
    else:
        net = _nn.Network(net.layers, seed=seed)
    net.compile(loss="mse")
    return net


def our_classifier(seed, dropout=0.5):
    from zentra_ts_libs import _nn
    from zentra_ts_libs.deps.morva.ml.dl.config import Config
    from zentra_ts_libs.deps.morva.ml.dl.sequence_attention_model import LSTMSequenceAttention
    config = Config()
    config.from_json_dict({"layers": [{"type": "BidirectionalLSTM", "units": 64}]})
    layers = LSTMSequenceAttention.__build_model__(config, V2, L2).layers
    if dropout != 0.5:
        layers[2] = _nn.SpatialDropout1D(dropout)
        layers[5] = _nn.Dropout(dropout)
    net = _nn.Network(layers, seed=seed)
    net.compile(loss="sparse_categorical_crossentropy")
    return net


# ------------------------------------------------------------------ the PyTorch networks

def torch_lstm(torch, kernel, rec, bias, reverse_of=None):
    """nn.LSTM weights from ours (kernel (in, 4u), recurrent (u, 4u), bias); bias_hh held at zero."""
    def load(lstm, suffix, k, r, b):
        with torch.no_grad():
            getattr(lstm, "weight_ih_l0" + suffix).copy_(torch.tensor(k.T))
            getattr(lstm, "weight_hh_l0" + suffix).copy_(torch.tensor(r.T))
            getattr(lstm, "bias_ih_l0" + suffix).copy_(torch.tensor(b))
            getattr(lstm, "bias_hh_l0" + suffix).zero_()
        getattr(lstm, "bias_hh_l0" + suffix).requires_grad_(False)
    d, u = kernel.shape[0], rec.shape[0]
    lstm = torch.nn.LSTM(d, u, batch_first=True, bidirectional=reverse_of is not None)
    load(lstm, "", kernel, rec, bias)
    if reverse_of is not None:
        load(lstm, "_reverse", *reverse_of)
    return lstm


def torch_temporal(torch, weights, dropout=0.5):
    nn = torch.nn
    w = list(weights)

    class Temporal(nn.Module):
        def __init__(self):
            super().__init__()
            self.lstms = nn.ModuleList([torch_lstm(torch, *w[3 * i:3 * i + 3]) for i in range(3)])
            self.W = nn.Linear(128, 20)
            self.V = nn.Linear(20, 1)
            self.drop = nn.Dropout(dropout)
            self.dense = nn.Linear(128, S1)
            with torch.no_grad():
                for lin, k, b in ((self.W, w[9], w[10]), (self.V, w[11], w[12]), (self.dense, w[13], w[14])):
                    lin.weight.copy_(torch.tensor(k.T))
                    lin.bias.copy_(torch.tensor(b))

        def forward(self, x):
            h = x
            for lstm in self.lstms:
                h, _ = lstm(h)
            score = self.V(torch.tanh(self.W(h)))
            a = torch.softmax(score, dim=1)
            ctx = (a * h).sum(1)
            return self.dense(self.drop(ctx)).reshape(-1, 1, S1), a

    return Temporal()


def torch_classifier(torch, weights, dropout=0.5):
    nn = torch.nn
    emb, fk, fr, fb, bk, br, bb, aw, dk, db = weights

    class Classifier(nn.Module):
        def __init__(self):
            super().__init__()
            self.emb = nn.Embedding(V2, 128)
            self.lstm = torch_lstm(torch, fk, fr, fb, reverse_of=(bk, br, bb))
            self.w = nn.Parameter(torch.tensor(aw))
            self.drop = nn.Dropout(dropout)
            self.dense = nn.Linear(128, 2)
            with torch.no_grad():
                self.emb.weight.copy_(torch.tensor(emb))
                self.dense.weight.copy_(torch.tensor(dk.T))
                self.dense.bias.copy_(torch.tensor(db))

        def forward(self, ids):
            mask = ids != 0
            lengths = mask.sum(1)
            e = self.emb(ids)
            if self.training and dropout > 0:  # spatial dropout: whole channels of a sample
                keep = 1 - dropout
                e = e * torch.empty(e.shape[0], 1, e.shape[2]).bernoulli_(keep) / keep
            packed = nn.utils.rnn.pack_padded_sequence(e, lengths, batch_first=True, enforce_sorted=False)
            out, _ = self.lstm(packed)
            h, _ = nn.utils.rnn.pad_packed_sequence(out, batch_first=True, total_length=ids.shape[1])
            logits = (torch.tanh(h) @ self.w)[..., 0]
            top = logits.masked_fill(~mask, -float("inf")).max(1, keepdim=True).values.detach()
            e = torch.exp(torch.where(mask, logits - top, torch.full_like(logits, -float("inf"))))
            alpha = e / e.sum(1, keepdim=True)
            r = torch.tanh((h * alpha[..., None]).sum(1))
            return torch.softmax(self.dense(self.drop(r)), -1), alpha

    return Classifier()


def torch_train(torch, model, x, y, loss_kind, batch, epochs, shuffle=True):
    params = [p for p in model.parameters() if p.requires_grad]
    opt = torch.optim.Adam(params, lr=1e-3, betas=(0.9, 0.999), eps=1e-7)
    X, Y = torch.tensor(x), torch.tensor(y)
    n = len(X)
    losses = []
    model.train()
    for _ in range(epochs):
        order = torch.randperm(n) if shuffle else torch.arange(n)
        total = 0.0
        for start in range(0, n, batch):
            idx = order[start:start + batch]
            out, _ = model(X[idx])
            if loss_kind == "mse":
                loss = ((out - Y[idx].reshape(out.shape)) ** 2).mean()
            else:
                p = out.gather(1, Y[idx].long()[:, None]).clamp(1e-7, 1 - 1e-7)
                loss = -torch.log(p).mean()
            opt.zero_grad()
            loss.backward()
            opt.step()
            total += loss.item() * len(idx)
        losses.append(total / n)
    return losses


def torch_readout(torch, model, x, batch=32):
    model.eval()
    with torch.no_grad():
        return torch.cat([model(torch.tensor(x[s:s + batch]))[1] for s in range(0, len(x), batch)]).numpy()


# ------------------------------------------------------------------ measure

def measure(mode, args):
    options(args)
    import torch
    threads = 1 if mode == "one" else H.all_cores()
    torch.set_num_threads(threads)
    out = {}
    x1, y1 = data1()
    ids, labels = data2()

    # row 1: training and read-out of the temporal map
    net = our_temporal(seed=7)
    peer = torch_temporal(torch, net.get_weights())
    t0 = time.perf_counter()
    net.fit(x1, y1, batch_size=32, epochs=EPOCHS, shuffle=True)
    out["ours_train_1"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    ours_map = net.read_out(4, x1, output=1)
    out["ours_read_1"] = time.perf_counter() - t0
    torch.set_num_threads(threads)
    t0 = time.perf_counter()
    torch_train(torch, peer, x1, y1, "mse", 32, EPOCHS)
    out["peer_train_1"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    peer_map = torch_readout(torch, peer, x1)
    out["peer_read_1"] = time.perf_counter() - t0
    assert ours_map.shape == peer_map.shape == (N1, T1, 1)

    # row 2: the sequence classifier
    net = our_classifier(seed=7)
    peer = torch_classifier(torch, net.get_weights())
    t0 = time.perf_counter()
    net.fit(ids, labels, batch_size=50, epochs=EPOCHS, shuffle=True)
    out["ours_train_2"] = time.perf_counter() - t0
    torch.set_num_threads(threads)
    t0 = time.perf_counter()
    torch_train(torch, peer, ids, labels, "sparse", 50, EPOCHS)
    out["peer_train_2"] = time.perf_counter() - t0

    if mode == "one":
        out["equal"] = equal_loss(torch)
    out["sizes"] = [N1, N2, EPOCHS]
    return out


def equal_loss(torch):
    x1, y1 = data1()
    ids, labels = data2()
    result = {}
    for row, make_ours, make_peer, x, y, kind, batch in (
            ("temporal", our_temporal, torch_temporal, x1, y1, "mse", 32),
            ("classifier", our_classifier, torch_classifier, ids, labels, "sparse", 50)):
        net = make_ours(seed=3, dropout=0.0)
        peer = make_peer(torch, net.get_weights(), dropout=0.0)
        ours = net.fit(x, y, batch_size=batch, epochs=EPOCHS, shuffle=False)["loss"]
        theirs = torch_train(torch, peer, x, y, kind, batch, EPOCHS, shuffle=False)
        result[row + "_no_dropout_max_rel"] = max(abs(a - b) / abs(b) for a, b in zip(ours, theirs))
        finals_ours, finals_peer = [], []
        for seed in range(5):
            torch.manual_seed(seed)
            net = make_ours(seed=100 + seed)
            peer = make_peer(torch, net.get_weights())
            rows = 4 * batch
            finals_ours.append(net.fit(x[:rows], y[:rows], batch_size=batch, epochs=EPOCHS)["loss"][-1])
            finals_peer.append(torch_train(torch, peer, x[:rows], y[:rows], kind, batch, EPOCHS)[-1])
        result[row + "_dropout_final"] = [float(np.mean(finals_ours)), float(np.std(finals_ours)),
                                          float(np.mean(finals_peer)), float(np.std(finals_peer))]
    return result


def report(figures, args):
    options(args)
    lines = ["# Recurrent attention networks: shared neural layer vs PyTorch's Python API", "",
             H.setup_lines(figures), "",
             f"Sizes run: row 1 {N1} samples, row 2 {N2} sequences, {EPOCHS} epochs (the full sizes are 2,000, "
             "5,000 and 5; LibTorch's matrix products run on the reference BLAS here).", "",
             "Peer: the same networks in PyTorch's Python API (Debian's python3-torch 1.13, the same LibTorch "
             "build underneath), our initial weights copied, same Adam settings, one thread each in the "
             "one-core column (`torch.set_num_threads(1)`, `ZENTRA_NUM_THREADS=1`). Single runs.", "",
             "| row | step | ours (1 core) | PyTorch (1 core) | speed-up | ours (all) | PyTorch (all) | speed-up |",
             "|---|---|---|---|---|---|---|---|"]
    one, all_ = figures.get("one", {}), figures.get("all", {})
    for row, step, key in ((f"1 temporal map, default config, {N1:,} x 24 x 4", f"training ({EPOCHS} epochs)",
                            "train_1"),
                           ("1 temporal map", "attention read-out", "read_1"),
                           (f"2 sequence classifier, {N2:,} x <= 50", f"training ({EPOCHS} epochs)", "train_2")):
        cells = []
        for fig in (one, all_):
            o, p = fig.get("ours_" + key), fig.get("peer_" + key)
            cells += [H.fmt_time(o), H.fmt_time(p), H.fmt_ratio(p, o)]
        lines.append(f"| {row} | {step} | " + " | ".join(cells) + " |")
    eq = one.get("equal", {})
    if eq:
        lines += ["", "Equal loss:", ""]
        for row in ("temporal", "classifier"):
            m, s, pm, ps = eq[row + "_dropout_final"]
            lines.append(f"- {row}, dropout 0, no shuffling, {EPOCHS} epochs: largest relative difference of the epoch "
                         f"losses {eq[row + '_no_dropout_max_rel']:.2e}")
            lines.append(f"- {row}, the models' dropout, first 4 batches, 5 seeds: final loss ours {m:.4f} +- "
                         f"{s:.4f}, PyTorch {pm:.4f} +- {ps:.4f}")
    return "attention_models_vs_torch.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, modes=options(sys.argv[1:]))
