"""The incident example's autoencoders on LibTorch (`_nn_graph`, C++, GIL released) against the same
networks written in PyTorch's Python API, as a user would write them.

Rows (same work on both sides: our initial weights copied into the PyTorch modules, the Parts'
objectives and penalties, Adam (0.9, 0.999, 1e-8), a new random batch order each epoch):

1. sequence model, "train": S sequences of 20 steps, segments of 40, 10 and 25 symbols (W = 75),
   `cell_size` 32, `l2_weight` 0.001 (penalty 0.0005 * sum w^2 over every parameter), learning rate
   0.001, batch 64, 5 epochs.  The peer runs `nn.LSTM` for the encoder and the teacher-forced decoder,
   with the constant forget bias as a frozen `bias_hh` vector.  Then, timed apart: `encode` of all
   sequences, and `predict` of a "predict" graph (feedback from step 1; the peer an `nn.LSTMCell` loop).
2. static model: N samples, 7 segments (W = 200), `nhidden` [64, 16, 64], tanh, "CE" (plus the decay
   0.0005 * sum w^2 of the hidden kernels), batch 64, 5 epochs; trained again with input dropout 0.2
   (the sequence model has no dropout layer).

Training: medians of 3 runs of each side in turn (`trained`); encode and predict: medians of 5
interleaved rounds (wall time).  Every timed
call starts after an untimed pause (`SETTLE`), so neither side is timed beside the helper threads the
other side's call left spinning (`apart`).  All-core child:
the peer of each row at its best thread setting (`_harness.best_peer_setting`, tried on one epoch over a
fifth of the data, or on the encode / predict call itself), the table naming the settings tried and kept.

Equal loss (one-core child): without shuffling, every epoch's training loss of both sides is compared
(largest relative difference reported).

Options: `--seqs S` (5000), `--samples N` (50000), `--epochs E` (5), `--modes one,all`.
"""
import sys
import time

import numpy as np

import _harness as H

SEQS, T, SEGS = 5000, 20, [40, 10, 25]
SAMPLES, SSEGS = 50000, [40, 30, 30, 25, 25, 25, 25]
EPOCHS, BATCH = 5, 64
SETTLE = H.SETTLE  # seconds before every timed call
apart, median_times_apart = H.apart, H.median_times_apart
TRAIN_ROUNDS = 3
PKG = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline"
SCOPE = "basic_rnn_seq2seq/"


def options(argv):
    global SEQS, SAMPLES, EPOCHS
    opts = dict(zip(argv[::2], argv[1::2]))
    SEQS = int(opts.get("--seqs", SEQS))
    SAMPLES = int(opts.get("--samples", SAMPLES))
    EPOCHS = int(opts.get("--epochs", EPOCHS))
    return tuple(opts.get("--modes", "one,all").split(","))


def seq_data():
    import importlib
    sam = importlib.import_module(PKG + ".sequence_autoencoder_model")
    rng = np.random.default_rng(0)
    X = np.stack([rng.integers(0, c, (SEQS, T)) for c in SEGS], -1)
    return sam, [a.astype(np.float32) for a in sam.sequence_autoencoder_model.create_input_feed_list(
        [("discrete", c) for c in SEGS], X)]


def static_data():
    import importlib
    st = importlib.import_module(PKG + ".static_autoencoder_model")
    rng = np.random.default_rng(1)
    X = np.stack([rng.integers(0, c, SAMPLES) for c in SSEGS], -1)
    return st, [a.astype(np.float32) for a in st.static_autoencoder_oh.create_input_feed_list(
        [("discrete", c) for c in SSEGS], X)]


# ------------------------------------------------------------------ the PyTorch networks

def torch_lstm_weights(torch, kernel, bias, d):
    u = kernel.shape[1] // 4
    i, j, f, o = np.split(kernel, 4, axis=1)
    k = np.concatenate([i, f, j, o], 1)
    bi, bj, bf, bo = np.split(bias, 4)
    return k[:d].T.copy(), k[d:].T.copy(), np.concatenate([bi, bf, bj, bo]), u


def make_lstm(torch, kernel, bias, d, cell=False):
    w_ih, w_hh, b, u = torch_lstm_weights(torch, kernel, bias, d)
    m = torch.nn.LSTMCell(d, u) if cell else torch.nn.LSTM(d, u, batch_first=True)
    sfx = "" if cell else "_l0"
    with torch.no_grad():
        getattr(m, "weight_ih" + sfx).copy_(torch.tensor(w_ih))
        getattr(m, "weight_hh" + sfx).copy_(torch.tensor(w_hh))
        getattr(m, "bias_ih" + sfx).copy_(torch.tensor(b))
        fb = getattr(m, "bias_hh" + sfx)
        fb.zero_()
        fb[u:2 * u] = 1.0
    getattr(m, "bias_hh" + sfx).requires_grad_(False)
    return m


