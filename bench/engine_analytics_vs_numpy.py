"""The engine's matrix profiles and k-shape against the same algorithms written in numpy.

No matrix-profile or k-shape library installs from Debian, so each peer is the algorithm as a
user writes it in numpy (and, where Debian's numba is installed, the same loops compiled by
numba as a second peer):

1. STOMP self-join of a seeded random walk (seed 42), n = 10^5, m = 100: ours
   `MatrixProfiles.stomp`; numpy STOMP (first row by FFT, then the row-to-row recurrence of dot
   products with per-window statistics).  Distinct pairs per second, per core and per clock
   cycle, and the largest deviation from direct z-normalised distances on 1,000 seeded rows.
   numba's compilation of the same row recurrence is the second peer when Debian's python3-numba
   is installed.
2. The SCRIMP++ pre-pass (runtime 0, step 0.25) and STAMP at sampling 0.2 on that series,
   against numpy versions of the same rows (the rows from the engine's own hooks).
3. k-shape `run`: 1,000 series of length 256 from 8 shifted noisy shapes, shuffled, k = 8,
   `Zero`, one run, against a numpy k-shape with the same rules (batched FFT,
   `numpy.linalg.eigh`); labels compared, centroids' largest difference.
4. All-pairs SBD of those series against batched numpy FFT.

`--quick` runs smaller sizes (n = 2*10^4) to check the script.
"""
import math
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


def shapes(count=1000, m=256, k=8, seed=0):
    rng = np.random.default_rng(seed)
    t = np.linspace(0, 1, m)
    bases = [np.sin(2 * np.pi * (j + 1) * t) * np.exp(-j * t) + (j % 3) * np.sign(np.sin(2 * np.pi * 3 * t))
             for j in range(k)]
    rows = [np.roll(bases[i % k], rng.integers(-20, 20)) + 0.1 * rng.standard_normal(m) for i in range(count)]
    order = rng.permutation(count)
    return [rows[i] for i in order]


def znorm(a):
    mu = a.mean(axis=-1, keepdims=True)
    sd = a.std(axis=-1, keepdims=True)
    return np.where(sd > 1e-10 * np.maximum(1, np.abs(mu)), (a - mu) / np.where(sd > 0, sd, 1), 0.0)


def numpy_kshape_zero(rows, k):
    x = znorm(np.array(rows))
    n, m = x.shape
    fx = np.fft.rfft(x)
    nx = np.linalg.norm(x, axis=1)

    def ncc_all(c):
        cc = np.fft.irfft(np.fft.rfft(c)[None, :] * np.conj(fx), m)
        den = np.linalg.norm(c) * nx
        return np.where(den[:, None] > 0, cc / np.where(den > 0, den, 1)[:, None], 0.0)

    labels = np.arange(n) % k
    cents = np.zeros((k, m))
    dist = None
    for _ in range(100):
        for j in range(k):
            members = x[labels == j]
            if cents[j].any():
                shifts = ncc_all(cents[j])[labels == j].argmax(axis=1)
                members = np.array([np.roll(r, s) for r, s in zip(members, shifts)])
            if len(members) == 0:
                cents[j] = 0
                continue
            s = members.T @ members
            q = np.eye(m) - 1.0 / m
            w, v = np.linalg.eigh(q @ s @ q)
            c = v[:, -1]
            if (members @ c).sum() < 0:
                c = -c
            cents[j] = znorm(c)
        dist = np.stack([1 - ncc_all(cents[j]).max(axis=1) for j in range(k)], axis=1)
        new = dist.argmin(axis=1)
        own = dist[np.arange(n), new]
        for j in range(k):  # an empty cluster takes the farthest member of a cluster of two or more
            if not (new == j).any():
                counts = np.bincount(new, minlength=k)
                cand = np.flatnonzero(counts[new] >= 2)
                far = cand[np.argmax(own[cand])]
                new[far] = j
                own[far] = 1 - ncc_all(cents[j])[far].max()
        if np.array_equal(new, labels):
            break
        labels = new
    return labels, cents


