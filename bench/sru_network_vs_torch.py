"""The SRU network and its proximal training (C++ on LibTorch, GIL released) against the same network
and training written in PyTorch's Python API (`nn.Module`, `F.elu`, `optim.Adam`, `lr_scheduler.StepLR`,
`nn.Softshrink`, `nn.MSELoss(reduction="sum")`: tests/support/sru_reference.py), as a user would write
them, with the same choice for the carried state's gradient (`lin_r` reads a copy of the step's state).

Data: a seeded series of 8 nodes x 2 features (16 channels), 2,000 steps, each node driven by one or two
others through a small nonlinear autoregression.

Rows (same work on both sides: both networks built after the same `torch.manual_seed`, their initial
weights checked equal; numpy seeded alike, so the staggered blocks are the same):

1. one network with the estimator's defaults (sizes 20, scales 0.0, 0.01, 0.05, 0.1, 0.99, batch 50,
   block 20, rate 0.001, gamma 0.99 every 4 steps), lambda1 0.01, lambda2 0.1, staggering on, 1,000
   iterations, stopping threshold 0 (every iteration runs);
2. the eight networks in a row, one per predicted node, as the estimator's fit trains them;
3. 2,000 `forward` calls from Python under `torch.no_grad()` (the prediction-deviation path).

Rows 1 and 2 time the two sides in interleaved rounds (row 1: median of two after a warm-up
round; row 2: the better of two); every timed call starts after an untimed pause (`SETTLE`), so neither
side is timed beside the helper threads the other side's call left spinning; in the all-core child the
peer at its best thread setting (`_harness.best_peer_setting`, tried on one network at a fifth of the
iterations, and on row 3's calls).  Equal loss (one-core child): row 1 on three seeds; every entry of the two float32 loss records within
1e-6 relative, the final parameters within 1e-9.  Options: `--iters N` (default 1000), `--modes one,all`.
"""
import os
import sys
import time

import numpy as np

import _harness as H

sys.path.insert(0, os.path.join(H.ROOT, "tests", "support"))

NODES, FEATS, T = 8, 2, 2000
ITERS = 1000
A = [0.0, 0.01, 0.05, 0.1, 0.99]
SETTLE = H.SETTLE  # seconds before every timed call
apart, median_times_apart = H.apart, H.median_times_apart


def options(argv):
    global ITERS
    opts = dict(zip(argv[::2], argv[1::2]))
    ITERS = int(opts.get("--iters", ITERS))
    return tuple(opts.get("--modes", "one,all").split(","))


def series():
    rng = np.random.default_rng(2024)
    x = np.zeros((NODES, FEATS, T))
    drivers = [[(i + 1) % NODES] + ([(i + 3) % NODES] if i % 2 else []) for i in range(NODES)]
    for t in range(1, T):
        for i in range(NODES):
            drive = sum(np.tanh(x[j, :, t - 1]) for j in drivers[i])
            x[i, :, t] = 0.5 * x[i, :, t - 1] + 0.4 * drive[::-1] + 0.3 * rng.standard_normal(FEATS)
    return x.reshape(NODES * FEATS, T)


