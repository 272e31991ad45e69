"""Windowing: Flatten.fit_transform and TimeTensorTransformer.transform against numpy.

Tables of R rows x 8 columns (every column a feature and a target), look-back 24, horizon
1: W = R - 24 windows, each 24 x 8 values (time-major) plus the 8 target values.

- Ours: the transformer as a user calls it (it allocates its outputs).
- numpy, one core (the headline): `sliding_window_view` + `np.copyto` into fresh arrays
  (`np.empty` + copyto: the allocation and page faults a transform pays, as ours does); also,
  as a reference, into arrays that already exist (the cost of the bytes without page faults).
- numpy, all cores: the same copyto split into chunks of windows over a ThreadPoolExecutor
  (numpy releases the GIL inside the copy), at least 2,048 windows a chunk, into fresh arrays
  (the headline) and into existing ones (the reference).
- Memory copy: `np.copyto` of a contiguous array of the output's size into an existing one:
  the physical limit for producing the output bytes (one core, and chunked over all cores).

Outputs are checked equal to numpy's before anything is timed.
"""
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import _harness as H

COLS, LOOKBACK, HORIZON = 8, 24, 1
SIZES = (1_000, 10_000, 100_000, 1_000_000)
SMALL = (10, 1, 3)  # rows, columns, look-back of the per-call case
MID = (1_000, 3, LOOKBACK)  # rows, columns, look-back of the per-call case timed on both sides' cores


def runs_for(rows):
    return 7 if rows >= 100_000 else 21


def views(X, lookback, horizon):
    W = len(X) - lookback - horizon + 1
    win = sliding_window_view(X, lookback, axis=0)[:W].transpose(0, 2, 1)      # (W, L, C)
    tgt = sliding_window_view(X[lookback:], horizon, axis=0)[:W].transpose(0, 2, 1)  # (W, H, C)
    return win, tgt


def numpy_into(win, tgt, out_w, out_t):
    np.copyto(out_w, win)
    np.copyto(out_t, tgt)
    return out_w, out_t


def numpy_fresh(X, lookback, horizon):
    win, tgt = views(X, lookback, horizon)
    return numpy_into(win, tgt, np.empty(win.shape), np.empty(tgt.shape))


