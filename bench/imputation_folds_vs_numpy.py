"""Imputation fold splitters and Haar band features against numpy, PyWavelets and SciPy.

Splitters: the package's `ImputationKFold`, `TsIIDConsecutiveKFold` and
`TsVariableConsecutiveKFold` against two numpy forms of the same folds: the steps as they
read (numpy `where`, the list of zipped (row, column) cells, `random.sample` of that list,
one write per hidden cell) and the fast numpy form (flat indices of the eligible cells,
`random.sample(range(m), k)`, one fancy write).  `random.sample` of m positions draws the
same positions as sampling an m-long list, so all three give identical folds (checked).
The share of a package fold spent in `random.sample`, which every side keeps, is shown.

Haar: `get_Haar_Wavelet` on 10,000 signals of 64 values against `pywt.wavedec` plus the
per-band numpy and SciPy statistics; the lists are checked equal (to 1e-12).
"""
import math
import numbers
import random
import time
from collections import Counter

import numpy as np

import _harness as H


# ---- peers ----------------------------------------------------------------------------------


def removed_rows(R, first, last, trailing):
    removed = []
    if first == False:  # noqa: E712
        removed.append(0)
    if last == False:  # noqa: E712
        removed += [R - i for i in range(1, trailing + 1)]
    return removed


def cell_count(impute_size, m, per_gap=None):
    if per_gap is None:
        return impute_size if isinstance(impute_size, numbers.Integral) else int(math.ceil(impute_size * m))
    if isinstance(impute_size, numbers.Integral):
        return math.ceil(float(impute_size) / per_gap)
    return int(math.ceil((m * impute_size) / per_gap))


def as_read(X, folds, seed, kind, nc=2, dist=None):
    """The steps as they read: zipped cell list, sample of the list, per-cell writes."""
    random.seed(seed)
    out = []
    for _ in range(folds):
        data = X.copy()
        xy = np.where(~np.isnan(data) & (data != np.nan))
        init_idx = list(zip(xy[0], xy[1]))
        R = data.shape[0]
        trailing = {"cells": 1, "fixed": nc, "variable": 1}[kind]
        removed = removed_rows(R, False, False, trailing)
        idx = [c for c in init_idx if c[0] not in removed]
        if kind == "cells":
            sampled = random.sample(idx, cell_count(0.1, len(idx)))
        elif kind == "fixed":
            starts = random.sample(idx, cell_count(0.1, len(idx), nc))
            sampled = list(starts)
            for i in range(1, nc):
                sampled += [(x[0] + i, x[1]) for x in starts]
            sampled = [x for x in sampled if x[0] < R - 1]
        else:
            avg = (dist["length"] * dist["percentage"]).sum()
            starts = random.sample(idx, cell_count(0.1, len(idx), avg))
            sampled = list(starts)
            lengths = np.random.default_rng(seed=seed).choice(dist["length"], size=len(starts), p=dist["percentage"])
            for no, x in enumerate(starts):
                sampled += [(x[0] + i, x[1]) for i in range(1, lengths[no])]
            sampled = [x for x in sampled if x[0] < R - 1]
        p = data.astype(float)
        for item in sampled:
            p[item] = np.nan
        out.append(p)
    return out