def measure(mode, args):
    import torch

    from sru_reference import RefSru, ref_train
    from zentra_ts_libs.deps.morva.ml.causal_modeling.models.SruRecurrentNet import (
        SruRecurrentNet, train_SruRecurrentNet)

    H.quiet()
    torch.set_num_threads(1 if mode == "one" else H.all_cores())
    cpu = torch.device("cpu")
    data = torch.from_numpy(series())
    n = NODES * FEATS
    sizes = (n, FEATS, 20, 20, 20, 20)

    def settings(node, iters):
        return (cpu, T // 50, 50, 20, node, FEATS, iters, 0.01, 0.1, 0.001, 0.99, 4, 1, 0.0, 0)

    def build(cls, seed):
        torch.manual_seed(seed)
        return cls(*sizes, A, cpu)

    def train(cls, fn, seed, nodes, iters=None):
        out = []
        np.random.seed(seed)
        for node in nodes:
            net = build(cls, seed + node)
            out.append(fn(net, data, *settings(node, ITERS if iters is None else iters)))
        return out

    # the all-core peer at its best thread setting: rows 1 and 2 (the same training) found on one network
    # at a fifth of the iterations, row 3 on its own calls; the one-core peer at one thread throughout
    kept = {}

    def under(key, fn):
        def go(*a):
            with H.at_peer_setting(kept[key]["kept"] if key in kept else (None, None), torch):
                return fn(*a)
        return go

    ours_fn = lambda s, nodes: train(SruRecurrentNet, train_SruRecurrentNet, s, nodes)  # noqa: E731
    peer_fn = under("train", lambda s, nodes: train(RefSru, ref_train, s, nodes))
    if mode == "all":
        kept["train"] = H.best_peer_setting(lambda: train(RefSru, ref_train, 0, [0], max(1, ITERS // 5)), torch)

    def timed(fn):
        apart()
        t0 = time.perf_counter()
        result = fn()
        return time.perf_counter() - t0, result

    rows = {}
    # initial weights equal, not assumed
    a, b = build(SruRecurrentNet, 5), build(RefSru, 5)
    assert all(torch.equal(p, q) for p, q in zip(a.parameters(), b.parameters()))

    # the two sides in interleaved rounds, so a busy machine weighs on both alike
    one = median_times_apart({"ours": lambda: ours_fn(0, [0]), "peer": lambda: peer_fn(0, [0])}, 2)
    rows["one"] = [one["ours"], one["peer"]]
    eight = {"ours": [], "peer": []}
    for side, fn in (("peer", peer_fn), ("ours", ours_fn), ("ours", ours_fn), ("peer", peer_fn)):
        eight[side].append(timed(lambda: fn(0, range(NODES)))[0])
    rows["eight"] = [min(eight["ours"]), min(eight["peer"])]

    net_o, net_p = build(SruRecurrentNet, 9), build(RefSru, 9)
    cols = [data[:, t].clone() for t in range(T)]

    def run_forward(net):
        def go():
            net.reset_recurrent_stats()
            with torch.no_grad():
                for x in cols:
                    net.forward(x)
        return go
    if mode == "all":
        kept["forward"] = H.best_peer_setting(run_forward(net_p), torch)
    fwd = median_times_apart({"ours": run_forward(net_o), "peer": under("forward", run_forward(net_p))}, 5)
    rows["forward"] = [fwd["ours"], fwd["peer"]]

    agreement = None
    if mode == "one":
        worst_loss, worst_param = 0.0, 0.0
        for seed in (1, 2, 3):
            [(mo, lo)] = ours_fn(seed, [0])
            [(mp, lp)] = peer_fn(seed, [0])
            rel = ((lo - lp).abs() / lp.abs().clamp_min(1e-30)).max().item()
            par = max((p - q).abs().max().item() for p, q in zip(mo.parameters(), mp.parameters()))
            worst_loss, worst_param = max(worst_loss, rel), max(worst_param, par)
        agreement = {"loss_rel": worst_loss, "param_abs": worst_param}
    return {"rows": rows, "agreement": agreement, "peer_settings": kept}


def row_names():
    return {"one": f"1. one network, {ITERS} iterations",
            "eight": f"2. eight networks in a row, {ITERS} iterations each",
            "forward": "3. 2,000 forward calls under no_grad"}


def peer_times(figures):
    """{row: (the peer's one-core seconds, its all-core seconds)}, for the harness's check."""
    return {label: (figures["one"]["rows"][key][1], figures["all"]["rows"][key][1])
            for key, label in row_names().items()}


def report(figures, argv):
    names = row_names()
    dropped = H.still_slower(figures)  # a peer slower on all cores than on one core in the re-run too
    lines = ["# SRU network and proximal training: C++ on LibTorch vs PyTorch's Python API", "",
             f"Series: {NODES} nodes x {FEATS} features, {T} steps; sizes 20, five scales, batch 50, "
             "block 20, staggering on.", H.setup_lines(figures), "",
             f"Every timed call after an untimed pause of {SETTLE} s (the helper threads the call before woke "
             "asleep again).", "",
             "Matrix products: both sides through LibTorch's `at::linear` (float64), i.e. on its BLAS.", "",
             "| row | ours (1 core) | PyTorch (1 core) | speed-up | ours (all) | PyTorch (all) | speed-up |",
             "|---|---|---|---|---|---|---|"]
    for key, label in names.items():
        cells = [label]
        for mode in ("one", "all"):
            if mode not in figures:
                cells += ["not run"] * 3
                continue
            o, p = figures[mode]["rows"][key]
            ratio = H.DROPPED if mode == "all" and label in dropped else H.fmt_ratio(p, o)
            cells += [H.fmt_time(o), H.fmt_time(p), ratio]
        lines.append("| " + " | ".join(cells) + " |")
    found = figures.get("all", {}).get("peer_settings", {})
    lines += H.peer_setting_lines({label: found[key] for label, key in
                                   (("rows 1 and 2 (training)", "train"), (names["forward"], "forward"))
                                   if key in found},
                                  f"one network at {max(1, ITERS // 5)} iterations (rows 1 and 2) or the "
                                  "row's calls themselves (row 3) of the PyTorch side")
    agree = figures.get("one", {}).get("agreement")
    if agree:
        lines += ["", f"Equal loss (row 1, seeds 1-3): largest relative loss-record difference "
                      f"{agree['loss_rel']:.2e} (bound 1e-6); largest parameter difference "
                      f"{agree['param_abs']:.2e} (bound 1e-9)."]
    return "sru_network_vs_torch.md", lines


if __name__ == "__main__":
    modes = options(sys.argv[1:])
    H.run(__file__, measure, report, modes=modes, peer_check=peer_times)
