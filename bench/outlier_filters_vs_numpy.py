"""Sliding-window outlier filters against the same window rules written with numpy.

Table: 1,000,000 rows x 4 columns of a noisy periodic signal with 0.1 % spikes and 0.5 % NaN; the
filters' defaults (w = 10: windows of 20 rows at a stride of 10), the histogram filter with 10 bins and
threshold 0.1.

Peers:
- per window: each rule's steps written with numpy calls as they read, called on every window of every
  column (timed on the first 20,000 rows and scaled to the million; its mask is compared on those rows);
- vectorised (median, IQR, Gaussian rules): the same rule over a strided (windows x 2w) view of each
  column with the reductions along axis 1 (NaN-aware sorts for the medians and quartiles, nanmean and
  nanstd for the Gaussian rule), the cut last window by the per-window form; its mask is compared on the
  whole table.
"""
import math
import sys

import numpy as np

import _harness as H

ROWS, COLS, W = 1_000_000, 4, 10
SUBSET = 20_000
P = "zentra_ts_libs.deps.drell.preprocessing.timeseries."


def table(rows=ROWS, cols=COLS, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)[:, None]
    X = 10 + 3 * np.sin(2 * np.pi * t / 48 + np.arange(cols)) + rng.normal(0, 1, (rows, cols))
    spikes = rng.random((rows, cols)) < 0.001
    X[spikes] += rng.choice([-1, 1], spikes.sum()) * rng.uniform(8, 20, spikes.sum())
    X[rng.random((rows, cols)) < 0.005] = np.nan
    return X


# ---- the rules' per-window numpy steps ------------------------------------------------------------

def kept(Xwin):
    idx, vals = [], []
    for i, v in enumerate(Xwin):
        if not np.isnan(v):
            idx.append(i)
            vals.append(v)
    return np.array(idx, dtype=int), vals


def median_rule(Xwin, thr=3):
    idx, t = kept(Xwin)
    if not t:
        return None
    d = np.abs(t - np.median(t))
    md = np.median(d)
    if not abs(md) > 0:
        return None
    return idx[np.where(d / float(md) > thr)[0]]


def iqr_rule(Xwin, thr=1.5):
    idx, t = kept(Xwin)
    if not t:
        return None
    q75, q25 = np.percentile(t, [75, 25])
    iqr = q75 - q25
    lo, hi = q25 - iqr * thr, q75 + iqr * thr
    return idx[[j for j, v in enumerate(t) if not (v >= lo and v <= hi)]]


def tail(x, m, s):
    if x < m:
        return tail(2 * m - x, m, s)
    return 0.5 * math.erfc((x - m) / s / math.sqrt(2))


def gaussian_rule(Xwin, thr=0.01):
    m, s = np.nanmean(Xwin), np.nanstd(Xwin)
    k = [v for v in Xwin if not np.isnan(v)]
    if s == 0 or not k or all(v == k[0] for v in k):
        return []
    return [i for i, v in enumerate(Xwin) if not np.isnan(v) and tail(v, m, s) <= thr]


def histogram_rule(Xwin, thr=0.1, bins=10):
    idx, t = kept(Xwin)
    if not t:
        return None
    hist, edges = np.histogram(t, bins=bins)
    left, right = np.delete(edges, len(edges) - 1, 0), np.delete(edges, 0, 0)
    centres = left + (right - left) / 2.0
    width = right[0] - left[0]
    share = hist / (1.0 * sum(hist))
    t = np.array(t)
    flag = np.zeros(len(t), dtype=bool)
    for j, c in enumerate(centres):
        if share[j] > thr:
            lo, hi = c - 0.5 * width, c + 0.5 * width
            if j == 0:
                lo = min(lo, edges[0])
            if j == len(centres) - 1:
                hi = max(hi, edges[-1])
            flag = np.logical_or(flag, np.logical_and(t >= lo, t <= hi))
    out = np.where(~flag)[0]
    return idx[out] if len(out) else None


def fft_rule(Xwin, mfc=1):
    idx, t = kept(Xwin)
    if not t or all(v == t[0] for v in t):
        return None
    n = len(t)
    coef = np.fft.fft(t)
    mags = sorted(np.abs(coef.real))
    limit = mags[n - mfc] if mfc < n else mags[0]
    coef[np.abs(coef.real) >= limit] = 0
    rebuilt = np.fft.ifft(coef).real
    return idx[np.where(np.abs(t) > np.max(np.abs(rebuilt)))[0]]