def torch_seq(torch, w, W, go=-1.0):
    nn = torch.nn

    class Seq(nn.Module):
        def __init__(self):
            super().__init__()
            self.enc = make_lstm(torch, w[SCOPE + "encoder/cell_0/kernel"], w[SCOPE + "encoder/cell_0/bias"], W)
            self.dec = make_lstm(torch, w[SCOPE + "rnn_decoder/cell_0/kernel"], w[SCOPE + "rnn_decoder/cell_0/bias"], W)
            self.proj = nn.Linear(32, W)
            with torch.no_grad():
                self.proj.weight.copy_(torch.tensor(w[SCOPE + "rnn_decoder/cell_proj/W"].T))
                self.proj.bias.copy_(torch.tensor(w[SCOPE + "rnn_decoder/cell_proj/b"]))

        def forward(self, enc, dec):
            _, state = self.enc(enc)
            go_step = torch.full_like(dec[:, :1], go)
            out, _ = self.dec(torch.cat([go_step, dec[:, :-1]], 1), state)
            return self.proj(out)

        def feedback(self, enc):
            _, (h, c) = self.enc(enc)
            cell = torch.nn.LSTMCell(enc.shape[2], 32)
            with torch.no_grad():
                cell.weight_ih.copy_(self.dec.weight_ih_l0)
                cell.weight_hh.copy_(self.dec.weight_hh_l0)
                cell.bias_ih.copy_(self.dec.bias_ih_l0)
                cell.bias_hh.copy_(self.dec.bias_hh_l0)
            h, c = h[0], c[0]
            x = torch.full((enc.shape[0], enc.shape[2]), go)
            outs = []
            for _ in range(enc.shape[1]):
                h, c = cell(x, (h, c))
                x = self.proj(h)
                outs.append(x)
            return torch.stack(outs, 1)

    return Seq()


def torch_static(torch, w):
    nn = torch.nn
    layers = []
    for i in range(4):
        name = "FullyConnected" if i == 0 else f"FullyConnected_{i}"
        lin = nn.Linear(*w[name + "/W"].shape)
        with torch.no_grad():
            lin.weight.copy_(torch.tensor(w[name + "/W"].T))
            lin.bias.copy_(torch.tensor(w[name + "/b"]))
        layers.append(lin)
    return nn.ModuleList(layers)


def torch_train(torch, params, loss_of, n, shuffle, epochs, lr=0.001):
    opt = torch.optim.Adam(params, lr=lr, betas=(0.9, 0.999), eps=1e-8)
    losses = []
    for _ in range(epochs):
        order = torch.randperm(n) if shuffle else torch.arange(n)
        total = 0.0
        for start in range(0, n, BATCH):
            idx = order[start:start + BATCH]
            opt.zero_grad()
            loss = loss_of(idx)
            loss.backward()
            opt.step()
            total += loss.item() * len(idx)
        losses.append(total / n)
    return losses


def seq_torch_run(torch, weights, data, shuffle, epochs):
    W = sum(SEGS)
    net = torch_seq(torch, weights, W)
    enc = torch.tensor(np.concatenate(data, -1))
    params = [p for p in net.parameters() if p.requires_grad]

    def loss_of(idx):
        x = enc[idx]
        logits = net(x, x)
        ce = -(x / len(SEGS) * torch.log_softmax(logits, -1)).sum(-1).mean()
        return ce + 0.0005 * sum((p ** 2).sum() for p in params)

    return net, enc, torch_train(torch, params, loss_of, len(enc), shuffle, epochs)


def static_torch_run(torch, weights, data, shuffle, epochs, dropout=None):
    net = torch_static(torch, weights)
    x_all = torch.tensor(np.concatenate(data, -1))

    def loss_of(idx):
        x = x_all[idx]
        h = x if dropout is None else torch.nn.functional.dropout(x, dropout, training=True)
        for lin in net[:3]:
            h = torch.tanh(lin(h))
        out = net[3](h)
        ce = -(x / len(SSEGS) * torch.log_softmax(out, -1)).sum(-1).mean()
        return ce + 0.0005 * sum((lin.weight ** 2).sum() for lin in net[:3])

    return torch_train(torch, list(net.parameters()), loss_of, len(x_all), shuffle, epochs)


def our_seq(sam, mode="train", seed=0):
    np.random.seed(seed)
    m = sam.sequence_autoencoder_model(T, [("discrete", c) for c in SEGS], l2_weight=0.001)
    wrapper, graph = m.get_model_graph(mode=mode, cell_size=32, learning_rate=0.001)
    wrapper.checkpoint_path = None  # no snapshots: the peer writes none either
    return wrapper, graph


