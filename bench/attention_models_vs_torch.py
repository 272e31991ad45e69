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

Each network is trained twice, with the models' dropout and with every dropout at 0; the epochs of the
two sides run in interleaved rounds (`interleaved_epochs`), wall and CPU time summed per side; the
read-out is the median of 3 interleaved rounds.  Every timed epoch or call starts after an untimed pause
(`SETTLE`), so neither side is timed beside the helper threads the other side's call left spinning.

Equal loss (run in the one-core child): with dropout 0 and no shuffling, every epoch's training loss
of both sides is compared on the first rows (largest relative difference reported); with the models'
dropout, the final losses over 5 seeds are compared with their spread (on the first rows only, to bound
the run time).

Options (the defaults are the sizes above): `--samples1 N`, `--samples2 N`, `--epochs E`, `--modes
one,all`; `--all-samples1 N`, `--all-samples2 N`, `--all-epochs E` set other sizes for the all-core child.  The peer's matrix products run
on the BLAS that Debian's LibTorch loads (libblas.so.3: OpenBLAS, when installed), and so do ours
(its `sgemm_` on the tensors' own buffers).  With OpenBLAS's own threads beside PyTorch's OpenMP team the peer's all-core side can take
many times its one-core time, so the all-core child times the peer of every row at its best thread
setting (`_harness.best_peer_setting`: PyTorch and OpenBLAS threads each at 1 or every CPU, the fastest
kept, the table naming it); the `--all-...` sizes shorten an all-core run.
"""
import sys
import time

import numpy as np

import _harness as H

N1, T1, S1 = 2000, 24, 4
N2, V2, L2 = 5000, 2000, 50
EPOCHS = 5
SETTLE = H.SETTLE  # seconds before every timed call
apart, median_times_apart = H.apart, H.median_times_apart


def options(argv, mode="one"):
    """The modes to run; sets the sizes of `mode` (the all-core child takes the `--all-...` sizes when
    given, else the common ones)."""
    global N1, N2, EPOCHS
    opts = dict(zip(argv[::2], argv[1::2]))
    prefix = "--all-" if mode == "all" else "--"
    N1 = int(opts.get(prefix + "samples1", opts.get("--samples1", 2000)))
    N2 = int(opts.get(prefix + "samples2", opts.get("--samples2", 5000)))
    EPOCHS = int(opts.get(prefix + "epochs", opts.get("--epochs", 5)))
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


class TorchTrainer:
    """The peer's training loop, one epoch per call (the optimizer's state kept between calls)."""

    def __init__(self, torch, model, x, y, loss_kind, batch):
        self.torch, self.model, self.kind, self.batch = torch, model, loss_kind, batch
        params = [p for p in model.parameters() if p.requires_grad]
        self.opt = torch.optim.Adam(params, lr=1e-3, betas=(0.9, 0.999), eps=1e-7)
        self.X, self.Y = torch.tensor(x), torch.tensor(y)

    def epoch(self, shuffle=True):
        torch, model, X, Y = self.torch, self.model, self.X, self.Y
        n = len(X)
        model.train()
        order = torch.randperm(n) if shuffle else torch.arange(n)
        total = 0.0
        for start in range(0, n, self.batch):
            idx = order[start:start + self.batch]
            out, _ = model(X[idx])
            if self.kind == "mse":
                loss = ((out - Y[idx].reshape(out.shape)) ** 2).mean()
            else:
                p = out.gather(1, Y[idx].long()[:, None]).clamp(1e-7, 1 - 1e-7)
                loss = -torch.log(p).mean()
            self.opt.zero_grad()
            loss.backward()
            self.opt.step()
            total += loss.item() * len(idx)
        return total / n


def torch_train(torch, model, x, y, loss_kind, batch, epochs, shuffle=True):
    trainer = TorchTrainer(torch, model, x, y, loss_kind, batch)
    return [trainer.epoch(shuffle) for _ in range(epochs)]


def torch_readout(torch, model, x, batch=32):
    model.eval()
    with torch.no_grad():
        return torch.cat([model(torch.tensor(x[s:s + batch]))[1] for s in range(0, len(x), batch)]).numpy()


def interleaved_epochs(sides, epochs):
    """{side: (wall seconds, CPU seconds)} of `epochs` epochs of every side, run in interleaved
    rounds: each round runs one epoch of every side, the order turned round every epoch, so a
    drifting load on the shared machine falls on both sides alike; each epoch after the pause of `apart`."""
    names = list(sides)
    wall = {name: 0.0 for name in names}
    cpu = {name: 0.0 for name in names}
    for e in range(epochs):
        for name in (names if e % 2 == 0 else names[::-1]):
            apart()
            t0, c0 = time.perf_counter(), time.process_time()
            sides[name]()
            wall[name] += time.perf_counter() - t0
            cpu[name] += time.process_time() - c0
    return {name: (wall[name], cpu[name]) for name in names}


# ------------------------------------------------------------------ measure

def measure(mode, args):
    options(args, mode)
    import torch
    threads = 1 if mode == "one" else H.all_cores()
    torch.set_num_threads(threads)
    out = {}
    x1, y1 = data1()
    ids, labels = data2()
    # the all-core peer at its best thread setting, found on one epoch over a fifth of the rows
    # (training) or on the read-out itself; the one-core peer at one thread throughout
    settings = {}

    def best(key, probe):
        if mode == "all":
            settings[key] = H.best_peer_setting(probe, torch)

    def under(key, fn):
        def go(*a, **k):
            with H.at_peer_setting(settings[key]["kept"] if key in settings else (None, None), torch):
                return fn(*a, **k)
        return go

    def probe_epoch(make_peer, weights, rate, x, y, kind, batch):
        part = max(batch, len(x) // 5)
        return lambda: TorchTrainer(torch, make_peer(torch, weights, dropout=rate), x[:part], y[:part], kind,
                                    batch).epoch()

    for rate in (0.5, 0.0):
        tag = "d" if rate else "n"
        # row 1: training of the temporal map, then (with the models' dropout) its read-out
        net = our_temporal(seed=7, dropout=rate)
        peer = torch_temporal(torch, net.get_weights(), dropout=rate)
        best(f"train_1{tag}", probe_epoch(torch_temporal, net.get_weights(), rate, x1, y1, "mse", 32))
        trainer = TorchTrainer(torch, peer, x1, y1, "mse", 32)
        times = interleaved_epochs({"ours": lambda: net.fit(x1, y1, batch_size=32, epochs=1, shuffle=True),
                                    "peer": under(f"train_1{tag}", trainer.epoch)}, EPOCHS)
        out[f"ours_train_1{tag}"], out[f"peer_train_1{tag}"] = times["ours"], times["peer"]
        if rate:
            maps = {}
            def ours_read():
                maps["ours"] = net.read_out(4, x1, output=1)
            def peer_read():
                maps["peer"] = torch_readout(torch, peer, x1)
            best("read_1", peer_read)
            read = median_times_apart({"ours": ours_read, "peer": under("read_1", peer_read)}, 3)
            out["ours_read_1"], out["peer_read_1"] = read["ours"], read["peer"]
            assert maps["ours"].shape == maps["peer"].shape == (N1, T1, 1)
        # row 2: the sequence classifier
        net = our_classifier(seed=7, dropout=rate)
        peer = torch_classifier(torch, net.get_weights(), dropout=rate)
        best(f"train_2{tag}", probe_epoch(torch_classifier, net.get_weights(), rate, ids, labels, "sparse", 50))
        trainer = TorchTrainer(torch, peer, ids, labels, "sparse", 50)
        times = interleaved_epochs({"ours": lambda: net.fit(ids, labels, batch_size=50, epochs=1, shuffle=True),
                                    "peer": under(f"train_2{tag}", trainer.epoch)}, EPOCHS)
        out[f"ours_train_2{tag}"], out[f"peer_train_2{tag}"] = times["ours"], times["peer"]

    if mode == "one":
        out["equal"] = equal_loss(torch)
    out["sizes"] = [N1, N2, EPOCHS]
    if mode == "all":
        out["peer_settings"] = settings
    return out


EQUAL_ROWS = 320  # rows of the equal-loss runs without dropout (10 batches of row 1)


def equal_loss(torch):
    x1, y1 = data1()
    ids, labels = data2()
    result = {}
    for row, make_ours, make_peer, x, y, kind, batch in (
            ("temporal", our_temporal, torch_temporal, x1, y1, "mse", 32),
            ("classifier", our_classifier, torch_classifier, ids, labels, "sparse", 50)):
        net = make_ours(seed=3, dropout=0.0)
        peer = make_peer(torch, net.get_weights(), dropout=0.0)
        xs, ys = x[:EQUAL_ROWS], y[:EQUAL_ROWS]
        ours = net.fit(xs, ys, batch_size=batch, epochs=EPOCHS, shuffle=False)["loss"]
        theirs = torch_train(torch, peer, xs, ys, kind, batch, EPOCHS, shuffle=False)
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


def _wall(v):
    return v[0] if isinstance(v, list) else v


ROWS = (("1 temporal map, default config (dropout 0.5), 24 x 4", "training", "train_1d"),
        ("1 temporal map, dropout 0", "training", "train_1n"),
        ("1 temporal map (dropout 0.5)", "attention read-out", "read_1"),
        ("2 sequence classifier (dropouts 0.5), <= 50 ids", "training", "train_2d"),
        ("2 sequence classifier, dropouts 0", "training", "train_2n"))


def peer_times(figures):
    """{row: (the peer's one-core wall seconds, its all-core wall seconds)}, for the harness's check."""
    one, all_ = figures["one"], figures["all"]
    return {f"{row}, {step}": (_wall(one["peer_" + key]), _wall(all_["peer_" + key]))
            for row, step, key in ROWS if "peer_" + key in one and "peer_" + key in all_}


FIGURES = "attention_models_vs_torch.json"


def merged(figures):
    """The figures of this run over those kept from earlier runs of the other modes (a run of one
    mode leaves the other's figures in the table)."""
    import json
    import os
    path = os.path.join(H.RESULTS, FIGURES)
    kept = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            kept = json.load(f)
    kept.update(figures)
    os.makedirs(H.RESULTS, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(kept, f, indent=1, sort_keys=True)
    return {mode: kept[mode] for mode in ("one", "all") if mode in kept}


def report(figures, args):
    figures = merged(figures)
    sizes = []
    for mode in ("one", "all"):
        if mode in figures:
            n1, n2, epochs = figures[mode]["sizes"]
            sizes.append(f"{'one core' if mode == 'one' else 'all cores'}: row 1 {n1:,} samples of 24 x 4, row 2 "
                         f"{n2:,} sequences, {epochs} epochs")
    options(args)
    lines = ["# Recurrent attention networks: shared neural layer vs PyTorch's Python API", "",
             "Sizes: " + "; ".join(sizes) + ".", "",
             "Peer: the same networks in PyTorch's Python API (Debian's python3-torch 1.13, the same LibTorch "
             "build underneath, whose matrix products run on its BLAS, OpenBLAS here (the Runs line); ours run on "
             "the same OpenBLAS, its `sgemm_` on the tensors' own buffers), our "
             "initial weights copied, same Adam settings and dropout, one thread each in the one-core column "
             "(`torch.set_num_threads(1)`, `ZENTRA_NUM_THREADS=1`).", "",
             "Training: the epochs of the two sides run in interleaved rounds (one epoch of each per round, the "
             "order turned round every round) and are summed; read-out: median of 3 interleaved rounds; each "
             f"epoch or call after an untimed pause of {SETTLE} s (the helper threads the call before woke "
             "asleep again). Wall "
             "time; the CPU-time column (`time.process_time()`) is the one-core child's, which a machine shared "
             "with other users disturbs less.", "",
             "| row | step | ours (1 core) | PyTorch (1 core) | speed-up | CPU-time speed-up (1 core) "
             "| ours (all) | PyTorch (all) | speed-up |",
             "|---|---|---|---|---|---|---|---|---|"]
    one, all_ = figures.get("one", {}), figures.get("all", {})
    rows = ROWS
    dropped = H.still_slower(figures)  # a peer slower on all cores than on one core in the re-run too
    for row, step, key in rows:
        cells = []
        for fig in (one, all_):
            o, p = fig.get("ours_" + key), fig.get("peer_" + key)
            ratio = (H.DROPPED if fig is all_ and f"{row}, {step}" in dropped else
                     H.fmt_ratio(None if p is None else _wall(p), None if o is None else _wall(o)))
            cells += [H.fmt_time(None if o is None else _wall(o)), H.fmt_time(None if p is None else _wall(p)), ratio]
            if fig is one:
                cpu = isinstance(o, list) and isinstance(p, list)
                cells.append(H.fmt_ratio(p[1], o[1]) if cpu else "-")
        lines.append(f"| {row} | {step} | " + " | ".join(cells) + " |")
    eq = one.get("equal", {})
    if eq:
        lines += ["", "Equal loss:", ""]
        for row in ("temporal", "classifier"):
            m, s, pm, ps = eq[row + "_dropout_final"]
            lines.append(f"- {row}, dropout 0, no shuffling, the first {EQUAL_ROWS} rows, {EPOCHS} epochs: largest "
                         f"relative difference of the epoch losses {eq[row + '_no_dropout_max_rel']:.2e}")
            lines.append(f"- {row}, the models' dropout, first 4 batches, 5 seeds: final loss ours {m:.4f} +- "
                         f"{s:.4f}, PyTorch {pm:.4f} +- {ps:.4f}")
    found = all_.get("peer_settings", {})
    lines += H.peer_setting_lines({f"{row}, {step}": found[key] for row, step, key in rows if key in found},
                                  "one epoch over a fifth of the rows (training) or the read-out itself of the "
                                  "row's PyTorch side")
    lines += ["", "Speed-up: PyTorch's time over ours (above 1: ours is faster).", H.setup_lines(figures)]
    return "attention_models_vs_torch.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, modes=options(sys.argv[1:]), peer_check=peer_times)