def fft_ties(Xwin, mfc=1):
    """numpy removes one coefficient of a conjugate pair and keeps the other (unequal real parts)."""
    _, t = kept(Xwin)
    n = len(t)
    if n < 2:
        return False
    re = np.abs(np.fft.fft(t).real)
    mags = sorted(re)
    limit = mags[n - mfc] if mfc < n else mags[0]
    return any((re[k] >= limit) != (re[n - k] >= limit) for k in range(1, n))


def per_window(X, rule, truth=False):
    mask = np.zeros(X.shape)
    for c in range(X.shape[1]):
        col = X[:, c]
        for k in range(W, len(col), W):
            r = rule(col[k - W:k + W])
            if r is None or (truth and not r):
                continue
            for item in r:
                mask[k + item - W, c] = 1.0
    return mask


# ---- vectorised forms ---------------------------------------------------------------------------------

def full_windows(col):
    n = len(col)
    full = (n - 2 * W) // W + 1 if n >= 2 * W else 0
    view = np.lib.stride_tricks.sliding_window_view(col, 2 * W)[::W][:full]
    return view, full


def scatter(mask, c, flags, full):
    rows = (np.arange(full) * W)[:, None] + np.arange(2 * W)[None, :]
    mask[rows[flags], c] = 1.0


def tail_windows(mask, c, col, full, rule, truth=False):
    n = len(col)
    for j in range(full, (n - 1 - W) // W + 1):
        k = (j + 1) * W
        r = rule(col[k - W:k + W])
        if r is None or (truth and not r):
            continue
        for item in r:
            mask[k + item - W, c] = 1.0


def sorted_stats(view):
    """Sorted rows (NaN last), the non-NaN counts."""
    s = np.sort(view, axis=1)
    return s, (~np.isnan(view)).sum(axis=1)


def row_median(s, cnt):
    lo = np.take_along_axis(s, np.maximum((cnt - 1) // 2, 0)[:, None], axis=1)[:, 0]
    hi = np.take_along_axis(s, (cnt // 2).clip(max=s.shape[1] - 1)[:, None], axis=1)[:, 0]
    return np.where(cnt % 2 == 1, hi, (lo + hi) / 2)


def row_percentile(s, cnt, q):
    vi = (cnt - 1) * q
    below = np.floor(vi)
    top = vi >= cnt - 1
    i = np.where(top, cnt - 1, below).astype(int).clip(min=0)
    j = np.where(top, cnt - 1, below + 1).astype(int).clip(min=0, max=s.shape[1] - 1)
    g = np.where(top, vi + 1, vi - below)
    a = np.take_along_axis(s, i[:, None], axis=1)[:, 0]
    b = np.take_along_axis(s, j[:, None], axis=1)[:, 0]
    d = b - a
    return np.where(g >= 0.5, b - d * (1 - g), a + d * g)


def median_flags(view, thr=3):
    s, cnt = sorted_stats(view)
    with np.errstate(invalid="ignore", divide="ignore"):
        med = row_median(s, cnt)
        diff = np.abs(view - med[:, None])
        ds, _ = sorted_stats(diff)
        mad = row_median(ds, cnt)
        return (diff / mad[:, None] > thr) & (np.abs(mad) > 0)[:, None] & (cnt > 0)[:, None]


def iqr_flags(view, thr=1.5):
    s, cnt = sorted_stats(view)
    q75, q25 = row_percentile(s, cnt, 0.75), row_percentile(s, cnt, 0.25)
    iqr = q75 - q25
    lo, hi = (q25 - iqr * thr)[:, None], (q75 + iqr * thr)[:, None]
    return ~((view >= lo) & (view <= hi)) & ~np.isnan(view)


def gaussian_flags(view, thr=0.01):
    from scipy.special import erfc
    with np.errstate(invalid="ignore", divide="ignore"):
        m = np.nanmean(view, axis=1)[:, None]
        s = np.nanstd(view, axis=1)[:, None]
        const = (np.nanmax(view, axis=1) == np.nanmin(view, axis=1))[:, None] | (s == 0)
        x = np.where(view < m, 2 * m - view, view)
        p = 0.5 * erfc((x - m) / s / math.sqrt(2))
        return (p <= thr) & ~np.isnan(view) & ~const


def vectorised(flags_of, rule, truth=False):
    """The rule over the (windows x 2w) view of every column; with a pool, the windows of each column
    in chunks over its threads (numpy's sorts and reductions release the GIL)."""
    def run(X, pool=None, parts=1):
        mask = np.zeros(X.shape)
        for c in range(X.shape[1]):
            col = X[:, c]
            view, full = full_windows(col)
            if pool is None or parts <= 1:
                flags = flags_of(view)
            else:
                step = -(-full // parts)
                jobs = [pool.submit(flags_of, view[a:a + step]) for a in range(0, full, step)]
                flags = np.concatenate([j.result() for j in jobs])
            scatter(mask, c, flags, full)
            tail_windows(mask, c, col, full, rule, truth)
        return mask
    return run


vec_median = vectorised(median_flags, median_rule)
vec_iqr = vectorised(iqr_flags, iqr_rule)
vec_gaussian = vectorised(gaussian_flags, gaussian_rule, truth=True)


ROWS_OF = (
    ("MedianFilter", "median_outlier_filter", {}, median_rule, vec_median, False),
    ("IQRFilter", "quartile_outlier_filter", {}, iqr_rule, vec_iqr, False),
    ("GaussianWindowFilter", "gaussian_window_outlier_filter", {}, gaussian_rule, vec_gaussian, True),
    ("LocalHistogramFilter(no_histogram_bins=10, threshold=0.1)", "histogram_outlier_filter",
     {"no_histogram_bins": 10, "threshold": 0.1}, histogram_rule, None, False),
    ("FFTFilter", "spectral_outlier_filter", {}, fft_rule, None, False),
)


def measure(mode, args):
    import importlib
    import warnings
    from concurrent.futures import ThreadPoolExecutor
    warnings.simplefilter("ignore")
    X = table()
    sub = X[:SUBSET]
    out = []
    cores = H.all_cores()
    pool = ThreadPoolExecutor(max_workers=cores) if mode == "all" and cores > 1 else None
    parts = 4 * cores if pool else 1
    for label, module, params, rule, vec, truth in ROWS_OF:
        cls = getattr(importlib.import_module(P + module), label.split("(")[0])
        est = cls(**params)
        t_ours, mask = H.median_time(lambda: est.transform(X), 5)
        row = {"name": label, "ours": t_ours, "flagged": int(mask.sum())}
        if mode == "one":
            t_pw, ref = H.median_time(lambda: per_window(sub, rule, truth), 1, warmup=False)
            row["per_window"] = t_pw * ROWS / SUBSET
            got = mask[:SUBSET].copy()
            # rows past the subset's last window are judged with more rows by the full table
            cut = (SUBSET // W - 1) * W
            if label == "FFTFilter":
                tie = np.zeros(sub.shape, dtype=bool)
                n_ties = 0
                for c in range(sub.shape[1]):
                    for k in range(W, SUBSET, W):
                        if fft_ties(sub[k - W:k + W, c]):
                            tie[k - W:k + W, c] = True
                            n_ties += 1
                differ = (got[:cut] != ref[:cut]) & ~tie[:cut]
                row["fft_tie_windows"] = n_ties
                row["fft_tie_cells_differing"] = int(((got[:cut] != ref[:cut]) & tie[:cut]).sum())
                row["same_per_window"] = bool(not differ.any())
            else:
                row["same_per_window"] = bool((got[:cut] == ref[:cut]).all())
        if vec is not None:
            # numpy's vectorised rule in this child: one thread pinned to one CPU, or chunks of windows
            # over a pool of as many threads as CPUs
            sides = {"ours": lambda: est.transform(X), "vec": lambda: vec(X, pool, parts)}
            if pool:
                sides["vec_one_thread"] = lambda: vec(X)
            times = H.median_times(sides, 3)
            vmask = vec(X, pool, parts)
            row["ours_paired"], row["vectorised"] = times["ours"], times["vec"]
            if pool:
                # the all-core peer is the faster of its threaded and one-thread forms
                row["vectorised_threaded"], row["vectorised_one_thread"] = times["vec"], times["vec_one_thread"]
                row["vectorised"] = min(times["vec"], times["vec_one_thread"])
            row["same_vectorised"] = bool((vmask == mask).all())
            row["vectorised_differing"] = int((vmask != mask).sum())
        out.append(row)
        print(f"  {label}: ours {H.fmt_time(t_ours)} {row}", flush=True)
    if pool:
        pool.shutdown()
    return {"rows": out, "cores": cores}


def report(figures, args):
    one = {r["name"]: r for r in figures["one"]["rows"]}
    allc = {r["name"]: r for r in figures["all"]["rows"]}
    cores = figures["all"]["cores"]
    lines = [
        "# Sliding-window outlier filters against their rules written with numpy",
        "",
        f"Table: {ROWS:,} rows x {COLS} columns, a noisy periodic signal with 0.1 % spikes and 0.5 % NaN; "
        f"w = {W} (windows of {2 * W} rows at a stride of {W}). Ours: `transform` of the filter (C++ on the "
        "float64 columns, windows over the shared pool).",
        "",
        "- **Vectorised numpy (the headline, median, IQR and Gaussian rules)**: the rule over a strided "
        "(windows x 2w) view with the reductions along axis 1 (NaN-aware sorts; nanmean / nanstd and scipy's "
        "erfc for the Gaussian rule). One core against our one core: one thread, the process pinned to one CPU. "
        f"All cores against our all cores: each column's windows in {4 * cores} chunks over a ThreadPoolExecutor "
        f"of {cores} threads (numpy releases the GIL in the sorts and reductions), or the same rule in one "
        "thread, whichever is faster in that child (both figures in the column: threaded / one thread). Ours "
        "and the vectorised rule are timed in 3 interleaved rounds after a warm-up, in the same child.",
        f"- **Per window (second, naive: no vectorised form written for the histogram and FFT rules)**: each "
        f"rule's numpy steps called on every window, one thread, timed once on the first {SUBSET:,} rows of the "
        "one-core child and scaled to the million rows; its ratios are against our one-core and all-core times.",
        "",
        H.setup_lines(figures),
        "",
        "| Filter | Ours, one core | Vectorised numpy, one core | **One / one** | Ours, all cores "
        "| Vectorised numpy, all cores (threaded / one thread) | **All / all** | Per window (numpy, one core) | vs per window, ours one / all "
        "| Equal masks |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    dropped = H.still_slower(figures)
    for name, r in one.items():
        a = allc[name]
        pw, vec = r.get("per_window"), r.get("vectorised")
        same = "per window: " + ("yes" if r.get("same_per_window") else "NO")
        if "fft_tie_windows" in r:
            same += (f" (away from mirror ties; {r['fft_tie_windows']} of {COLS * (SUBSET // W - 1)} windows "
                     f"have numpy remove one coefficient of a conjugate pair, {r['fft_tie_cells_differing']} cells differ there)")
        if vec is not None:
            same += "; vectorised: " + ("yes" if r["same_vectorised"] and a["same_vectorised"] else
                                        f"{r['vectorised_differing']} / {a['vectorised_differing']} cells differ")
            o1, oa = r["ours_paired"], a["ours_paired"]
            all_ratio = (H.DROPPED if f"rows / name = {name} / vectorised" in dropped
                         else H.fmt_ratio(a['vectorised'], oa))
            vec_cells = (f"{H.fmt_time(o1)} | {H.fmt_time(vec)} | **{H.fmt_ratio(vec, o1)}** | {H.fmt_time(oa)} | "
                         f"{H.fmt_time(a['vectorised_threaded'])} / {H.fmt_time(a['vectorised_one_thread'])} | "
                         f"**{all_ratio}**")
        else:
            vec_cells = f"{H.fmt_time(r['ours'])} | - | - | {H.fmt_time(a['ours'])} | - | -"
        lines.append(
            f"| {name} | {vec_cells} | {H.fmt_time(pw)} | {H.fmt_ratio(pw, r['ours'])} / {H.fmt_ratio(pw, a['ours'])} "
            f"| {same} |")
    return "outlier_filters_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("vectorised",))
