"""The engine's matrix profiles against the same algorithms written in numpy.

No matrix-profile library installs from Debian, so each peer is the algorithm as a user writes
it in numpy (and, where Debian's python3-numba is installed, the STOMP loops compiled by numba
as a second peer).  Seeded random walks (seed 42) of n = 10,000 and n = 100,000 values, m = 100:

1. STOMP self-join: ours `MatrixProfiles.stomp`; numpy STOMP (first row by FFT, then the
   row-to-row recurrence of dot products with per-window statistics); numba's compilation of
   the same row recurrence.  Deviation from direct z-normalised distances on 1,000 seeded rows.
2. The SCRIMP++ pre-pass (runtime 0, step 0.25) and STAMP at sampling 0.2, against numpy
   versions computing the same rows by FFT (the rows from the engine's own hooks); STAMP's
   profiles compared entry by entry (the same pairs on both sides).

The headline is the one-core CPU-time ratio (time.process_time() of the pinned child).  At
n = 10,000 every side runs in interleaved rounds (one warm-up round, medians of 3); at
n = 100,000 ours runs in interleaved rounds too and each peer, which takes minutes, once.

`--quick` runs smaller sizes (n = 2,000 and 5,000) to check the script.
"""
import math
import os
import statistics
import time

import numpy as np

import _harness as H

M = 100
ZONE = math.ceil(M / 4)


def walk(n):
    return np.cumsum(np.random.default_rng(42).standard_normal(n))


def stats(x, m):
    w = np.lib.stride_tricks.sliding_window_view(x, m)
    mu = w.mean(axis=1)
    sd = w.std(axis=1)
    return mu, sd


def numpy_stomp(x, m):
    n = len(x)
    c = n - m + 1
    mu, sd = stats(x, m)
    size = 1 << (n - 1).bit_length()
    fx = np.fft.rfft(x, size)
    qt = np.fft.irfft(fx * np.fft.rfft(x[m - 1::-1], size), size)[m - 1:n]
    first = qt.copy()
    prof = np.full(c, np.inf)
    idx = np.full(c, -1)
    for i in range(c):
        if i > 0:
            qt[1:] = qt[:-1] - x[:c - 1] * x[i - 1] + x[m:] * x[i + m - 1]
            qt[0] = first[i]
        d2 = 2 * m * (1 - (qt - m * mu * mu[i]) / (m * sd * sd[i]))
        d2[max(0, i - ZONE):i + ZONE + 1] = np.inf
        j = int(np.argmin(d2))
        prof[i] = math.sqrt(max(d2[j], 0.0))
        idx[i] = j
    return prof, idx


def numpy_rows(x, m, rows):
    """Exact rows (FFT dot products) updating row and column minima."""
    n = len(x)
    c = n - m + 1
    mu, sd = stats(x, m)
    size = 1 << (n - 1).bit_length()
    fx = np.fft.rfft(x, size)
    prof = np.full(c, np.inf)
    idx = np.full(c, -1)
    for i in rows:
        q = x[i:i + m]
        qt = np.fft.irfft(fx * np.fft.rfft(q[::-1], size), size)[m - 1:n]
        d = np.sqrt(np.maximum(2 * m * (1 - (qt - m * mu * mu[i]) / (m * sd * sd[i])), 0.0))
        d[max(0, i - ZONE):i + ZONE + 1] = np.inf
        j = int(np.argmin(d))
        if d[j] < prof[i]:
            prof[i], idx[i] = d[j], j
        better = d < prof
        prof[better] = d[better]
        idx[better] = i
    return prof, idx


def numba_stomp_fn():
    """STOMP row by row as a user compiles it with numba (None when numba is missing)."""
    try:
        import numba
    except ImportError:
        return None

    @numba.njit(cache=False)
    def stomp(x, m, mu, sd, first, zone):
        c = len(x) - m + 1
        qt = first.copy()
        prof = np.full(c, np.inf)
        idx = np.full(c, -1)
        for i in range(c):
            if i > 0:
                for j in range(c - 1, 0, -1):
                    qt[j] = qt[j - 1] - x[j - 1] * x[i - 1] + x[j + m - 1] * x[i + m - 1]
                qt[0] = first[i]
            best, at = np.inf, -1
            for j in range(c):
                if abs(i - j) <= zone:
                    continue
                d2 = 2 * m * (1 - (qt[j] - m * mu[i] * mu[j]) / (m * sd[i] * sd[j]))
                if d2 < best:
                    best, at = d2, j
            prof[i], idx[i] = np.sqrt(max(best, 0.0)), at
        return prof, idx

    def run(x, m):
        mu, sd = stats(x, m)
        n = len(x)
        size = 1 << (n - 1).bit_length()
        first = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(x[m - 1::-1], size), size)[m - 1:n]
        return stomp(x, m, mu, sd, first, ZONE)

    run(walk(400), 16)  # compile outside the timing
    return run


