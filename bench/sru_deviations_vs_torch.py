"""SRU.compute_prediction_deviations (the step loop in C++, each step the C++ SRU step on the network's
own tensors, GIL released) against the same loop written in PyTorch's Python API over networks of the
same layers (tests/support/sru_reference.py: four float64 `nn.Linear`, the same state update), our
trained weights and the networks' `A_mask` values copied in, as a user would write it: per step and node
the state copy, `forward` under `torch.no_grad()`, the prediction to numpy, `np.linalg.norm` of the
observed block minus it, `np.mean` per step.

Data: 10 nodes x 2 features (20 channels), `dim_stats` 20, five scales; the networks come from one short
fit (400 steps, 30 iterations per node) and are saved and loaded; 5,000 test rows, mode "model" (every
prediction starts from a copy of the node's stored state): 49,990 network steps.

Times: median of three interleaved rounds after a warm-up round, every call after an untimed pause
(`SETTLE`), so neither side is timed beside the helper threads the other side's call left spinning.  Equal deviations: every value within
1e-12 relative.
"""
import os
import sys
import tempfile

import numpy as np

import _harness as H

sys.path.insert(0, os.path.join(H.ROOT, "tests", "support"))

NODES, FEATS, ROWS = 10, 2, 5000
SETTLE = H.SETTLE  # seconds before every timed call
apart, median_times_apart = H.apart, H.median_times_apart


def series(T, seed):
    rng = np.random.default_rng(seed)
    x = np.zeros((T, NODES, FEATS))
    for t in range(1, T):
        drive = np.tanh(np.roll(x[t - 1], 1, axis=0))[:, ::-1]
        x[t] = 0.5 * x[t - 1] + 0.4 * drive + 0.3 * rng.standard_normal((NODES, FEATS))
    return x.reshape(T, NODES * FEATS)


def measure(mode, args):
    import pandas as pd
    import torch

    from sru_reference import RefSru
    from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRU

    H.quiet()
    torch.set_num_threads(1 if mode == "one" else H.all_cores())
    names = [f"n{i}" for i in range(NODES)]
    columns = pd.MultiIndex.from_product([names, ["f1", "f2"]])
    torch.manual_seed(0)
    np.random.seed(0)
    est = SRU(NODES, FEATS, max_iters=30, mu1=0.01, mu2=0.1).fit(pd.DataFrame(series(400, 1), columns=columns))
    with tempfile.TemporaryDirectory() as d:
        est.save_models(d)
        est.load_models(d)
    test = torch.from_numpy(series(ROWS, 2))

    peers = {}
    for name in names:
        ours = est.model_dict[name]
        ref = RefSru(NODES * FEATS, FEATS, 20, 20, 20, 20, est.A, torch.device("cpu"))
        ref.load_state_dict(ours.state_dict())
        ref.A_mask = ours.A_mask.clone()
        ref.eval()
        peers[name] = ref
    states = est.hidden_state_dict

    def peer():
        out = []
        F = FEATS
        with torch.no_grad():
            for i in range(len(test) - 1):
                values = []
                for k, s in enumerate(names):
                    net = peers[s]
                    net.u_t_prev = states[s].clone()
                    predicted = net.forward(test[i]).detach().cpu().numpy().flatten()
                    values.append(np.linalg.norm(test[i + 1, k * F:(k + 1) * F].numpy() - predicted))
                out.append(np.mean(values))
        return out

    def ours():
        return est.compute_prediction_deviations(test, hidden_state="model")

    a, b = np.array(ours()), np.array(peer())
    agreement = float(np.max(np.abs(a - b) / np.abs(b)))
    # the all-core peer at its best thread setting (found on its own calls)
    found = H.best_peer_setting(peer, torch) if mode == "all" else None

    def peer_at_best():
        with H.at_peer_setting(found["kept"] if found else (None, None), torch):
            return peer()
    times = median_times_apart({"ours": ours, "peer": peer_at_best}, 3)
    return {"ours": times["ours"], "peer": times["peer"], "rel": agreement, "peer_settings": found}


def report(figures, argv):
    lines = ["# SRU prediction deviations: C++ step loop vs PyTorch's Python API", "",
             f"{NODES} nodes x {FEATS} features, dim_stats 20, five scales; {ROWS:,} test rows, mode \"model\" "
             f"({(ROWS - 1) * NODES:,} network steps).", H.setup_lines(figures), "",
             f"Every timed call after an untimed pause of {SETTLE} s (the helper threads the call before woke "
             "asleep again).", "",
             "Matrix products: both sides through LibTorch's `at::linear` (float64), i.e. on its BLAS.", "",
             "| work | ours (1 core) | PyTorch (1 core) | speed-up | ours (all) | PyTorch (all) | speed-up |",
             "|---|---|---|---|---|---|---|"]
    cells = ["compute_prediction_deviations"]
    for mode in ("one", "all"):
        if mode not in figures:
            cells += ["not run"] * 3
            continue
        f = figures[mode]
        ratio = H.DROPPED if mode == "all" and "peer" in H.still_slower(figures) else H.fmt_ratio(f["peer"], f["ours"])
        cells += [H.fmt_time(f["ours"]), H.fmt_time(f["peer"]), ratio]
    lines.append("| " + " | ".join(cells) + " |")
    rel = max(f["rel"] for f in figures.values())
    found = figures.get("all", {}).get("peer_settings")
    lines += H.peer_setting_lines({"compute_prediction_deviations": found} if found else {},
                                  "one call of the PyTorch side")
    lines += ["", f"Equal deviations: largest relative difference {rel:.2e} (bound 1e-12)."]
    return "sru_deviations_vs_torch.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("peer",))
