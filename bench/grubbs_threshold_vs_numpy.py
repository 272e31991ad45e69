"""Grubbs adaptive-contamination threshold: `AnomalyPipeline()._adaptive_contamination_threshold(x, 0.05)`
(partial sorts of the candidates of both ends, running sums, one step per pass) against

- the same algorithm with numpy (the headline): `np.argpartition` of the K + 1 candidates of each end,
  sorted, the critical values of every size in one vectorised `scipy.stats.t.ppf`, running sums, one
  scalar step per pass (`_label_peers.grubbs_max`);
- the naive loop a user would write (each pass `scipy.stats.t.ppf`, `np.mean`, `np.std`, `np.argmax`,
  `np.delete`: O(n) a pass), kept as a second, labelled row.

Input: 100,000 seeded heavy-tailed scores (Student t, 3 degrees of freedom); confidence_score 0.05, so
up to 5,000 passes.  The passes are sequential; numpy and SciPy run at their defaults in the all-core
child.
"""
import numpy as np

import _harness as H
from _label_peers import grubbs_max

N, C = 100_000, 0.05


def scores():
    return np.random.default_rng(0).standard_t(3, size=N)


def numpy_loop(x, confidence_score=C, trajectory=None):
    """The repeated test as a user writes it; `trajectory` (a list) receives the largest value left
    before the first pass and after each pass."""
    from scipy import stats
    v = x[~np.isnan(x)]
    passes = 0
    if trajectory is not None:
        trajectory.append(float(v.max()))
    for _ in range(int(len(v) * confidence_score)):
        n = len(v)
        t = stats.t.ppf(1 - 0.05 / (2 * n), n - 2)
        gc = ((n - 1) * np.sqrt(np.square(t))) / (np.sqrt(n) * np.sqrt(n - 2 + np.square(t)))
        std, mean = np.std(v), np.mean(v)
        d = np.abs(v - mean)
        i = np.argmax(d)
        if not d[i] / std > gc:
            break
        v = np.delete(v, i)
        passes += 1
        if trajectory is not None:
            trajectory.append(float(v.max()))
    return float(v.max()), passes


def zentra_passes(p, x, peer_passes, trajectory):
    """The pass count of the package's run, read from its results under other caps: with the cap k it
    must leave the largest value the numpy loop leaves after k passes, for k up to the peer's count,
    and the same value with a larger cap (so it stopped there by itself)."""
    v = x[~np.isnan(x)]
    caps = sorted({0, 1, peer_passes // 2, max(peer_passes - 1, 0), peer_passes})
    for k in caps:
        if float(p._get_anomaly_threshold_based_on_grubbs(v, 0.05, k)) != trajectory[k]:
            return f"differs at cap {k}"
    if float(p._get_anomaly_threshold_based_on_grubbs(v, 0.05, peer_passes + 1)) != trajectory[peer_passes]:
        return f"more than {peer_passes}"
    return str(peer_passes)


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline import AnomalyPipeline
    x = scores()
    p = AnomalyPipeline()
    fast = H.median_times({"ours": lambda: p._adaptive_contamination_threshold(x, C),
                           "equal": lambda: grubbs_max(x[~np.isnan(x)], C)}, 7)
    ours = (fast["ours"], p._adaptive_contamination_threshold(x, C))
    equal_threshold, equal_passes = grubbs_max(x[~np.isnan(x)], C)
    peer = H.median_time(lambda: numpy_loop(x), 1, warmup=False)
    threshold = float(ours[1])
    peer_threshold, peer_passes = peer[1]
    trajectory = []
    numpy_loop(x, trajectory=trajectory)
    passes = zentra_passes(p, x, peer_passes, trajectory)
    print(f"  zentra {H.fmt_time(ours[0])}, numpy/SciPy {H.fmt_time(peer[0])}, ratio "
          f"{H.fmt_ratio(peer[0], ours[0])}; passes {passes} / {peer_passes}; thresholds {threshold!r} / "
          f"{peer_threshold!r}", flush=True)
    print(f"  same algorithm in numpy {H.fmt_time(fast['equal'])}, ratio {H.fmt_ratio(fast['equal'], ours[0])}; "
          f"passes {equal_passes}, threshold {equal_threshold!r}", flush=True)
    return {"zentra": ours[0], "numpy": peer[0], "threshold": threshold, "peer_threshold": peer_threshold,
            "passes": passes, "peer_passes": peer_passes, "equal": fast["equal"], "equal_threshold": equal_threshold,
            "equal_passes": equal_passes}


def report(figures, args):
    lines = [
        "# Grubbs adaptive-contamination threshold against numpy",
        "",
        f"Input: {N:,} seeded Student-t (3 degrees of freedom) scores, confidence_score {C} (at most "
        f"{int(N * C):,} passes).",
        "",
        "- **Same algorithm in numpy (headline)**: `np.argpartition` of the K + 1 smallest and largest values "
        "(sorted), the critical values of every size the passes can reach in one vectorised "
        "`scipy.stats.t.ppf`, the mean and deviation from running sums, one scalar step a pass. Timed with "
        "zentra in 7 interleaved rounds after a warm-up.",
        "- **Naive loop (second row)**: per pass `scipy.stats.t.ppf`, `np.mean`, `np.std`, `np.argmax`, "
        "`np.delete` (O(n) a pass); one run. The pass count of zentra is read from its results under other caps "
        "(0, 1, half, all but one and all of the naive loop's passes, and one more): each must equal the largest "
        "value the naive loop leaves after that many passes.",
        "",
        H.setup_lines(figures),
        "",
        "| Mode | Peer | zentra | Peer time | Speed-up (peer / zentra) | Passes (zentra / peer) "
        "| Threshold (zentra) | Threshold (peer) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    dropped = H.still_slower(figures)
    for name, f in (("one core", figures["one"]), ("all cores", figures["all"])):
        def ratio(peer):
            return H.DROPPED if f is figures["all"] and peer in dropped else H.fmt_ratio(f[peer], f["zentra"])
        lines.append(f"| {name} | **same algorithm, numpy** | {H.fmt_time(f['zentra'])} | {H.fmt_time(f['equal'])} "
                     f"| **{ratio('equal')}** | {f['passes']} / {f['equal_passes']} | "
                     f"{f['threshold']!r} | {f['equal_threshold']!r} |")
        lines.append(f"| {name} | naive loop (O(n) a pass) | {H.fmt_time(f['zentra'])} | {H.fmt_time(f['numpy'])} "
                     f"| {ratio('numpy')} | {f['passes']} / {f['peer_passes']} | "
                     f"{f['threshold']!r} | {f['peer_threshold']!r} |")
    return "grubbs_threshold_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("equal", "numpy"))
