"""LSTMForecasting.train (the shared neural layer on LibTorch, C++, GIL released) against the same
network written in PyTorch's Python API, as a user would write it.

Network: "value" head, LSTM 64 then LSTM 32, Dense(4) reshaped to (1, 4); N windows of 24 steps x 4
features, batch 100, 5 epochs, mse, Adam (0.9, 0.999, 1e-7, learning rate 0.001).  The peer starts
from our initial weights (one bias per gate: PyTorch's `bias_hh` frozen at zero) and draws a new
random batch order each epoch, as ours does.

Rows:
1. dropouts 0: our LSTM (the sequence node) against `nn.LSTM`.
2. recurrent dropout 0.2: our step loop against an `nn.LSTMCell` loop with one state mask per
   sequence (the same rule).

The machine may be shared while it measures: each row runs `--rounds` rounds, the sides in turn (the
order swapped every round, each run after an untimed pause, `SETTLE`, so neither side is timed beside
the helper threads the other side's run left spinning), and the median of each side's runs is reported.

All-core child: the peer of each row at its best thread setting (`_harness.best_peer_setting`, tried on
one epoch of the row's training), the table naming the settings tried and the one kept.

Equal loss (one-core child): row 1 without shuffling, every epoch's training loss of both sides
compared (largest relative difference reported).

Options: `--windows N` (2000), `--epochs E` (5), `--rounds R` (5), `--modes one,all`.
"""
import statistics
import sys
import time

import numpy as np

import _harness as H

WINDOWS, T, F, EPOCHS, BATCH, ROUNDS = 2000, 24, 4, 5, 100, 5
SETTLE = H.SETTLE  # seconds before every timed call
apart = H.apart


def options(argv):
    global WINDOWS, EPOCHS, ROUNDS
    opts = dict(zip(argv[::2], argv[1::2]))
    WINDOWS = int(opts.get("--windows", WINDOWS))
    EPOCHS = int(opts.get("--epochs", EPOCHS))
    ROUNDS = int(opts.get("--rounds", ROUNDS))
    return tuple(opts.get("--modes", "one,all").split(","))


def data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(WINDOWS, T, F)).astype(np.float32)
    y = (0.5 * x[:, -1:, :] + 0.1 * x.sum(1, keepdims=True) / T).astype(np.float32)
    return x, y


def ours(recurrent_dropout, seed=0):
    from zentra_ts_libs.deps.morva.ml.dl.config import Config
    from zentra_ts_libs.deps.morva.ml.dl.recurrent_forecasting import LSTMForecasting
    c = Config()
    c.from_json_dict({"layers": [{"type": "LSTM", "units": 64, "recurrent_dropout": recurrent_dropout},
                                 {"type": "LSTM", "units": 32, "recurrent_dropout": recurrent_dropout}],
                      "prediction_type": "value", "num_features": F, "prediction_length": 1})
    np.random.seed(seed)
    m = LSTMForecasting(c)
    m.predict(np.zeros((1, T, F), np.float32))  # builds the network
    return m


def torch_net(torch, w, recurrent_dropout):
    nn = torch.nn

    def lstm(d, u, k, r, b):
        m = nn.LSTMCell(d, u) if recurrent_dropout else nn.LSTM(d, u, batch_first=True)
        sfx = "" if recurrent_dropout else "_l0"
        with torch.no_grad():
            getattr(m, "weight_ih" + sfx).copy_(torch.tensor(k.T))
            getattr(m, "weight_hh" + sfx).copy_(torch.tensor(r.T))
            getattr(m, "bias_ih" + sfx).copy_(torch.tensor(b))
            getattr(m, "bias_hh" + sfx).zero_()
        getattr(m, "bias_hh" + sfx).requires_grad_(False)
        return m

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.l1, self.l2 = lstm(F, 64, *w[0:3]), lstm(64, 32, *w[3:6])
            self.dense = nn.Linear(32, F)
            with torch.no_grad():
                self.dense.weight.copy_(torch.tensor(w[6].T))
                self.dense.bias.copy_(torch.tensor(w[7]))

        def cell_loop(self, cell, x, u, keep_seq):
            b = x.shape[0]
            h, c = torch.zeros(b, u), torch.zeros(b, u)
            keep = 1.0 - recurrent_dropout
            mask = torch.bernoulli(torch.full((b, u), keep)) / keep if self.training else None
            outs = []
            for t in range(x.shape[1]):
                h, c = cell(x[:, t], (h * mask if mask is not None else h, c))
                outs.append(h)
            return torch.stack(outs, 1) if keep_seq else h

        def forward(self, x):
            if recurrent_dropout:
                h = self.cell_loop(self.l1, x, 64, True)
                last = self.cell_loop(self.l2, h, 32, False)
            else:
                h, _ = self.l1(x)
                _, (hn, _) = self.l2(h)
                last = hn[0]
            return self.dense(last).reshape(-1, 1, F)

    return Net()


