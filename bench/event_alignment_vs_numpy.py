"""Event alignment onto an equidistant grid: timeStampedToTimeEquidistant.transform against numpy.

10^6 events of 3 codes (one-hot rows) at sorted random times over 2 * 10^6 s, resolution 1 s,
the nearest bucket rule, the default reconciliation, drop_n_consecutive_paddings 64.

- ours: `transform(events, times, 64)` as the callers make it (one C++ pass over events and grid).
- numpy: the same algorithm in whole-array operations: grid times first + k * resolution, bucket
  positions by half-even rounding (clamped at the grid ends), `lexsort` by (bucket, distance,
  position) and the first of every bucket as its winner, the padding run lengths from the last
  event position before each grid point, the run rule, the trailing trim and the gathering of the
  events with the padding row appended.

Outputs are checked equal before anything is timed; both sides run on one thread.
"""
import numpy as np

import _harness as H

N_EVENTS, SPAN, RES, DROP = 1_000_000, 2_000_000, 1, 64
RUNS = 5


def data():
    rng = np.random.default_rng(0)
    ts = np.sort(rng.uniform(0, SPAN, N_EVENTS))
    codes = rng.integers(0, 3, N_EVENTS)
    return np.eye(3)[codes], ts


def numpy_align(events, ts, res, drop, pad):
    n = len(ts)
    t0 = ts[0]
    points = int(np.ceil((ts[-1] - t0) / res)) + 1
    grid = t0 + np.arange(points) * res
    delta = grid[1] - grid[0]
    pos = np.rint((ts - t0) / delta).astype(np.int64)
    pos[ts < t0] = 0
    pos[ts >= grid[-1]] = points - 1
    dist = np.abs(grid[pos] - ts)
    order = np.lexsort((np.arange(n), dist, pos))
    ps = pos[order]
    first = np.r_[True, ps[1:] != ps[:-1]]
    winner = np.full(points, -1, dtype=np.int64)
    winner[ps[first]] = order[first]
    has = winner >= 0
    last_event = np.maximum.accumulate(np.where(has, np.arange(points), -1))
    run = np.where(has, 0, np.arange(points) - last_event)
    keep = np.flatnonzero(has | (run < drop))
    w = winner[keep]
    m = len(w)
    while m and w[m - 1] < 0:
        m -= 1
    w, keep = w[:m], keep[:m]
    ext = np.vstack([events, pad[None]])
    return ext[np.where(w < 0, n, w)], grid[keep], w


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters import (
        timeStampedToTimeEquidistant as TS)
    events, ts = data()
    pad = np.zeros(3)
    a = TS(RES, pad, bucket_assignment_func=TS._min_distance_bucket_assignment_function, verbose=False)
    ours = a.transform(events, ts, DROP)
    ref = numpy_align(events, ts, RES, DROP, pad)
    for x, y in zip(ours, ref):
        assert x.dtype == y.dtype and np.array_equal(x, y), "our alignment differs from numpy's"
    t = H.median_times({"ours": lambda: a.transform(events, ts, DROP),
                        "numpy": lambda: numpy_align(events, ts, RES, DROP, pad)}, RUNS)
    print(f"  ({mode}) ours {H.fmt_time(t['ours'])} vs numpy {H.fmt_time(t['numpy'])}; "
          f"{len(ours[2]):,} output entries", flush=True)
    return {"t": t, "out": len(ours[2])}


def report(figures, args):
    lines = ["# Event alignment onto an equidistant grid vs numpy", "",
             f"{N_EVENTS:,} events of 3 codes over {SPAN:,} s, resolution {RES} s, nearest rule, default "
             f"reconciliation, drop_n_consecutive_paddings {DROP}: {figures['one']['out']:,} output entries. "
             f"{H.setup_lines(figures)}", "",
             "| mode | ours | numpy | numpy / ours |", "|---|---|---|---|"]
    for mode in ("one", "all"):
        t = figures[mode]["t"]
        lines.append(f"| {'one core' if mode == 'one' else 'all cores'} | {H.fmt_time(t['ours'])} | "
                     f"{H.fmt_time(t['numpy'])} | {H.fmt_ratio(t['numpy'], t['ours'])} |")
    lines += ["", "numpy: the same algorithm in whole-array operations (half-even rounding, lexsort, first per "
              "bucket, run-length rule, trim), same output. The alignment is one sequential pass, so both "
              "modes run on one thread."]
    return "event_alignment_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy",))
