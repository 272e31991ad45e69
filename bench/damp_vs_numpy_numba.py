"""Discord search: `DAMP().fit` (MASS, the backward search, the forward pruning and the training
prefix in C++, one call without the GIL) against the same search written with numpy and SciPy
(MASS through `scipy.signal.convolve` and cumulative sums, the loops in Python) and against that
search with its loops compiled by numba (MASS by direct sums, numba has no FFT).

Input: 1,000,000 points of a noisy periodic signal (period 40, noise 0.05) with three planted
discords (30 points at a flat level), the detector's defaults (w = 50).  Every side runs once on
the same series; the figures are the time, the ratios and the points per second, and the check
that the three give the same `aMP_` within rounding and put their highest scores on the planted
discords.  The search is sequential (every position reads the best-so-far and the pruning left by
the positions before it), so the all-cores column runs the same single-threaded work.
"""
import math
import time

import numpy as np

import _harness as H

N = 1_000_000
W = 50
DISCORDS = (250_000, 600_000, 900_000)
SHORT, SHORT_RUNS = 100_000, 15  # the second table: DAMP().fit alone on a shorter series


def series(n=N, seed=0, discords=DISCORDS):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    x = np.sin(2 * np.pi * t / 40) + 0.05 * rng.normal(size=n)
    for at in discords:
        x[at:at + 30] = 0.4 + 0.05 * rng.normal(size=30)
    return x


def pow2(p):
    return 2 ** int(math.ceil(math.log2(p)))


# ------------------------------------------------------------------ numpy and SciPy

def numpy_search(X, w=W, lookahead_factor=32, lookaback_factor=16):
    from scipy.signal import convolve

    def mass(Q, T):
        m, n = len(Q), len(T)
        s = np.insert(np.cumsum(T), 0, 0)
        sq = np.insert(np.cumsum(T ** 2), 0, 0)
        seg, seg_sq = s[m:] - s[:-m], sq[m:] - sq[:-m]
        M_T = seg / m
        S_T = np.sqrt(seg_sq / m - M_T ** 2)
        QT = convolve(np.flipud(Q), T)[m - 1:n].real
        q1, sq_ = Q.mean(), Q.std()
        return np.sqrt(np.abs(2 * m * (1.0 - (QT - m * q1 * M_T) / (m * sq_ * S_T))))

    n = len(X)
    x_lag, ahead, sp = pow2(lookaback_factor * w), pow2(lookahead_factor * w), 4 * w
    aMP, PV = np.zeros(n), np.ones(n, dtype=np.int64)
    bsf = 0.0
    for i in range(sp, min(sp + 16 * w, n)):  # the exact training prefix
        if PV[i] == 0:
            aMP[i] = max(aMP[i - 1] - 1e-11, 0.0)
            continue
        if i + w > n:
            break
        q = X[i:i + w]
        aMP[i] = mass(q, X[:i]).min()
        bsf = aMP.max()
        start = min(i + w, n)
        end = min(start + ahead, n)
        if end - start + 1 > w:
            d = mass(q, X[start:end])
            PV[start + np.flatnonzero((d < bsf) | (d == 0))] = 0
    for i in range(sp, n - w + 1):
        if PV[i] == 0:
            continue
        q = X[i:i + w]
        amp, prefix = np.inf, pow2(w)
        max_lag = min(x_lag, i)
        first, k = True, 0
        while amp >= bsf:
            if prefix >= max_lag:
                amp = mass(q, X[i - max_lag:i]).min()
                bsf = max(bsf, amp)
                break
            if first:
                first = False
                amp = mass(q, X[i - prefix:i]).min()
            else:
                amp = mass(q, X[i - prefix + k * w:int(i - prefix / 2 + k * w)]).min()
            if amp < bsf or amp == 0:
                break
            prefix *= 2
            k += 1
        aMP[i] = amp
        start = i + w
        end = min(start + ahead, n)
        if start < end and end - start > w:
            d = mass(q, X[start:end])
            PV[start + np.flatnonzero((d < bsf) | (d <= 0))] = 0
    return aMP, PV, bsf


# ------------------------------------------------------------------ numba