def torch_train(torch, net, x, y, shuffle, epochs=None):
    params = [p for p in net.parameters() if p.requires_grad]
    opt = torch.optim.Adam(params, lr=0.001, betas=(0.9, 0.999), eps=1e-7)
    X, Y = torch.from_numpy(x), torch.from_numpy(y)
    n = len(X)
    losses = []
    net.train()
    for _ in range(EPOCHS if epochs is None else epochs):
        order = torch.randperm(n) if shuffle else torch.arange(n)
        total = 0.0
        for s in range(0, n, BATCH):
            idx = order[s:s + BATCH]
            opt.zero_grad()
            loss = ((net(X[idx]) - Y[idx]) ** 2).mean()
            loss.backward()
            opt.step()
            total += loss.item() * len(idx)
        losses.append(total / n)
    return losses


def measure(mode, args):
    options(args)
    H.quiet()
    import torch
    torch.set_num_threads(1 if mode == "one" else H.all_cores())
    x, y = data()
    runs_of = {}
    # the all-core peer at its best thread setting, found on one epoch of each row's network
    settings = {}
    if mode == "all":
        for key, rd in (("fused", 0.0), ("rdrop", 0.2)):
            w = ours(rd).get_model().get_weights()
            settings[key] = H.best_peer_setting(
                lambda: torch_train(torch, torch_net(torch, w, rd), x, y, True, epochs=1), torch)

    def peer(key, net):
        if key not in settings:
            return torch_train(torch, net, x, y, True)
        with H.at_peer_setting(settings[key]["kept"], torch):
            return torch_train(torch, net, x, y, True)
    # the sides in turn, the order swapped every round, the median of each side kept: drifting
    # machine conditions (other users) fall on both sides alike
    for round_ in range(ROUNDS):
        for key, rd in (("fused", 0.0), ("rdrop", 0.2)):
            m = ours(rd)
            w = m.get_model().get_weights()
            net = torch_net(torch, w, rd)
            runs = {"_ours": lambda: m.train(x, y, BATCH, EPOCHS), "_torch": lambda: peer(key, net)}
            for side in (("_ours", "_torch") if round_ % 2 == 0 else ("_torch", "_ours")):
                apart()
                t0 = time.perf_counter()
                runs[side]()
                runs_of.setdefault(key + side, []).append(time.perf_counter() - t0)
    out = {k: statistics.median(v) for k, v in runs_of.items()}
    out["peer_settings"] = settings
    if mode == "one":
        m = ours(0.0, seed=1)
        w = m.get_model().get_weights()
        mine = m.get_model().fit(x, y, batch_size=BATCH, epochs=EPOCHS, shuffle=False)["loss"]
        theirs = torch_train(torch, torch_net(torch, w, 0.0), x, y, False)
        out["loss_diff"] = max(abs(a - b) / abs(b) for a, b in zip(mine, theirs))
    return out


def report(figures, argv):
    options(argv)
    rows = [("1. dropouts 0 (sequence node)", "fused"),
            ("2. recurrent dropout 0.2 (sequence node, state mask)", "rdrop")]
    lines = ["# LSTMForecasting.train: LibTorch layer vs PyTorch's Python API", "",
             f"\"value\" head, LSTM 64 then 32, {WINDOWS} windows of {T} x {F}, batch {BATCH}, {EPOCHS} epochs.",
             "", f"Each figure is the median of {ROUNDS} runs, the two sides run in turn (the order swapped every "
                 "round) on a machine shared with other users, each after an untimed pause of "
                 f"{SETTLE} s (the helper threads the call before woke asleep again).",
             "", "Matrix products: both sides on the BLAS LibTorch loads (OpenBLAS, below): ours through its `sgemm_` on the tensors' own buffers, no layout conversion, at one thread where a call's work keeps no more than one busy; PyTorch's through `at::mm`.", "",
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
    if "loss_diff" in one:
        lines += ["", "Equal loss without shuffling (row 1), largest relative difference of the epoch losses: "
                      f"{one['loss_diff']:.1e}."]
    labels = dict((key, label) for label, key in rows)
    lines += H.peer_setting_lines({labels[k]: v for k, v in figures.get("all", {}).get("peer_settings", {}).items()},
                                  "one epoch of the row's PyTorch training")
    lines += ["", "Ratio: PyTorch's time over ours (above 1: ours is faster).", H.setup_lines(figures)]
    return "lstm_forecasting_vs_torch.md", lines


if __name__ == "__main__":
    modes = options(sys.argv[1:]) if "--child" not in sys.argv else None
    H.run(__file__, measure, report, modes=modes or ("one", "all"), peer_check=("fused_torch", "rdrop_torch"))
