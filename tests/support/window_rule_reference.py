"""The window rules of the sliding-window outlier filters written with numpy calls, step by step, and
the window frame around them: the reference the filters' masks are compared with (with the mends the
filters take: a window is constant only when its values are all equal; the outer histogram intervals
reach the outer edges)."""
import math

import numpy as np


def kept(Xwin):
    idx, vals = [], []
    for i, v in enumerate(Xwin):
        if not np.isnan(v):
            idx.append(i)
            vals.append(v)
    return np.array(idx, dtype=int), vals


def median_rule(Xwin, median_threshold=3):
    idx, t = kept(Xwin)
    if not t:
        return None
    d = np.abs(t - np.median(t))
    md = np.median(d)
    if not abs(md) > 0:
        return None
    return idx[np.where(d / float(md) > median_threshold)[0]]


def iqr_rule(Xwin, iqr_threshold=1.5):
    idx, t = kept(Xwin)
    if not t:
        return None
    q75, q25 = np.percentile(t, [75, 25])
    iqr = q75 - q25
    lo, hi = q25 - iqr * iqr_threshold, q75 + iqr * iqr_threshold
    return idx[[j for j, v in enumerate(t) if not (v >= lo and v <= hi)]]


def normal_probability(x, mean, std):
    if x < mean:
        return normal_probability(2 * mean - x, mean, std)
    return 0.5 * math.erfc((x - mean) / std / math.sqrt(2))


def gaussian_rule(Xwin, probability_threshold=0.01):
    _, t = kept(Xwin)
    if not t or all(v == t[0] for v in t):
        return []
    with np.errstate(all="ignore"):
        m, s = np.nanmean(Xwin), np.nanstd(Xwin)
    if s == 0:
        return []
    return [i for i, v in enumerate(Xwin)
            if not np.isnan(v) and normal_probability(v, m, s) <= probability_threshold]


def histogram_rule(Xwin, threshold=0.005, no_histogram_bins="auto", mend=True):
    idx, t = kept(Xwin)
    if not t:
        return None
    hist, edges = np.histogram(t, bins=no_histogram_bins)
    left, right = np.delete(edges, len(edges) - 1, 0), np.delete(edges, 0, 0)
    centres = left + (right - left) / 2.0
    width = right[0] - left[0]
    share = hist / (1.0 * sum(hist))
    t = np.array(t)
    flag = np.zeros(len(t), dtype=bool)
    for j, c in enumerate(centres):
        if not share[j] > threshold:
            continue
        lo, hi = c - 0.5 * width, c + 0.5 * width
        if j == 0 and mend:
            lo = min(lo, edges[0])
        if j == len(centres) - 1 and mend:
            hi = max(hi, edges[-1])
        flag = np.logical_or(flag, np.logical_and(t >= lo, t <= hi))
    out = np.where(~flag)[0]
    return idx[out] if len(out) else None


def fft_mirror_tie(Xwin, max_frequency_component=1):
    """True when numpy's transform of the kept values removes one coefficient of a conjugate pair and
    keeps the other (their real parts differ in the last bit): the decision there follows rounding."""
    _, t = kept(Xwin)
    n = len(t)
    if n < 2 or max_frequency_component <= 0:
        return False
    re = np.abs(np.fft.fft(t).real)
    mags = sorted(re)
    limit = mags[n - max_frequency_component] if max_frequency_component < n else mags[0]
    return any((re[k] >= limit) != (re[n - k] >= limit) for k in range(1, n))


def fft_rule(Xwin, max_frequency_component=1, scale=False):
    if max_frequency_component <= 0:
        return None
    idx, t = kept(Xwin)
    if not t or all(v == t[0] for v in t):
        return None
    n = len(t)
    if scale:
        a = np.array(t)
        t = list(((a - a.mean()) / a.std()).reshape(-1, 1))
    coef = np.fft.fft(t)
    mags = sorted(np.abs(coef.real.ravel()))
    limit = mags[n - max_frequency_component] if max_frequency_component < n else mags[0]
    coef[np.abs(coef.real) >= limit] = 0
    rebuilt = np.fft.ifft(coef).real.ravel()
    return idx[np.where(np.abs(np.array(t).ravel()) > np.max(np.abs(rebuilt)))[0]]


def grubbs_positions(values, alpha, test_type):
    from scipy import stats
    x = np.array(values, dtype=float)
    active, out = list(range(len(x))), []
    while len(active) >= 3:
        v = x[active]
        m, s, n = v.mean(), v.std(ddof=1), len(v)
        if not s > 0:
            break
        if test_type == "two-sided":
            j = int(np.argmax(np.abs(v - m)))
            g, t = abs(v[j] - m) / s, stats.t.isf(alpha / (2 * n), n - 2)
        elif test_type == "one-sided-min":
            j = int(np.argmin(v))
            g, t = (m - v[j]) / s, stats.t.isf(alpha / n, n - 2)
        else:
            j = int(np.argmax(v))
            g, t = (v[j] - m) / s, stats.t.isf(alpha / n, n - 2)
        if not g > (n - 1) / np.sqrt(n) * np.sqrt(t ** 2 / (n - 2 + t ** 2)):
            break
        out.append(active[j])
        del active[j]
    return out


def grubbs_rule(Xwin, alpha=0.05, test_type="two-sided"):
    idx, t = kept(Xwin)
    if not t:
        return None
    found = grubbs_positions(t, alpha, test_type)
    return idx[found] if found else None


def gp_rule(Xwin, confidence_threshold=2.3):
    from sklearn.gaussian_process import GaussianProcessRegressor
    from sklearn.gaussian_process.kernels import RBF, WhiteKernel
    idx, t = kept(Xwin)
    if not t:
        return None
    X = np.atleast_2d(np.arange(0, len(t), 1)).T
    y = np.atleast_2d(t).T
    x_pred = np.atleast_2d(np.linspace(X.min(), X.max(), len(t))).T
    gp = GaussianProcessRegressor(kernel=0.4096 * RBF(length_scale=0.365) + WhiteKernel(noise_level=0.29))
    gp.fit(X, y)
    y_pred, sigma = gp.predict(x_pred, return_std=True)
    if y_pred.ndim == 1:
        y_pred = y_pred.reshape(-1, 1)
    y_pred = np.concatenate(y_pred, axis=0)
    half = confidence_threshold * sigma
    out = []
    for i, v in enumerate(t):
        lo, hi = y_pred[i] - half[i], y_pred[i] + half[i]
        if lo > hi:
            lo, hi = hi, lo
        if not (v >= lo and v <= hi):
            out.append(i)
    return idx[out]


def mask(X, rule, w=10, truth=False, skip=None):
    """The frame over a numeric table; `skip(window)` true leaves a window out (the cells it would mark
    are returned as the second value so callers can compare the rest)."""
    X = np.asarray(X, dtype=float)
    if X.ndim == 1:
        X = X[:, None]
    out = np.zeros(X.shape)
    skipped = np.zeros(X.shape, dtype=bool)
    for c in range(X.shape[1]):
        col = X[:, c]
        for k in range(w, len(col), w):
            win = col[k - w:k + w]
            if skip is not None and skip(win):
                skipped[k - w:k + w, c] = True
                continue
            r = rule(win)
            if r is None or (truth and not r):
                continue
            for item in r:
                out[k + item - w, c] = 1.0
    return (out, skipped) if skip is not None else out
