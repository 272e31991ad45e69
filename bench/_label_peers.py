"""Threshold rules over growing prefixes written in Python/numpy with the same algorithms as the
package's kernels: running sums for the mean and deviation, a sorted prefix kept by insertion
(bisect on a list: an in-place insert, as a vector insert) for the median, the median absolute
deviation and the percentile, and the repeated Grubbs test over the candidates of both ends with
running sums.  The benchmarks compare these, not a recomputation per prefix, with the package.
"""
import bisect
import math

import numpy as np


# ---- sorted prefix statistics ---------------------------------------------------------------------

def median_sorted(s):
    n = len(s)
    h = n // 2
    return s[h] if n % 2 == 1 else (s[h - 1] + s[h]) / 2.0


def mad_threshold_sorted(s, setting):
    """median + setting * MAD / 0.6745 of a sorted list: the MAD is an order statistic of two sorted
    runs (the distances below the median, read backwards, and those above it), found by bisection."""
    n = len(s)
    h = n // 2
    m = median_sorted(s)
    split = bisect.bisect_left(s, m)
    a, b = split, n - split

    def kth(k):
        lo, hi = (k + 1 - b if k + 1 > b else 0), min(k + 1, a)
        while lo < hi:
            i = (lo + hi) // 2
            j = k + 1 - i
            if i < a and j > 0 and abs(s[split - 1 - i] - m) < abs(s[split + j - 1] - m):
                lo = i + 1
            else:
                hi = i
        i = lo
        j = k + 1 - i
        r = -math.inf
        if i > 0:
            r = abs(s[split - i] - m)
        if j > 0:
            r = max(r, abs(s[split + j - 1] - m))
        return r

    dev = kth(h) if n % 2 == 1 else (kth(h - 1) + kth(h)) / 2.0
    return m + (setting * dev) / 0.6745


def percentile_sorted(s, q):
    """numpy's linear percentile (q in [0, 1]) of a sorted list."""
    n = len(s)
    vi = (n - 1) * q
    i = int(math.floor(vi))
    g = vi - i
    if i >= n - 1:
        return s[n - 1]
    a, b = s[i], s[i + 1]
    d = b - a
    return b - d * (1 - g) if g >= 0.5 else a + d * g


# ---- the repeated Grubbs test ---------------------------------------------------------------------

def grubbs_critical(sizes, alpha=0.05):
    """The two-sided critical value for each sample size in `sizes` (one vectorised t quantile)."""
    from scipy import stats
    m = np.asarray(sizes, dtype=float)
    with np.errstate(invalid="ignore", divide="ignore"):
        t = stats.t.ppf(1 - alpha / (2 * m), m - 2)
        return ((m - 1) * np.abs(t)) / (np.sqrt(m) * np.sqrt(m - 2 + t * t))


def grubbs_max(v, confidence_score, critical=None):
    """(largest value left, passes) of the repeated test on the 1-D array v (no NaN): at most
    int(n * confidence_score) passes, each removing the value farthest from the mean while G > Gc.
    Removals come from the ends only: the K + 1 smallest and the K + 1 largest values (numpy's
    argpartition, then sorted) are all the passes can reach; the mean and deviation come from running
    sums.  `critical[m]` is the critical value for m values (computed here when not given)."""
    n = len(v)
    K = int(n * confidence_score)
    if K <= 0 or n <= 2 or not np.isfinite(v).all():
        return float(v.max()), 0
    K = min(K, n)
    B = min(n, K + 1)
    pos = np.arange(n)
    lo_idx = np.argpartition(v, B - 1)[:B] if B < n else pos
    lo_idx = lo_idx[np.lexsort((lo_idx, v[lo_idx]))]
    hi_idx = np.argpartition(v, n - B)[n - B:] if B < n else pos
    hi_idx = hi_idx[np.lexsort((hi_idx, -v[hi_idx]))]
    low_v, low_i = v[lo_idx].tolist(), lo_idx.tolist()
    high_v, high_i = v[hi_idx].tolist(), hi_idx.tolist()
    if critical is None:
        critical = np.full(n + 1, np.nan)
        critical[n - K + 1:] = grubbs_critical(np.arange(n - K + 1, n + 1))
    gc = critical.tolist() if isinstance(critical, np.ndarray) else critical
    c = float(v.mean())
    d = v - c
    s1, s2 = float(d.sum()), float(d @ d)
    lo = hi = removed = 0
    while removed < K:
        m = n - removed
        if m <= 2:
            break
        av, bv = low_v[lo], high_v[hi]
        if av == bv:
            break
        mean = c + s1 / m
        var = s2 / m - (s1 / m) ** 2
        sd = math.sqrt(var) if var > 0 else 0.0
        if not sd > 0:
            break
        dmin, dmax = abs(av - mean), abs(bv - mean)
        take_max = dmax > dmin or (dmax == dmin and high_i[hi] < low_i[lo])
        if not (dmax if take_max else dmin) / sd > gc[m]:
            break
        if take_max:
            x = bv
            hi += 1
        else:
            x = av
            lo += 1
        s1 -= x - c
        s2 -= (x - c) ** 2
        removed += 1
    if removed == 0:
        return float(v.max()), 0
    return high_v[hi], removed