def numba_search():
    import numba

    @numba.njit(cache=False)
    def mass(Q, T):
        m, n = Q.shape[0], T.shape[0]
        k = n - m + 1
        q1 = Q.mean()
        sq = np.sqrt((Q * Q).mean() - q1 * q1)
        out = np.empty(k)
        s = np.zeros(n + 1)
        s2 = np.zeros(n + 1)
        for j in range(n):
            s[j + 1] = s[j] + T[j]
            s2[j + 1] = s2[j] + T[j] * T[j]
        for i in range(k):
            qt = 0.0
            for j in range(m):
                qt += Q[j] * T[i + j]
            mt = (s[i + m] - s[i]) / m
            st = np.sqrt((s2[i + m] - s2[i]) / m - mt * mt)
            out[i] = np.sqrt(abs(2 * m * (1.0 - (qt - m * q1 * mt) / (m * sq * st))))
        return out

    @numba.njit(cache=False)
    def search(X, w, x_lag, ahead):
        n = X.shape[0]
        sp = 4 * w
        aMP = np.zeros(n)
        PV = np.ones(n, dtype=np.int64)
        bsf = 0.0
        p0 = 1
        while p0 < w:
            p0 *= 2
        for i in range(sp, min(sp + 16 * w, n)):
            if PV[i] == 0:
                v = aMP[i - 1] - 1e-11
                aMP[i] = v if v > 0 else 0.0
                continue
            if i + w > n:
                break
            q = X[i:i + w]
            aMP[i] = mass(q, X[:i]).min()
            bsf = aMP.max()
            start = min(i + w, n)
            end = min(start + ahead, n)
            if end - start + 1 > w:
                d = mass(q, X[start:end])
                for k in range(d.shape[0]):
                    if d[k] < bsf or d[k] == 0:
                        PV[start + k] = 0
        for i in range(sp, n - w + 1):
            if PV[i] == 0:
                continue
            q = X[i:i + w]
            amp = np.inf
            prefix = p0
            max_lag = min(x_lag, i)
            first = True
            e = 0
            while amp >= bsf:
                if prefix >= max_lag:
                    amp = mass(q, X[i - max_lag:i]).min()
                    if amp > bsf:
                        bsf = amp
                    break
                if first:
                    first = False
                    amp = mass(q, X[i - prefix:i]).min()
                else:
                    amp = mass(q, X[i - prefix + e * w:int(i - prefix / 2 + e * w)]).min()
                if amp < bsf or amp == 0:
                    break
                prefix *= 2
                e += 1
            aMP[i] = amp
            start = i + w
            end = min(start + ahead, n)
            if start < end and end - start > w:
                d = mass(q, X[start:end])
                for k in range(d.shape[0]):
                    if d[k] < bsf or d[k] <= 0:
                        PV[start + k] = 0
        return aMP, PV, bsf

    return lambda X: search(X, W, pow2(16 * W), pow2(32 * W))


def top_hits(aMP, k=3):
    """The starts of the k highest scores, at most one per planted discord's neighbourhood."""
    order = np.argsort(aMP)[::-1]
    hits = []
    for i in order:
        if all(abs(int(i) - h) > 2 * W for h in hits):
            hits.append(int(i))
        if len(hits) == k:
            break
    return sorted(hits)