def direct_rows(x, m, rows):
    w = np.lib.stride_tricks.sliding_window_view(x, m)
    z = (w - w.mean(axis=1, keepdims=True)) / w.std(axis=1, keepdims=True)
    out = {}
    for i in rows:
        d = np.sqrt(((z - z[i]) ** 2).sum(axis=1))
        d[max(0, i - ZONE):i + ZONE + 1] = np.inf
        out[i] = float(d.min())
    return out


def cpu_hz():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    return float(line.split(":")[1]) * 1e6
    except OSError:
        pass
    return None


def cpu_medians(fns, runs):
    """{name: (median CPU seconds, median wall seconds)} of the callables, timed in interleaved
    rounds after one warm-up round (the results of the last round kept in `last`)."""
    cpu = {k: [] for k in fns}
    wall = {k: [] for k in fns}
    last = {}
    for round_ in range(runs + 1):
        for name, fn in fns.items():
            c0, w0 = time.process_time(), time.perf_counter()
            last[name] = fn()
            c1, w1 = time.process_time(), time.perf_counter()
            if round_:
                cpu[name].append(c1 - c0)
                wall[name].append(w1 - w0)
    return {k: (statistics.median(cpu[k]), statistics.median(wall[k])) for k in fns}, last


def once(fn):
    c0, w0 = time.process_time(), time.perf_counter()
    out = fn()
    return (time.process_time() - c0, time.perf_counter() - w0), out


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.morva import _get_context
    from zentra_ts_libs.deps.morva.time_series import time_series
    quick = "--quick" in args
    sizes = (2_000, 5_000) if quick else (10_000, 100_000)
    ctx = _get_context()
    mpc = ctx.packages.time_series.ml.matrix_profile.MatrixProfiles
    numba_run = numba_stomp_fn() if mode == "one" else None
    out = dict(hz=cpu_hz(), sizes=list(sizes), numba=numba_run is not None)
    runs = 3
    for n in sizes:
        x = walk(n)
        ts = time_series(list(x))
        c = n - M + 1
        fig = dict(pairs=sum(c - k for k in range(ZONE + 1, c)))
        ours = {"stomp": lambda: mpc.stomp(ts._j_ts, M),
                "prepass": lambda: mpc.scrimpPlusPlus(ts._j_ts, M, 0.25, 0),
                "stamp": lambda: mpc.stamp(ts._j_ts, M, 0.2)}
        pre_rows = mpc._scrimp_prepass_rows(c, M, 0.25)
        stamp_rows = mpc._stamp_rows(c, 0.2)
        peers = {}
        if mode == "one":
            peers = {"np_stomp": lambda: numpy_stomp(x, M),
                     "np_prepass": lambda: numpy_rows(x, M, pre_rows),
                     "np_stamp": lambda: numpy_rows(x, M, stamp_rows)}
            if numba_run is not None:
                peers["nb_stomp"] = lambda: numba_run(x, M)
        if n <= 10_000:
            times, last = cpu_medians({**ours, **peers}, runs)
        else:
            times, last = cpu_medians(ours, runs)
            for name, fn in peers.items():
                times[name], last[name] = once(fn)
        fig["times"] = times
        prof = np.array(list(last["stomp"].left()))
        rows = np.random.default_rng(7).choice(c, 1000, replace=False)
        ref = direct_rows(x, M, rows)
        fig["stomp_dev"] = max(abs(prof[i] - ref[i]) for i in rows)
        pre = np.array(list(last["prepass"].left()))
        fig["prepass_exact"] = float(np.mean(np.isclose(pre, prof, atol=1e-9)))
        stamp = np.array(list(last["stamp"].left()))
        fig["stamp_upper"] = bool(np.all(stamp >= prof - 1e-9))
        if mode == "one":
            fig["np_stomp_dev"] = max(abs(last["np_stomp"][0][i] - ref[i]) for i in rows)
            if "nb_stomp" in last:
                fig["nb_stomp_dev"] = max(abs(last["nb_stomp"][0][i] - ref[i]) for i in rows)
            np_stamp = last["np_stamp"][0]
            fig["stamp_vs_np"] = float(np.max(np.abs(stamp - np_stamp)))
            np_pre = last["np_prepass"][0]
            fig["prepass_vs_np"] = float(np.max(pre - np_pre))  # ours adds the refined pairs: <= numpy's
        out[str(n)] = fig
        print(f"  ({mode}) n = {n}: {fig}", flush=True)
    out["load"] = os.getloadavg()[1]
    return out