def chunks(n, parts):
    step = max(1, -(-n // parts))
    return [(a, min(n, a + step)) for a in range(0, n, step)]


def threaded_copy(pool, pairs, n, parts):
    """np.copyto(dst[a:b], src[a:b]) for every (dst, src) pair, chunks of rows over the pool (no pool
    for a single chunk)."""
    if parts <= 1:
        for dst, src in pairs:
            np.copyto(dst, src)
        return
    jobs = [pool.submit(np.copyto, dst[a:b], src[a:b]) for a, b in chunks(n, parts) for dst, src in pairs]
    for j in jobs:
        j.result()


def threaded_fresh(pool, win, tgt, n, parts):
    """Fresh output arrays filled by the chunked copy (the first touch of their pages in the threads)."""
    fresh_w, fresh_t = np.empty(win.shape), np.empty(tgt.shape)
    threaded_copy(pool, ((fresh_w, win), (fresh_t, tgt)), n, parts)
    return fresh_w, fresh_t


def transformers(cols, lookback, horizon):
    from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten, TimeTensorTransformer
    columns = list(range(cols))
    params = dict(feature_columns=columns, target_columns=columns, lookback_win=lookback, pred_win=horizon)
    tensor = TimeTensorTransformer(**params)
    return Flatten(**params), tensor


def check_equal(ours, ref):
    for a, b in zip(ours, ref):
        assert np.array_equal(a, b.reshape(a.shape)), "our windows differ from numpy's"


def per_call(mode):
    """The per-call cases (the same seeded tables each time)."""
    rng = np.random.default_rng(1)
    r, c, lb = MID
    Xm = rng.normal(size=(r, c))
    flatten, _ = transformers(c, lb, 1)
    check_equal(flatten.fit_transform(Xm), numpy_fresh(Xm, lb, 1))
    out = {"mid": {
        "fit_transform": H.median_per_call(lambda: flatten.fit_transform(Xm), 500),
        "fit": H.median_per_call(lambda: flatten.fit(Xm), 500),
        "transform": H.median_per_call(lambda: flatten.transform(Xm), 500),
        "numpy": H.median_per_call(lambda: numpy_fresh(Xm, lb, 1), 500),
    }}
    if mode == "one":
        r, c, lb = SMALL
        Xs = rng.normal(size=(r, c))
        flatten, tensor = transformers(c, lb, 1)
        tensor.fit(Xs)
        check_equal(flatten.fit_transform(Xs), numpy_fresh(Xs, lb, 1))
        out["small"] = {
            "flatten": H.median_per_call(lambda: flatten.fit_transform(Xs), 2000),
            "tensor": H.median_per_call(lambda: tensor.transform(Xs), 2000),
            "numpy": H.median_per_call(lambda: numpy_fresh(Xs, lb, 1), 2000),
        }
    return out


def measure(mode, args):
    sizes = [int(a) for a in args] or list(SIZES)
    cores = H.all_cores()
    # the per-call cases first, in the child as it starts (no large array made yet in this process, as
    # in a fresh one), and again after the large tables (the same process, its heap grown by them)
    first = per_call(mode)
    rng = np.random.default_rng(0)
    rows_out = []
    pool = ThreadPoolExecutor(max_workers=cores) if mode == "all" else None
    for rows in sizes:
        X = rng.normal(size=(rows, COLS))
        flatten, tensor = transformers(COLS, LOOKBACK, HORIZON)
        tensor.fit(X)
        win, tgt = views(X, LOOKBACK, HORIZON)
        out_w, out_t = np.empty(win.shape), np.empty(tgt.shape)
        numpy_into(win, tgt, out_w, out_t)
        check_equal(flatten.fit_transform(X), (out_w, out_t))
        check_equal(tensor.transform(X), (out_w, out_t))
        nbytes = out_w.nbytes + out_t.nbytes
        runs = runs_for(rows)
        row = {"rows": rows, "bytes": nbytes}
        src_w, src_t = out_w, out_t  # the copy reads numpy's result (contiguous, the output's size)
        dst_w, dst_t = np.empty_like(out_w), np.empty_like(out_t)
        dst_w.fill(0.0), dst_t.fill(0.0)
        W = len(out_w)
        sides = {"flatten": lambda: flatten.fit_transform(X), "tensor": lambda: tensor.transform(X)}
        if mode == "one":
            sides["numpy"] = lambda: numpy_into(win, tgt, out_w, out_t)
            sides["numpy_fresh"] = lambda: numpy_fresh(X, LOOKBACK, HORIZON)
            sides["memcpy"] = lambda: numpy_into(src_w, src_t, dst_w, dst_t)
        else:
            parts = max(1, min(4 * cores, W // 2048))  # no more chunks than the size rewards
            sides["numpy"] = lambda: threaded_copy(pool, ((out_w, win), (out_t, tgt)), W, parts)
            sides["numpy_fresh"] = lambda: threaded_fresh(pool, win, tgt, W, parts)
            sides["memcpy"] = lambda: threaded_copy(pool, ((dst_w, src_w), (dst_t, src_t)), W, parts)
        row.update(H.median_times(sides, runs))
        if mode == "all":
            assert np.array_equal(dst_w, out_w)
            check_equal(threaded_fresh(pool, win, tgt, W, parts), (out_w, out_t))
        # the next size's arrays are made after these are gone (1.6 GB each at 1M rows)
        sides.clear()
        out_w = out_t = src_w = src_t = dst_w = dst_t = None
        rows_out.append(row)
        print(f"  {rows:,} rows ({mode}): Flatten {H.fmt_time(row['flatten'])}, tensor {H.fmt_time(row['tensor'])}, "
              f"numpy {H.fmt_time(row['numpy'])}, copy {H.fmt_time(row['memcpy'])}", flush=True)
    after = per_call(mode)
    out = {"rows": rows_out, "cores": cores, "mid": first["mid"], "mid_after": after["mid"]}
    if mode == "one":
        out["small"], out["small_after"] = first["small"], after["small"]
    if pool:
        pool.shutdown()
    return out


def gbs(nbytes, seconds):
    return f"{nbytes / seconds / 1e9:.1f}"


def report(figures, args):
    one, all_ = figures["one"], figures["all"]
    cores = all_["cores"]
    lines = [
        "# Windowing: Flatten and TimeTensorTransformer against numpy",
        "",
        f"Tables of R rows x {COLS} columns (float64, every column a feature and a target), look-back {LOOKBACK}, "
        f"horizon {HORIZON}: R - {LOOKBACK} windows of {LOOKBACK} x {COLS} values (time-major) plus {COLS} target "
        "values each; our outputs are checked equal to numpy's before timing. Ours: the transformer as a user "
        "calls it (fresh output arrays). numpy one core: `sliding_window_view(...).transpose(0, 2, 1)` copied by "
        "`np.copyto` into fresh `np.empty` arrays (the same work as ours: the headline), and, as a reference, "
        "into arrays that exist already (no page faults; a transform returning new arrays cannot do this). numpy "
        f"all cores: the same copyto in chunks of windows (at most {4 * cores}, at least 2,048 windows each) over "
        f"a ThreadPoolExecutor of {cores} threads (below 4,096 windows: one plain copyto, no pool), into fresh "
        "arrays (headline) and into existing ones (reference). Memory copy: "
        "`np.copyto` of a contiguous array of the output's size into an existing one, the physical limit (GB/s of "
        "output bytes). Medians of 7 (100k and 1M rows) or 21 runs after a warm-up round, the sides timed in "
        "interleaved rounds in one process (at 1M rows the fresh-array sides pay the page faults of 1.6 GB, which "
        "vary with the machine's memory state). One core: the process pinned to one CPU, the package's thread cap "
        f"at 1; all cores: {cores} CPUs.",
        "",
        H.setup_lines(figures),
        "",
    ]
    for key, title in (("flatten", "Flatten.fit_transform"), ("tensor", "TimeTensorTransformer.transform")):
        lines += [
            f"## {title}",
            "",
            "| Rows | Output | Ours 1 core | numpy 1 core, fresh arrays | **numpy / ours, 1 core** "
            "| Ours all cores | numpy threads, fresh arrays | **numpy / ours, all cores** "
            "| Reference: numpy into existing arrays, 1 core / all | Ours GB/s 1 core / all "
            "| Memory copy GB/s 1 core / all |",
            "|---|---|---|---|---|---|---|---|---|---|---|",
        ]
        for r1, ra in zip(one["rows"], all_["rows"]):
            b = r1["bytes"]
            lines.append(
                f"| {r1['rows']:,} | {b / 1e6:,.1f} MB | {H.fmt_time(r1[key])} | {H.fmt_time(r1['numpy_fresh'])} "
                f"| **{H.fmt_ratio(r1['numpy_fresh'], r1[key])}** | {H.fmt_time(ra[key])} "
                f"| {H.fmt_time(ra['numpy_fresh'])} | **{H.fmt_ratio(ra['numpy_fresh'], ra[key])}** "
                f"| {H.fmt_time(r1['numpy'])} / {H.fmt_time(ra['numpy'])} "
                f"| {gbs(b, r1[key])} / {gbs(b, ra[key])} | {gbs(b, r1['memcpy'])} / {gbs(b, ra['memcpy'])} |")
        lines.append("")
    r, c, lb = MID
    W = r - lb
    lines += [
        f"## Per-call cost: {r:,} x {c} table, look-back {lb}, horizon 1 ({W:,} windows, "
        f"{(W * lb * c + W * c) * 8 / 1e3:,.0f} kB of output)",
        "",
        "Mean of 500 calls, median of 7 batches, in both children (the output is below the size at which the "
        "copies take a second thread, so both columns copy on one thread). Timed twice in each child: first, as "
        "the child starts, before any large table is made in the process (as in a fresh process: the headline), "
        "and again after the large-table rows above (the same process, its heap grown by their arrays). numpy: "
        "`sliding_window_view` and the copies into fresh arrays, as above. `fit_transform` checks the table once: "
        "a plain float64 table (C-ordered, finite) passes scikit-learn's `check_array` unchanged, so neither the "
        "fit nor the transform it runs calls it, and the transform does not repeat the window-size and column "
        "checks fit has just made on the same table.",
        "",
        "| Call | Process state | Ours 1 core | numpy 1 core | **numpy / ours, 1 core** | Ours all cores "
        "| numpy all cores | **numpy / ours, all cores** |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for key, label in (("fit_transform", "Flatten.fit_transform"), ("transform", "Flatten.transform alone (fitted)"),
                       ("fit", "Flatten.fit alone (no windows)")):
        ratio = (lambda f: f"**{H.fmt_ratio(f['numpy'], f[key])}**") if key != "fit" else (lambda f: "-")
        for state, suffix in (("fresh", ""), ("after the large tables", "_after")):
            m1, ma = one["mid" + suffix], all_["mid" + suffix]
            lines.append(
                f"| {label} | {state} | {m1[key] * 1e6:.1f} us | {m1['numpy'] * 1e6:.1f} us | {ratio(m1)} "
                f"| {ma[key] * 1e6:.1f} us | {ma['numpy'] * 1e6:.1f} us | {ratio(ma)} |")
    lines.append("")
    r, c, lb = SMALL
    lines += [
        f"## Per-call cost: {r} x {c} table, look-back {lb}, horizon 1 ({r - lb} windows)",
        "",
        "Mean of 2,000 calls, median of 7 batches, one core; fresh and after the large tables as above. numpy: "
        "the views and copies into fresh arrays (what a call returning new arrays does).",
        "",
        "| Call | Process state | Ours | numpy | numpy / ours |",
        "|---|---|---|---|---|",
    ]
    for key, label in (("flatten", "Flatten.fit_transform"), ("tensor", "TimeTensorTransformer.transform")):
        for state, suffix in (("fresh", ""), ("after the large tables", "_after")):
            s = one["small" + suffix]
            lines.append(f"| {label} | {state} | {s[key] * 1e6:.1f} us | {s['numpy'] * 1e6:.1f} us "
                         f"| {H.fmt_ratio(s['numpy'], s[key])} |")
    return "window_transforms_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy_fresh", "numpy"))