def found(hits):
    return all(any(at - W < h < at + 30 for h in hits) for at in DISCORDS)


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.damp import DAMP
    out = {}
    # the shorter series first: its first fit is the first call of the process (pool not started)
    Xs = series(SHORT, discords=(SHORT // 2,))
    t0 = time.perf_counter()
    DAMP().fit(Xs)
    out["short_first"] = time.perf_counter() - t0
    runs = []
    for _ in range(SHORT_RUNS):
        t0 = time.perf_counter()
        DAMP().fit(Xs)
        runs.append(time.perf_counter() - t0)
    out["short"], out["short_min"] = float(np.median(runs)), min(runs)
    print(f"  zentra {SHORT:,} points: first {H.fmt_time(out['short_first'])}, median {H.fmt_time(out['short'])}",
          flush=True)
    X = series()
    t0 = time.perf_counter()
    est = DAMP().fit(X)
    out["zentra"] = time.perf_counter() - t0
    ours = est.aMP_
    out["searched"] = int(np.count_nonzero(est.PV_[4 * W:N - W + 1]))
    out["found_zentra"] = found(top_hits(ours))
    print(f"  zentra {H.fmt_time(out['zentra'])}, {out['searched']} positions searched", flush=True)
    # the peers run in both children, so every ratio compares figures of one process
    t0 = time.perf_counter()
    ref = numpy_search(X)
    out["numpy"] = time.perf_counter() - t0
    out["found_numpy"] = found(top_hits(ref[0]))
    out["diff_numpy"] = float(np.abs(ref[0] - ours).max())
    out["pv_numpy"] = bool((ref[1] == est.PV_).all())
    print(f"  numpy/SciPy {H.fmt_time(out['numpy'])}, max |d aMP_| {out['diff_numpy']:.1e}", flush=True)
    try:
        run = numba_search()
    except ImportError:
        run = None
    if run is not None:
        t0 = time.perf_counter()
        run(X[:20_000].copy())  # compilation, outside the timed run
        out["numba_compile"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        nb = run(X)
        out["numba"] = time.perf_counter() - t0
        out["found_numba"] = found(top_hits(nb[0]))
        out["diff_numba"] = float(np.abs(nb[0] - ours).max())
        out["pv_numba"] = bool((nb[1] == est.PV_).all())
        print(f"  numba {H.fmt_time(out['numba'])}, max |d aMP_| {out['diff_numba']:.1e}", flush=True)
    return out


def report(figures, args):
    one, allc = figures["one"], figures["all"]
    pps = lambda s: f"{N / s:,.0f}"  # noqa: E731
    lines = [
        "# Discord search: DAMP().fit against the same search in numpy/SciPy and in numba",
        "",
        f"Input: {N:,} points of sin(2 pi t / 40) + N(0, 0.05) noise (seed 0) with three planted discords "
        f"(30 points near 0.4 at {', '.join(f'{d:,}' for d in DISCORDS)}); defaults (w = {W}, look-back 1024, "
        "look-ahead 2048, the exact training prefix). numpy/SciPy: MASS through `scipy.signal.convolve` and "
        "cumulative sums, the Part's loops in Python. numba: the same loops with MASS by direct sums, compiled "
        "with `numba.njit` (compilation on a short series before the timed run). One run each. The search is "
        "sequential, so the all-cores column runs the same search (only the window statistics of the whole "
        "series may be split across the pool, a thread per 2^25 (3.4e7) summed points: here 5e7, one thread); the "
        "peers run in both children and every ratio compares "
        "figures of the same child. The machine is shared: absolute times move with its load, the ratios "
        "less so.",
        "",
        H.setup_lines(figures),
        "",
        f"Positions searched (not pruned): {one['searched']:,} of {N - 5 * W + 1:,}.",
        "",
        "| Side | One core | Points / s | zentra's speed-up | All cores | Points / s | zentra's speed-up "
        "| max abs d aMP_ | same PV_ | discords found |",
        "|---|---|---|---|---|---|---|---|---|---|",
        f"| zentra DAMP().fit | {H.fmt_time(one['zentra'])} | {pps(one['zentra'])} | - "
        f"| {H.fmt_time(allc['zentra'])} | {pps(allc['zentra'])} | - | - | - "
        f"| {'yes' if one['found_zentra'] else 'no'} |",
        f"| numpy/SciPy | {H.fmt_time(one['numpy'])} | {pps(one['numpy'])} "
        f"| {H.fmt_ratio(one['numpy'], one['zentra'])} | {H.fmt_time(allc['numpy'])} | {pps(allc['numpy'])} "
        f"| {H.fmt_ratio(allc['numpy'], allc['zentra'])} | {one['diff_numpy']:.1e} "
        f"| {'yes' if one['pv_numpy'] else 'no'} | {'yes' if one['found_numpy'] else 'no'} |",
    ]
    if "numba" in one:
        lines.append(
            f"| numba (compile {H.fmt_time(one['numba_compile'])}) | {H.fmt_time(one['numba'])} "
            f"| {pps(one['numba'])} | {H.fmt_ratio(one['numba'], one['zentra'])} | {H.fmt_time(allc['numba'])} "
            f"| {pps(allc['numba'])} | {H.fmt_ratio(allc['numba'], allc['zentra'])} | {one['diff_numba']:.1e} "
            f"| {'yes' if one['pv_numba'] else 'no'} | {'yes' if one['found_numba'] else 'no'} |")
    else:
        lines.append("| numba | not installed | - | - | - | - | - | - | - | - |")
    lines += [
        "",
        f"## DAMP().fit on {SHORT:,} points, one core against all cores",
        "",
        f"The same signal, {SHORT:,} points with one planted discord at {SHORT // 2:,}, the defaults. The first "
        f"fit of the process (before any other call of the package), then {SHORT_RUNS} fits: their median and the "
        "fastest (the least disturbed by the machine's other work). The "
        "only parallel step, the window statistics of the whole series, takes a thread per 2^25 (3.4e7) summed "
        "points (here 5e6: one thread on both sides), so both columns run the same single-threaded "
        "search; their difference is the machine's.",
        "",
        "| DAMP().fit | One core | All cores | all cores / one core |",
        "|---|---|---|---|",
        f"| first fit of the process | {H.fmt_time(one['short_first'])} | {H.fmt_time(allc['short_first'])} "
        f"| {allc['short_first'] / one['short_first']:.2f} |",
        f"| median of {SHORT_RUNS} | {H.fmt_time(one['short'])} | {H.fmt_time(allc['short'])} "
        f"| {allc['short'] / one['short']:.2f} |",
        f"| fastest of {SHORT_RUNS} | {H.fmt_time(one['short_min'])} | {H.fmt_time(allc['short_min'])} "
        f"| {allc['short_min'] / one['short_min']:.2f} |",
    ]
    return "damp_vs_numpy_numba.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy", "numba"))