def report(figures, args):
    one, all_ = figures["one"], figures["all"]
    hz = one["hz"]
    cores = len(all_["_setup"]["cpus"])
    lines = ["# Matrix profiles vs numpy", "",
             f"Random walks (seed 42), m = {M}. Headline: the one-core CPU-time ratio (numpy or numba CPU time / ours, "
             "time.process_time() in the pinned child). At n = 10,000 every side in interleaved rounds (one warm-up "
             "round, medians of 3); at n = 100,000 ours in interleaved rounds (medians of 3), each peer once. The "
             "all-core column is wall time. The machine is shared with other developers' work"
             + (f" (five-minute load average {one['load']:.0f} on {cores} CPUs at the end of the one-core run)"
                if "load" in one else "")
             + ": the peers' wall times exceed their CPU times, so the ratios use CPU time. "
             + H.setup_lines(figures), "",
             "| case | n | ours, one core (CPU) | ours, all cores (wall) | peer, one core (CPU) | peer / ours (one core) "
             "| accuracy | notes |",
             "|---|---|---|---|---|---|---|---|"]
    for n in one["sizes"]:
        a, b = one[str(n)], all_[str(n)]
        t, ta = a["times"], b["times"]
        pairs = a["pairs"]
        rate = pairs / t["stomp"][0]
        per_cycle = f", {rate / hz:.2f} pairs/cycle" if hz else ""
        lines.append(f"| STOMP | {n:,} | {H.fmt_time(t['stomp'][0])} | {H.fmt_time(ta['stomp'][1])} | "
                     f"{H.fmt_time(t['np_stomp'][0])} (numpy) | {H.fmt_ratio(t['np_stomp'][0], t['stomp'][0])} | "
                     f"largest deviation from direct distances: ours {a['stomp_dev']:.1e}, numpy "
                     f"{a['np_stomp_dev']:.1e} | {rate:.2e} pairs/s on one core{per_cycle}; all cores "
                     f"{pairs / ta['stomp'][1]:.2e} pairs/s on {cores} CPUs |")
        if "nb_stomp" in t:
            lines.append(f"| STOMP, numba peer | {n:,} | {H.fmt_time(t['stomp'][0])} | {H.fmt_time(ta['stomp'][1])} | "
                         f"{H.fmt_time(t['nb_stomp'][0])} (numba) | {H.fmt_ratio(t['nb_stomp'][0], t['stomp'][0])} | "
                         f"numba {a['nb_stomp_dev']:.1e} | the same row recurrence compiled by numba (compiled "
                         "before the timing) |")
        lines.append(f"| SCRIMP++ pre-pass (step 0.25) | {n:,} | {H.fmt_time(t['prepass'][0])} | "
                     f"{H.fmt_time(ta['prepass'][1])} | {H.fmt_time(t['np_prepass'][0])} (numpy) | "
                     f"{H.fmt_ratio(t['np_prepass'][0], t['prepass'][0])} | {a['prepass_exact'] * 100:.1f} % of entries "
                     f"already exact; ours minus numpy's rows at most {a['prepass_vs_np']:.1e} | numpy computes the "
                     "same rows by FFT without the refinement along each row's best diagonal |")
        lines.append(f"| STAMP, sampling 0.2 | {n:,} | {H.fmt_time(t['stamp'][0])} | {H.fmt_time(ta['stamp'][1])} | "
                     f"{H.fmt_time(t['np_stamp'][0])} (numpy) | {H.fmt_ratio(t['np_stamp'][0], t['stamp'][0])} | "
                     f"largest difference from numpy's profile of the same rows {a['stamp_vs_np']:.1e}; an upper "
                     f"bound of STOMP's: {a['stamp_upper']} | numpy computes the same rows by FFT |")
    return "engine_analytics_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