def fast_numpy(X, folds, seed, kind, nc=2, dist=None):
    """Flat indices, random.sample(range(m), k), one fancy write."""
    random.seed(seed)
    out = []
    R, C = X.shape
    for _ in range(folds):
        data = X.copy()
        known = ~np.isnan(data)
        trailing = {"cells": 1, "fixed": nc, "variable": 1}[kind]
        known[[r for r in removed_rows(R, False, False, trailing) if 0 <= r < R]] = False
        flat = np.flatnonzero(known)
        m = len(flat)
        p = data.astype(float)
        if kind == "cells":
            cells = flat[random.sample(range(m), cell_count(0.1, m))]
        else:
            if kind == "fixed":
                starts = flat[random.sample(range(m), cell_count(0.1, m, nc))]
                shifts = np.repeat(np.arange(nc), len(starts))
                cells = np.tile(starts, nc) + shifts * C
            else:
                avg = (dist["length"] * dist["percentage"]).sum()
                starts = flat[random.sample(range(m), cell_count(0.1, m, avg))]
                lengths = np.random.default_rng(seed=seed).choice(dist["length"], size=len(starts),
                                                                  p=dist["percentage"])
                reps = np.maximum(lengths - 1, 0)
                within = np.arange(reps.sum()) - np.repeat(np.cumsum(reps) - reps, reps) + 1
                cells = np.concatenate([starts, np.repeat(starts, reps) + within * C]).astype(np.int64)
            cells = cells[cells // C < R - 1]
        p.reshape(-1)[cells] = np.nan
        out.append(p)
    return out


def package(splitter, X, folds):
    return [masked for masked, _ in splitter.split(X)][:folds]


# ---- Haar -------------------------------------------------------------------------------------


def haar_reference(x, wavedec, entropy):
    out = []
    for band in wavedec(x, "haar"):
        counts = Counter(band).most_common()
        n = len(band)
        m = np.nanmean(band)
        out += [entropy([c / n for _, c in counts]), len(np.nonzero(np.diff(band > 0))[0]),
                len(np.nonzero(np.diff(band > m))[0])]
        out += [np.nanpercentile(band, q) for q in (5, 25, 75, 95, 50)]
        out += [np.nanmean(band), np.nanstd(band), np.nanvar(band), np.nanmean(np.sqrt(band ** 2))]
    return out


def measure(mode, args):
    from zentra_ts_libs.deps.drell.imputation import pipe_tools as pt
    from zentra_ts_libs.drell.transformers.utils import haar_band_features as hb

    rng = np.random.default_rng(0)
    rows = []

    table = rng.normal(size=(50_000, 100))
    table[rng.random(table.shape) < 0.01] = np.nan
    series = rng.normal(size=(1_000_000, 1))
    dist = pt._missing_pattern_zipf_trunc(1.5, 3)
    cases = [
        ("ImputationKFold(random_state=0), 50,000 x 100, 1 % NaN", table, "cells",
         lambda n: pt.ImputationKFold(n_iteration=n, random_state=0), {}),
        ("TsIIDConsecutiveKFold(random_state=0), 1,000,000 x 1", series, "fixed",
         lambda n: pt.TsIIDConsecutiveKFold(n_iteration=n, random_state=0), {"nc": 2}),
        ("TsVariableConsecutiveKFold(random_state=0), 1,000,000 x 1", series, "variable",
         lambda n: pt.TsVariableConsecutiveKFold(n_iteration=n, random_state=0), {"dist": dist}),
    ]
    for name, X, kind, make, kw in cases:
        folds = 10
        slow_folds = 2  # the as-read peer takes seconds per fold: two folds, time per fold
        # interleaved rounds: drifting machine load falls on both sides alike
        t = H.median_times({"package": lambda: package(make(folds), X, folds),
                            "fast": lambda: fast_numpy(X, folds, 0, kind, **kw)}, 3)
        t_pkg, t_fast = t["package"] / folds, t["fast"] / folds
        t0 = time.perf_counter()
        slow = as_read(X, slow_folds, 0, kind, **kw)
        t_slow = (time.perf_counter() - t0) / slow_folds
        ours = package(make(folds), X, folds)
        fast = fast_numpy(X, folds, 0, kind, **kw)
        same = all(np.array_equal(a, b, equal_nan=True) for a, b in zip(ours, fast)) and all(
            np.array_equal(a, b, equal_nan=True) for a, b in zip(ours, slow))
        # the share of random.sample: one fold's draw alone
        m = int(np.count_nonzero(~np.isnan(X[1:-1])))
        k = cell_count(0.1, m) if kind == "cells" else cell_count(0.1, m, 2 if kind == "fixed" else 1.4777)
        t_sample = H.median_time(lambda: random.sample(range(m), k), 5)[0]
        rows.append({"name": name, "package": t_pkg, "fast": t_fast, "slow": t_slow, "same": bool(same),
                     "sample": t_sample})
        print(f"  {name}: package {H.fmt_time(t_pkg)}, fast numpy {H.fmt_time(t_fast)}, as read "
              f"{H.fmt_time(t_slow)} per fold, same {same}, random.sample {H.fmt_time(t_sample)}", flush=True)

    import pywt
    import scipy.stats

    signals = rng.normal(size=(10_000, 64))
    t_hb, got = H.median_time(lambda: [hb.get_Haar_Wavelet(s) for s in signals], 3)
    t_ref, want = H.median_time(lambda: [haar_reference(s, pywt.wavedec, scipy.stats.entropy) for s in signals[:500]],
                                1)
    t_ref *= 20  # 500 of the 10,000 signals, per 10,000
    equal = all(np.allclose(g, w, rtol=1e-12, atol=1e-12) for g, w in zip(got[:500], want))
    rows.append({"name": "get_Haar_Wavelet, 10,000 signals of 64", "package": t_hb, "fast": None, "slow": t_ref,
                 "same": bool(equal), "sample": None})
    print(f"  haar: package {H.fmt_time(t_hb)}, pywt + numpy + scipy {H.fmt_time(t_ref)}, equal {equal}", flush=True)
    return {"rows": rows}


def report(figures, args):
    lines = [
        "# Imputation fold splitters and Haar band features against numpy, PyWavelets and SciPy",
        "",
        "Splitters, per fold (the default `impute_size` 0.1): the package against the steps written in numpy as "
        "they read (numpy `where`, the zipped cell list, `random.sample` of the list, one write per cell; two "
        "folds timed) and the fast numpy form (flat indices, `random.sample(range(m), k)`, one fancy write; "
        "medians of 3 interleaved rounds of 10 folds). All three give identical masked tables (checked). `random.sample` is "
        "the draw of one fold, which every side keeps. Haar: 10,000 signals of 64 values; the reference is "
        "`pywt.wavedec` plus the per-band numpy and SciPy statistics (timed on 500 signals, scaled), lists "
        "equal to 1e-12. One pinned CPU.",
        "",
        H.setup_lines(figures),
        "",
        "| Work | Package | Fast numpy | As read / reference | vs as read | vs fast numpy | random.sample (share) "
        "| Same? |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in figures["one"]["rows"]:
        share = "-" if r["sample"] is None else f"{H.fmt_time(r['sample'])} ({100 * r['sample'] / r['package']:.0f} %)"
        lines.append(f"| {r['name']} | {H.fmt_time(r['package'])} | {H.fmt_time(r['fast'])} | "
                     f"{H.fmt_time(r['slow'])} | {H.fmt_ratio(r['slow'], r['package'])} | "
                     f"{H.fmt_ratio(r['fast'], r['package'])} | {share} | {'yes' if r['same'] else 'NO'} |")
    return "imputation_folds_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, modes=("one",))
