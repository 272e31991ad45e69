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
- get_TS, numpy: the same mean with index arrays: `np.add.at` of every lag value into its
  table cell (lag row r, lag column j belong to flat cell r * c + j), divided by the copy counts.

Outputs are checked equal to numpy's before anything is timed; numpy runs on one thread in
both modes.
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
    dst = np.empty_like(L)
    dst.fill(0.0)
    get_x = H.median_times({"ours": lambda: imp.get_X(X, order=ORDER), "numpy": lambda: numpy_get_X(X, ORDER),
                            "memcpy": lambda: np.copyto(dst, L)}, RUNS)
    get_ts = H.median_times({"ours": lambda: imp.get_TS(L), "numpy": lambda: numpy_get_TS(L, ROWS, COLS)}, 3)
    print(f"  ({mode}) get_X {H.fmt_time(get_x['ours'])} vs numpy {H.fmt_time(get_x['numpy'])}, copy "
          f"{H.fmt_time(get_x['memcpy'])}; get_TS {H.fmt_time(get_ts['ours'])} vs numpy "
          f"{H.fmt_time(get_ts['numpy'])}", flush=True)
    return {"get_X": get_x, "get_TS": get_ts, "bytes": L.nbytes}


def report(figures, args):
    lines = ["# Lag views: PreMLImputer.get_X and get_TS vs numpy", "",
             f"Table {ROWS:,} x {COLS}, order {ORDER}: lag matrix {ROWS - ORDER + 1:,} x {ORDER * COLS} "
             f"({figures['one']['bytes'] / 1e6:.0f} MB). {H.setup_lines(figures)}", "",
             "| operation | mode | ours | numpy | numpy / ours | memory copy | ours / copy |",
             "|---|---|---|---|---|---|---|"]
    for mode in ("one", "all"):
        f = figures[mode]
        gx, gt = f["get_X"], f["get_TS"]
        name = "one core" if mode == "one" else "all cores"
        lines.append(f"| get_X | {name} | {H.fmt_time(gx['ours'])} | {H.fmt_time(gx['numpy'])} | "
                     f"{H.fmt_ratio(gx['numpy'], gx['ours'])} | {H.fmt_time(gx['memcpy'])} | "
                     f"{H.fmt_ratio(gx['ours'], gx['memcpy'])} |")
        lines.append(f"| get_TS | {name} | {H.fmt_time(gt['ours'])} | {H.fmt_time(gt['numpy'])} | "
                     f"{H.fmt_ratio(gt['numpy'], gt['ours'])} | - | - |")
    lines += ["", "numpy: sliding_window_view + reshape copy (get_X); index arrays with np.add.at (get_TS). "
              "Memory copy: np.copyto of the lag matrix into an existing array, one thread."]
    return "lag_views_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