def our_static(st, seed=0, dropoutp=None):
    np.random.seed(seed)
    s = st.static_autoencoder_oh([("discrete", c) for c in SSEGS])
    return s.get_model_graph([64, 16, 64], dropoutp=dropoutp, learning_rate=0.001, which_loss="CE")


def measure(mode, args):
    options(args)
    H.quiet()
    import torch
    torch.set_num_threads(1 if mode == "one" else H.all_cores())
    sam, sdata = seq_data()
    st, xdata = static_data()
    out = {}
    # the all-core peer at its best thread setting, found on one epoch over a fifth of the data (training)
    # or on the call itself (encode, predict); the one-core peer at one thread throughout
    settings = {}

    def best(key, probe):
        if mode == "all":
            settings[key] = H.best_peer_setting(probe, torch)

    def at(key):
        return H.at_peer_setting(settings[key]["kept"] if key in settings else (None, None), torch)

    sfifth = [a[:max(1, SEQS // 5)] for a in sdata]
    xfifth = [a[:max(1, SAMPLES // 5)] for a in xdata]
    def trained(key, make_ours, ours_fit, peer_fit):
        """Times TRAIN_ROUNDS trainings of each side in turn (the order turned round every round), ours
        from a new network each time (the same seed: the same weights, made untimed), into the medians
        out[key + "_ours"] and out[key + "_torch"]; returns the last network of each side."""
        times, last = {"ours": [], "torch": []}, {}
        for round_ in range(TRAIN_ROUNDS):
            for side in (("ours", "torch") if round_ % 2 == 0 else ("torch", "ours")):
                if side == "ours":
                    last[side] = make_ours()
                    apart()
                    t0 = time.perf_counter()
                    ours_fit(last[side])
                    times[side].append(time.perf_counter() - t0)
                    continue
                with at(key):
                    apart()
                    t0 = time.perf_counter()
                    last[side] = peer_fit()
                    times[side].append(time.perf_counter() - t0)
        out[key + "_ours"], out[key + "_torch"] = float(np.median(times["ours"])), float(np.median(times["torch"]))
        return last["ours"], last["torch"]

    # row 1: training
    weights = our_seq(sam)[1]._get_weights()
    best("seq_train", lambda: seq_torch_run(torch, weights, sfifth, True, 1))
    (w, g), (net, enc, _) = trained("seq_train", lambda: our_seq(sam),
                                    lambda m: m[0].fit(sdata * 3, n_epoch=EPOCHS, batch_size=BATCH),
                                    lambda: seq_torch_run(torch, weights, sdata, True, EPOCHS))
    # encode and feedback prediction, from the trained weights of both sides, timed in interleaved rounds
    def joined(arrays):  # the peer takes the same feed list: one tensor per segment
        return torch.cat([torch.from_numpy(a) for a in arrays], -1)

    def under(key, fn):
        def go():
            with at(key):
                return fn()
        return go

    p, pg = our_seq(sam, mode="predict")
    pg._set_weights(g._get_weights())
    with torch.no_grad():
        best("seq_encode", lambda: net.enc(joined(sdata)))
        best("seq_predict", lambda: net.feedback(joined(sdata)))
        times = median_times_apart({"seq_encode_ours": lambda: w.encode(sdata),
                                   "seq_encode_torch": under("seq_encode", lambda: net.enc(joined(sdata))),
                                   "seq_predict_ours": lambda: p.predict(sdata),
                                   "seq_predict_torch": under("seq_predict", lambda: net.feedback(joined(sdata)))}, 5)
    out.update(times)
    # row 2
    weights2 = our_static(st)[1]._get_weights()
    best("static_train", lambda: static_torch_run(torch, weights2, xfifth, True, 1))
    trained("static_train", lambda: our_static(st), lambda m: m[0].fit(xdata, n_epoch=EPOCHS, batch_size=BATCH),
            lambda: static_torch_run(torch, weights2, xdata, True, EPOCHS))
    # row 2 with input dropout 0.2 (the same masks' rate on both sides)
    weights2 = our_static(st, dropoutp=0.2)[1]._get_weights()
    best("static_dropout_train", lambda: static_torch_run(torch, weights2, xfifth, True, 1, dropout=0.2))
    trained("static_dropout_train", lambda: our_static(st, dropoutp=0.2),
            lambda m: m[0].fit(xdata, n_epoch=EPOCHS, batch_size=BATCH),
            lambda: static_torch_run(torch, weights2, xdata, True, EPOCHS, dropout=0.2))
    out["peer_settings"] = settings
    if mode == "one":  # equal loss, without shuffling
        w, g = our_seq(sam, seed=1)
        weights = g._get_weights()
        w.fit(sdata * 3, n_epoch=EPOCHS, batch_size=BATCH, shuffle=False)
        _, _, theirs = seq_torch_run(torch, weights, sdata, False, EPOCHS)
        ours = [h["loss"] for h in w.history]
        out["seq_loss"] = max(abs(a - b) / abs(b) for a, b in zip(ours, theirs))
        w2, g2 = our_static(st, seed=1)
        weights2 = g2._get_weights()
        w2.fit(xdata, n_epoch=EPOCHS, batch_size=BATCH, shuffle=False)
        theirs = static_torch_run(torch, weights2, xdata, False, EPOCHS)
        ours = [h["loss"] for h in w2.history]
        out["static_loss"] = max(abs(a - b) / abs(b) for a, b in zip(ours, theirs))
        # with input dropout 0.2: the final losses of 5 seeds on each side (a fifth of the samples)
        part = [a[:max(1, SAMPLES // 5)] for a in xdata]
        finals = {"ours": [], "torch": []}
        for seed in range(5):
            w2, g2 = our_static(st, seed=10 + seed, dropoutp=0.2)
            weights2 = g2._get_weights()
            w2.fit(part, n_epoch=EPOCHS, batch_size=BATCH)
            finals["ours"].append(w2.history[-1]["loss"])
            torch.manual_seed(10 + seed)
            finals["torch"].append(static_torch_run(torch, weights2, part, True, EPOCHS, dropout=0.2)[-1])
        out["dropout_finals"] = finals
    return out


def report(figures, argv):
    options(argv)
    rows = [("1. sequence model, train", "seq_train"), ("1. sequence model, encode", "seq_encode"),
            ("1. sequence model, predict (feedback)", "seq_predict"), ("2. static model, train", "static_train"),
            ("2. static model with input dropout 0.2, train", "static_dropout_train")]
    lines = ["# Autoencoder models: LibTorch graphs vs PyTorch's Python API", "",
             f"Sizes: {SEQS} sequences of {T} steps (W = {sum(SEGS)}), {SAMPLES} static samples "
             f"(W = {sum(SSEGS)}), {EPOCHS} epochs, batch {BATCH}.", "",
             f"Training: medians of {TRAIN_ROUNDS} runs of each side in turn; encode and predict: medians of 5 "
             "interleaved rounds; every timed call "
             f"after an untimed pause of {SETTLE} s (the helper threads the call before woke asleep again).", "",
             "Matrix products: both sides on the BLAS LibTorch loads (OpenBLAS, below): ours through its `sgemm_` on the tensors' own buffers, no layout conversion, at one thread where a call's work keeps no more than one busy; PyTorch's through `at::mm`.", "",
             "| row | ours, one core | PyTorch, one core | ratio | ours, all cores | PyTorch, all cores | ratio |",
             "|---|---|---|---|---|---|---|"]
    dropped = H.still_slower(figures)  # a peer slower on all cores than on one core in the re-run too
    for label, key in rows:
        cells = []
        for mode in ("one", "all"):
            f = figures.get(mode, {})
            a, b = f.get(key + "_ours"), f.get(key + "_torch")
            ratio = H.DROPPED if mode == "all" and key + "_torch" in dropped else H.fmt_ratio(b, a)
            cells += [H.fmt_time(a), H.fmt_time(b), ratio]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    one = figures.get("one", {})
    if "seq_loss" in one:
        lines += ["", f"Equal loss without shuffling, largest relative difference of the epoch losses: sequence "
                      f"{one['seq_loss']:.1e}, static {one['static_loss']:.1e}."]
    if "dropout_finals" in one:
        f = one["dropout_finals"]
        lines += ["", "Static model with input dropout 0.2, final epoch losses over 5 seeds (a fifth of the "
                      f"samples): ours {np.mean(f['ours']):.4f} +- {np.std(f['ours']):.4f}, PyTorch "
                      f"{np.mean(f['torch']):.4f} +- {np.std(f['torch']):.4f}."]
    labels = dict((key, label) for label, key in rows)
    lines += H.peer_setting_lines({labels[k]: v for k, v in figures.get("all", {}).get("peer_settings", {}).items()},
                                  "one epoch over a fifth of the data (training rows) or the call itself "
                                  "(encode, predict) of the row's PyTorch side")
    lines += ["", "Ratio: PyTorch's time over ours (above 1: ours is faster).", H.setup_lines(figures)]
    return "autoencoder_models_vs_torch.md", lines


if __name__ == "__main__":
    modes = options(sys.argv[1:]) if "--child" not in sys.argv else None
    H.run(__file__, measure, report, modes=modes or ("one", "all"),
          peer_check=tuple(key + "_torch" for key in ("seq_train", "seq_encode", "seq_predict", "static_train",
                                                      "static_dropout_train")))
