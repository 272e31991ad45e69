"""Lag views of the curve imputer: PreMLImputer.get_X and get_TS against numpy.

A table of 50,000 rows x 20 columns (random normals), order 24: the lag matrix has
49,977 rows of 480 values (192 MB).

- get_X, ours: `PreMLImputer().get_X(X, order=24)` as a user calls it (validation, a fresh
  output).
- get_X, numpy: `sliding_window_view` over the rows, transposed to (window, row, column),
  reshaped (a view of overlapping windows) and copied into a fresh contiguous array.
- Memory copy: `np.copyto` of a contiguous array of the lag matrix's size into an existing
  one (the cost of the output bytes without page faults).
- get_TS, ours: `get_TS(L)`, the mean of the copies of every cell.
- get_TS, numpy (the headline): the same sums by blocks: the lag matrix seen as (rows, order,
  columns), block a (lag a) added onto the table rows a .. a + rows - 1 with one vectorised
  slice add per lag, divided by the copy counts (known in closed form: min(t, order - 1) -
  max(0, t - rows + 1) + 1 for table row t).
- get_TS, naive numpy (a second, labelled row): `np.add.at` of every lag value into its table
  cell (lag row r, lag column j belong to flat cell r * c + j), divided by the copy counts:
  unbuffered scattered adds, far slower than the block sums.

Outputs are checked equal to numpy's before anything is timed; numpy's copies and adds use one
thread in both modes (they do not thread).
"""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import _harness as H

ROWS, COLS, ORDER = 50_000, 20, 24
RUNS = 5


def numpy_get_X(X, k):
    W = len(X) - k + 1
    # the reshape is a view of overlapping windows: the copy makes the matrix
    return sliding_window_view(X, k, axis=0)[:W].transpose(0, 2, 1).reshape(W, k * X.shape[1]).copy()


def numpy_get_TS(L, n, c):
    """The mean of the copies of every cell, by one slice add per lag."""
    R, W = L.shape
    k = W // c
    blocks = L.reshape(R, k, c)
    sums = np.zeros((n, c))
    for a in range(k):
        sums[a:a + R] += blocks[:, a, :]
    t = np.arange(n)
    counts = np.minimum(t, k - 1) - np.maximum(0, t - R + 1) + 1
    return sums / counts[:, None]


def naive_get_TS(L, n, c):
    R, W = L.shape
    idx = (np.arange(R)[:, None] * c + np.arange(W)[None, :]).ravel()
    sums = np.zeros(n * c)
    counts = np.zeros(n * c)
    np.add.at(sums, idx, L.ravel())
    np.add.at(counts, idx, 1.0)
    return (sums / counts).reshape(n, c)


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.drell.imputers.interpolators import PreMLImputer
    X = np.random.default_rng(0).normal(size=(ROWS, COLS))
    imp = PreMLImputer()
    L = imp.get_X(X, order=ORDER)
    assert np.array_equal(L, numpy_get_X(X, ORDER)), "our lag matrix differs from numpy's"
    T = imp.get_TS(L)
    ref = numpy_get_TS(L, ROWS, COLS)
    assert np.allclose(T, ref, rtol=1e-12, atol=1e-12), "our rebuilt table differs from numpy's"
    naive = naive_get_TS(L, ROWS, COLS)
    assert np.allclose(naive, ref, rtol=1e-12, atol=1e-12), "the two numpy tables differ"
    ts_diff = float(np.max(np.abs(T - ref)))
    dst = np.empty_like(L)
    dst.fill(0.0)
    get_x = H.median_times({"ours": lambda: imp.get_X(X, order=ORDER), "numpy": lambda: numpy_get_X(X, ORDER),
                            "memcpy": lambda: np.copyto(dst, L)}, RUNS)
    get_ts = H.median_times({"ours": lambda: imp.get_TS(L), "numpy": lambda: numpy_get_TS(L, ROWS, COLS)}, RUNS)
    get_ts["naive"] = H.median_time(lambda: naive_get_TS(L, ROWS, COLS), 1, warmup=False)[0]
    print(f"  ({mode}) get_X {H.fmt_time(get_x['ours'])} vs numpy {H.fmt_time(get_x['numpy'])}, copy "
          f"{H.fmt_time(get_x['memcpy'])}; get_TS {H.fmt_time(get_ts['ours'])} vs numpy block sums "
          f"{H.fmt_time(get_ts['numpy'])}, np.add.at {H.fmt_time(get_ts['naive'])}", flush=True)
    return {"get_X": get_x, "get_TS": get_ts, "bytes": L.nbytes, "ts_diff": ts_diff}


def report(figures, args):
    lines = ["# Lag views: PreMLImputer.get_X and get_TS vs numpy", "",
             f"Table {ROWS:,} x {COLS}, order {ORDER}: lag matrix {ROWS - ORDER + 1:,} x {ORDER * COLS} "
             f"({figures['one']['bytes'] / 1e6:.0f} MB). {H.setup_lines(figures)}", "",
             "- get_X: ours as a user calls it (validation, a fresh output) against `sliding_window_view` + "
             "reshape copied into a fresh array (equal work); the memory copy (np.copyto of an array of the lag "
             "matrix's size into an existing one, no page faults) is the reference of the bytes.",
             "- get_TS: ours against the same block sums in numpy (the headline: one slice add per lag onto the "
             "table rows it covers, counts in closed form), and against `np.add.at` of every value into its "
             "cell (naive: unbuffered scattered adds, one run). Largest difference of our table from numpy's: "
             f"{figures['one']['ts_diff']:.1e}.",
             f"- Medians of {RUNS} interleaved runs after a warm-up. numpy's copies and adds run in one thread "
             "in both modes (they do not thread).", "",
             "| operation | mode | ours | numpy, same work | **numpy / ours** | naive numpy (np.add.at) "
             "| naive / ours | memory copy | ours / copy |",
             "|---|---|---|---|---|---|---|---|---|"]
    dropped = H.still_slower(figures)
    for mode in ("one", "all"):
        f = figures[mode]
        gx, gt = f["get_X"], f["get_TS"]
        name = "one core" if mode == "one" else "all cores"

        def ratio(op, peer, g):
            if mode == "all" and f"{op} / {peer}" in dropped:
                return H.DROPPED
            return H.fmt_ratio(g[peer], g["ours"])
        lines.append(f"| get_X | {name} | {H.fmt_time(gx['ours'])} | {H.fmt_time(gx['numpy'])} | "
                     f"**{ratio('get_X', 'numpy', gx)}** | - | - | {H.fmt_time(gx['memcpy'])} | "
                     f"{H.fmt_ratio(gx['ours'], gx['memcpy'])} |")
        lines.append(f"| get_TS | {name} | {H.fmt_time(gt['ours'])} | {H.fmt_time(gt['numpy'])} | "
                     f"**{ratio('get_TS', 'numpy', gt)}** | {H.fmt_time(gt['naive'])} | "
                     f"{ratio('get_TS', 'naive', gt)} | - | - |")
    return "lag_views_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy", "naive"))
