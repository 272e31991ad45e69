"""The engine's k-shape clustering and all-pairs SBD against the same algorithms written in numpy.

No k-shape library installs from Debian, so the peer is the algorithm as a user writes it in
numpy, vectorised over the series: every series transformed once with numpy.fft.rfft, the
cross-correlations of one probe (a centroid, or a row of the matrix) against all series in one
batched numpy.fft.irfft, the alignment by one fancy-indexing gather, the shape step by
numpy.linalg.eigh of Q^T S Q.  A second k-shape peer takes the top eigenvector alone
(scipy.linalg.eigh with subset_by_index), as ours does.

Series: `count` rows of length 256 from 8 shifted noisy shapes (seed 0), shuffled.

1. k-shape `run`, k = 8, `Zero`, one run, at 1,000 and 5,000 series: labels compared, the
   centroids' and the inertia's largest difference.
2. All-pairs SBD (`KShape._sbd_matrix`) at 1,000 and 5,000 series: largest difference.

The headline is the one-core CPU-time ratio (time.process_time() in the one-core child, where
every thread setting is 1), each side timed in interleaved rounds, the median taken.  The
all-core column is wall time of ours.  `--quick` runs 300 and 600 series to check the script.
"""
import statistics
import time

import numpy as np

import _harness as H

M = 256
K = 8


def shapes(count, m=M, k=K, seed=0):
    rng = np.random.default_rng(seed)
    t = np.linspace(0, 1, m)
    bases = [np.sin(2 * np.pi * (j + 1) * t) * np.exp(-j * t) + (j % 3) * np.sign(np.sin(2 * np.pi * 3 * t))
             for j in range(k)]
    rows = [np.roll(bases[i % k], rng.integers(-20, 20)) + 0.1 * rng.standard_normal(m) for i in range(count)]
    order = rng.permutation(count)
    return np.array([rows[i] for i in order])


def znorm(a):
    mu = a.mean(axis=-1, keepdims=True)
    sd = a.std(axis=-1, keepdims=True)
    return np.where(sd > 1e-10 * np.maximum(1, np.abs(mu)), (a - mu) / np.where(sd > 0, sd, 1), 0.0)


def numpy_kshape_zero(rows, k, top_only=False):
    """(labels, centroids, inertia) of k-shape from labels q % k, the engine's rules."""
    x = znorm(np.asarray(rows))
    n, m = x.shape
    fx = np.fft.rfft(x)
    nx = np.linalg.norm(x, axis=1)
    q = np.eye(m) - 1.0 / m
    if top_only:
        from scipy.linalg import eigh as scipy_eigh

    def ncc_all(c):  # (largest normalised cross-correlation, its first shift) of c with every row
        cc = np.fft.irfft(np.fft.rfft(c)[None, :] * np.conj(fx), m)
        den = np.linalg.norm(c) * nx
        cc = np.where(den[:, None] > 0, cc / np.where(den > 0, den, 1)[:, None], 0.0)
        at = cc.argmax(axis=1)
        return cc[np.arange(n), at], at

    labels = np.arange(n) % k
    cents = np.zeros((k, m))
    cols = np.arange(m)
    for _ in range(100):
        for j in range(k):
            mine = labels == j
            members = x[mine]
            if len(members) == 0:
                cents[j] = 0
                continue
            if cents[j].any():
                shifts = ncc_all(cents[j])[1][mine]
                members = members[np.arange(len(members))[:, None], (cols[None, :] - shifts[:, None]) % m]
            s = members.T @ members
            if top_only:
                c = scipy_eigh(q @ s @ q, subset_by_index=[m - 1, m - 1])[1][:, 0]
            else:
                c = np.linalg.eigh(q @ s @ q)[1][:, -1]
            if (members @ c).sum() < 0:
                c = -c
            cents[j] = znorm(c)
        best = np.stack([ncc_all(cents[j])[0] for j in range(k)], axis=1)
        dist = 1 - best
        new = dist.argmin(axis=1)
        own = dist[np.arange(n), new]
        for j in range(k):  # an empty cluster takes the farthest member of a cluster of two or more
            if not (new == j).any():
                counts = np.bincount(new, minlength=k)
                cand = np.flatnonzero(counts[new] >= 2)
                far = cand[np.argmax(own[cand])]
                new[far] = j
                own[far] = 1 - ncc_all(cents[j])[0][far]
        if np.array_equal(new, labels):
            break
        labels = new
    return labels, cents, float(own.sum())


def numpy_sbd_matrix(rows):
    x = znorm(np.asarray(rows))
    n, m = x.shape
    fx = np.fft.rfft(x)
    nx = np.linalg.norm(x, axis=1)
    d = np.zeros((n, n))
    for i in range(n - 1):
        cc = np.fft.irfft(fx[i][None, :] * np.conj(fx[i + 1:]), m)
        v = 1 - cc.max(axis=1) / (nx[i] * nx[i + 1:])
        d[i, i + 1:] = v
        d[i + 1:, i] = v
    return d