def numpy_sbd_matrix(rows):
    x = znorm(np.array(rows))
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


def cpu_hz():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("cpu MHz"):
                    return float(line.split(":")[1]) * 1e6
    except OSError:
        pass
    return None


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.morva import _get_context
    from zentra_ts_libs.deps.morva.multi_time_series import multi_time_series
    from zentra_ts_libs.deps.morva.time_series import time_series
    quick = "--quick" in args
    n = 20_000 if quick else 100_000
    x = walk(n)
    ctx = _get_context()
    mpc = ctx.packages.time_series.ml.matrix_profile.MatrixProfiles
    ts = time_series(list(x))
    c = n - M + 1
    pairs = sum(c - k for k in range(ZONE + 1, c))
    out = dict(n=n, pairs=pairs, hz=cpu_hz())
    runs = 3
    t_ours, pair = H.median_time(lambda: mpc.stomp(ts._j_ts, M), runs)
    prof = np.array(list(pair.left()))
    rows = np.random.default_rng(7).choice(c, 1000, replace=False)
    ref = direct_rows(x, M, rows)
    out["stomp"] = dict(ours=t_ours, dev=max(abs(prof[i] - ref[i]) for i in rows))
    t_pre, pre = H.median_time(lambda: mpc.scrimpPlusPlus(ts._j_ts, M, 0.25, 0), 1, warmup=False)
    t_stamp, _ = H.median_time(lambda: mpc.stamp(ts._j_ts, M, 0.2), 1, warmup=False)
    out["prepass"] = dict(ours=t_pre, exact=float(np.mean(np.isclose(np.array(list(pre.left())), prof, atol=1e-9))))
    out["stamp"] = dict(ours=t_stamp)
    rows_k = shapes()
    mts = multi_time_series({i: time_series(list(r)) for i, r in enumerate(rows_k)})
    mts.cache()
    ks = ctx.packages.time_series.ml.clustering.k_shape
    zero = ks.containers.InitializationStrategies.Zero
    t_ks, res = H.median_time(lambda: ks.KShape.run(mts._j_mts, 8, 1, True, zero), runs)
    out["kshape"] = dict(ours=t_ks)
    if mode == "all":
        out["kshape8"] = dict(ours=H.median_time(lambda: ks.KShape.run(mts._j_mts, 8, 8, True, zero), runs)[0])
    t_sbd, _ = H.median_time(lambda: ks.KShape._sbd_matrix(mts._j_mts), runs)
    out["sbd"] = dict(ours=t_sbd)
    if mode == "one":  # the peers run on one core
        t0 = time.perf_counter()
        np_prof, _ = numpy_stomp(x, M)
        out["stomp"]["numpy"] = time.perf_counter() - t0
        out["stomp"]["numpy_dev"] = max(abs(np_prof[i] - ref[i]) for i in rows)
        numba_run = numba_stomp_fn()
        if numba_run is not None:
            t0 = time.perf_counter()
            nb_prof, _ = numba_run(x, M)
            out["stomp"]["numba"] = time.perf_counter() - t0
            out["stomp"]["numba_dev"] = max(abs(nb_prof[i] - ref[i]) for i in rows)
        pre_rows = mpc._scrimp_prepass_rows(c, M, 0.25)
        t0 = time.perf_counter()
        numpy_rows(x, M, pre_rows)
        out["prepass"]["numpy"] = time.perf_counter() - t0
        stamp_rows = mpc._stamp_rows(c, 0.2)
        t0 = time.perf_counter()
        numpy_rows(x, M, stamp_rows)
        out["stamp"]["numpy"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        labels, cents = numpy_kshape_zero(rows_k, 8)
        out["kshape"]["numpy"] = time.perf_counter() - t0
        out["kshape"]["same_labels"] = bool(list(labels) == list(res.labels))
        out["kshape"]["centroid_diff"] = float(np.max(np.abs(np.array(res.centroids) - cents)))
        t0 = time.perf_counter()
        d = numpy_sbd_matrix(rows_k)
        out["sbd"]["numpy"] = time.perf_counter() - t0
        got = np.array(ks.KShape._sbd_matrix(mts._j_mts)).reshape(d.shape)
        out["sbd"]["diff"] = float(np.max(np.abs(got - d)))
    print(f"  ({mode}) {out}", flush=True)
    return out


def report(figures, args):
    one, all_ = figures["one"], figures["all"]
    pairs, hz = one["pairs"], one["hz"]
    cores = len(all_["_setup"]["cpus"])
    lines = ["# Matrix profiles and k-shape vs numpy", "",
             f"Random walk (seed 42), n = {one['n']:,}, m = {M}; 1,000 series of length 256 for k-shape. "
             "Medians of 3 runs for ours (one run for the pre-pass and STAMP), one run for numpy. " + H.setup_lines(figures), "",
             "| case | ours, one core | ours, all cores | numpy, one core | numpy / ours (one core) | notes |",
             "|---|---|---|---|---|---|"]
    s1, sa = one["stomp"], all_["stomp"]
    rate1, ratea = pairs / s1["ours"], pairs / sa["ours"]
    per_cycle = f", {rate1 / hz:.2f} pairs/cycle" if hz else ""
    lines.append(f"| STOMP | {H.fmt_time(s1['ours'])} | {H.fmt_time(sa['ours'])} | {H.fmt_time(s1.get('numpy'))} | "
                 f"{H.fmt_ratio(s1.get('numpy'), s1['ours'])} | {rate1:.2e} pairs/s on one core{per_cycle}; "
                 f"all cores {ratea:.2e} pairs/s = {ratea / rate1 / cores:.2f} x {cores} cores x one-core rate; "
                 f"deviation from direct distances ours {s1['dev']:.1e}, numpy {s1.get('numpy_dev', float('nan')):.1e} |")
    if "numba" in s1:
        lines.append(f"| STOMP, numba peer | {H.fmt_time(s1['ours'])} | {H.fmt_time(sa['ours'])} | "
                     f"{H.fmt_time(s1['numba'])} (numba) | {H.fmt_ratio(s1['numba'], s1['ours'])} | the same row "
                     f"recurrence compiled by numba; deviation {s1['numba_dev']:.1e} |")
    for key, name in (("prepass", "SCRIMP++ pre-pass (step 0.25)"), ("stamp", "STAMP, sampling 0.2")):
        a, b = one[key], all_[key]
        note = f"{a['exact'] * 100:.1f} % of entries already exact" if "exact" in a else ""
        lines.append(f"| {name} | {H.fmt_time(a['ours'])} | {H.fmt_time(b['ours'])} | {H.fmt_time(a.get('numpy'))} | "
                     f"{H.fmt_ratio(a.get('numpy'), a['ours'])} | {note} |")
    k1, ka = one["kshape"], all_["kshape"]
    lines.append(f"| k-shape run, k = 8, Zero, one run | {H.fmt_time(k1['ours'])} | {H.fmt_time(ka['ours'])} | "
                 f"{H.fmt_time(k1.get('numpy'))} | {H.fmt_ratio(k1.get('numpy'), k1['ours'])} | labels identical: "
                 f"{k1.get('same_labels')}, centroids within {k1.get('centroid_diff', float('nan')):.1e}; "
                 f"num_runs 8 on all cores {H.fmt_time(all_['kshape8']['ours'])} |")
    b1, ba = one["sbd"], all_["sbd"]
    lines.append(f"| all-pairs SBD, 1,000 x 256 | {H.fmt_time(b1['ours'])} | {H.fmt_time(ba['ours'])} | "
                 f"{H.fmt_time(b1.get('numpy'))} | {H.fmt_ratio(b1.get('numpy'), b1['ours'])} | largest difference "
                 f"{b1.get('diff', float('nan')):.1e} |")
    return "engine_analytics_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