def medians(fns, runs, clock, warmup=True):
    """{name: median seconds by `clock`} of the callables, timed in interleaved rounds (one
    warm-up round first when `warmup`), and the last result of each."""
    times = {name: [] for name in fns}
    results = {}
    for round_ in range(runs + (1 if warmup else 0)):
        for name, fn in fns.items():
            t0 = clock()
            results[name] = fn()
            elapsed = clock() - t0
            if round_ or not warmup:
                times[name].append(elapsed)
    return {name: statistics.median(v) for name, v in times.items()}, results


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.morva import _get_context
    from zentra_ts_libs.deps.morva.multi_time_series import multi_time_series
    from zentra_ts_libs.deps.morva.time_series import time_series
    quick = "--quick" in args
    sizes = (300, 600) if quick else (1000, 5000)
    ks = _get_context().packages.time_series.ml.clustering.k_shape
    zero = ks.containers.InitializationStrategies.Zero
    one = mode == "one"
    clock = time.process_time if one else time.perf_counter
    out = dict(sizes=sizes, clock="process_time" if one else "perf_counter")
    for n in sizes:
        rows = shapes(n)
        mts = multi_time_series({i: time_series(list(r)) for i, r in enumerate(rows)})
        mts.cache()
        big = n == sizes[-1]
        fns = {"ours": lambda: ks.KShape.run(mts._j_mts, K, 1, True, zero)}
        if one:
            fns["numpy"] = lambda: numpy_kshape_zero(rows, K)
            fns["numpy_top"] = lambda: numpy_kshape_zero(rows, K, top_only=True)
        t, res = medians(fns, 3, clock)
        row = dict(t)
        if one:
            got = res["ours"]
            for peer in ("numpy", "numpy_top"):
                labels, cents, inertia = res[peer]
                row[peer + "_same_labels"] = bool(list(labels) == list(got.labels))
                row[peer + "_centroid_diff"] = float(np.max(np.abs(np.array(got.centroids) - cents)))
                row[peer + "_inertia_diff"] = abs(got.inertia - inertia)
        out[f"kshape_{n}"] = row
        fns = {"ours": lambda: ks.KShape._sbd_matrix(mts._j_mts)}
        if one:
            fns["numpy"] = lambda: numpy_sbd_matrix(rows)
        t, res = medians(fns, 1 if big else 3, clock, warmup=not big)
        row = dict(t)
        if one:
            got = np.asarray(res["ours"]).reshape(n, n)
            row["diff"] = float(np.max(np.abs(got - res["numpy"])))
        out[f"sbd_{n}"] = row
        del res, fns
        print(f"  ({mode}) n = {n}: {out[f'kshape_{n}']} {out[f'sbd_{n}']}", flush=True)
    return out


def report(figures, args):
    one, all_ = figures["one"], figures["all"]
    sizes = one["sizes"]
    lines = ["# k-shape and all-pairs SBD vs numpy", "",
             f"Series of length {M} from {K} shifted noisy shapes (seed 0), shuffled; k-shape k = {K}, `Zero`, one "
             "run, `use_eigen` True. One core: CPU time (time.process_time()) of each call, sides timed in "
             "interleaved rounds after a warm-up round, median of 3 (the all-pairs SBD of the largest size: one "
             "round, no warm-up); the headline ratio is numpy's CPU time over ours. All cores: wall time of ours "
             "(median of the same rounds). The numpy peers are vectorised over the series (one rfft of all "
             "series, one batched irfft per probe, one gather for the alignment); the first k-shape peer takes "
             "numpy.linalg.eigh of Q^T S Q, the second scipy.linalg.eigh of the top eigenpair only. "
             + H.setup_lines(figures), "",
             "| case | ours, one core (CPU) | ours, all cores (wall) | peer, one core (CPU) | peer / ours (one core) "
             "| accuracy |",
             "|---|---|---|---|---|---|"]
    for n in sizes:
        a, b = one[f"kshape_{n}"], all_[f"kshape_{n}"]
        for peer, name in (("numpy", "numpy, eigh"), ("numpy_top", "numpy + scipy top eigenpair")):
            lines.append(
                f"| k-shape run, {n:,} x {M}, peer {name} | {H.fmt_time(a['ours'])} | {H.fmt_time(b['ours'])} | "
                f"{H.fmt_time(a.get(peer))} | {H.fmt_ratio(a.get(peer), a['ours'])} | labels identical: "
                f"{a.get(peer + '_same_labels')}; centroids within {a.get(peer + '_centroid_diff', float('nan')):.1e}, "
                f"inertia within {a.get(peer + '_inertia_diff', float('nan')):.1e} |")
    for n in sizes:
        a, b = one[f"sbd_{n}"], all_[f"sbd_{n}"]
        pairs = n * (n - 1) / 2
        per_pair = f"; CPU per pair ours {a['ours'] / pairs * 1e9:.0f} ns, numpy {a['numpy'] / pairs * 1e9:.0f} ns" \
            if a.get("numpy") else ""
        lines.append(f"| all-pairs SBD, {n:,} x {M} | {H.fmt_time(a['ours'])} | {H.fmt_time(b['ours'])} | "
                     f"{H.fmt_time(a.get('numpy'))} | {H.fmt_ratio(a.get('numpy'), a['ours'])} | largest difference "
                     f"{a.get('diff', float('nan')):.1e}{per_pair} |")
    lines += ["", "Ours spends its SBD time in the inverse transforms, four pairs at a time in AVX2 registers (about "
              "3,000 floating-point vector operations per four pairs at length 256); numpy's cost per pair grows "
              "with the count, its batched products leaving the caches, hence the larger ratio at 5,000 series. "
              "The k-shape ratio owes much to the shape step (Lanczos steps for the top eigenvector from the last "
              "centroid, against a full eigen-decomposition per cluster and iteration) and to the alignment shifts "
              "kept from the assignment; the second peer, which takes the top eigenpair alone too, shows how much of "
              "it is the eigen step."]
    return "kshape_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
