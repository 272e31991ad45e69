"""The discord-aware matrix profile search written with numpy and SciPy, step by step as the
detector runs it: MASS through scipy.signal.convolve and cumulative sums, the backward search over
doubling segments, the forward pruning, the exact training prefix and the fitting and scoring
loops in Python.  Used by the detector's tests and by its benchmark as the reference.

Three rules of the detector are followed here as well: a window holding a NaN or an infinity gets
NaN statistics while the others keep theirs, only a finite score raises the best-so-far, and a
window whose correlation with the query lies within EXACT_MATCH_GAP of 1 counts as an exact match
(distance 0) in the pruning and in the backward search's stop.
"""
import math

import numpy as np
from scipy.signal import convolve


EXACT_MATCH_GAP = 1e-9


def exact_match(d, m):
    """Profile distances d = sqrt(|2m(1 - r)|) of exact matches: |1 - r| <= EXACT_MATCH_GAP."""
    return np.asarray(d) ** 2 <= 2 * m * EXACT_MATCH_GAP


def mean_std(ts, m):
    ts = np.asarray(ts, dtype=float)
    bad = ~np.isfinite(ts)
    clean = np.where(bad, 0.0, ts)
    s = np.insert(np.cumsum(clean), 0, 0)
    sq = np.insert(np.cumsum(clean ** 2), 0, 0)
    nb = np.insert(np.cumsum(bad), 0, 0)
    seg, seg_sq = s[m:] - s[:-m], sq[m:] - sq[:-m]
    mean = seg / m
    with np.errstate(invalid="ignore"):
        std = np.sqrt(seg_sq / m - mean ** 2)
    holed = (nb[m:] - nb[:-m]) > 0
    mean[holed] = np.nan
    std[holed] = np.nan
    return mean, std


def mass(Q, T):
    m, n = len(Q), len(T)
    if not np.all(np.isfinite(Q)):
        return np.full(n - m + 1, np.inf)
    if m <= 2:
        raise ValueError("All window sizes must be greater than or equal to three")
    if m > n:
        raise ValueError(f"The window size must be less than or equal to {n}")
    M_T, S_T = mean_std(T, m)
    T = np.where(np.isfinite(T), T, 0.0)
    QT = convolve(np.flipud(Q), T)[m - 1:n].real
    q1, sq = mean_std(Q, m)
    q1, sq = q1[0], sq[0]
    with np.errstate(divide="ignore", invalid="ignore"):
        d2 = np.abs(2 * m * (1.0 - (QT - m * q1 * M_T) / (m * sq * S_T)))
    return np.sqrt(d2)


def first_min(p):
    if len(p) == 0:
        raise ValueError("empty profile")
    if np.isnan(p[0]):
        return p[0]
    return np.nanmin(p) if not np.all(np.isnan(p)) else p[0]


def pow2(p):
    return 2 ** int(math.ceil(math.log2(p)))


class Search:
    def __init__(self, w=50, lookahead_factor=32, lookaback_factor=16, schedule=None):
        self.w = w
        self.x_lag = pow2(lookaback_factor * w)
        self.lookahead = pow2(lookahead_factor * w)
        self.bsf = 0
        self.schedule = schedule  # a list that receives the (start, end) of every searched stretch

    def profile(self, X, i, a, b):
        if self.schedule is not None:
            self.schedule.append((a, b))
        return mass(X[i:i + self.w], X[a:b])

    def backward(self, X, i):
        w = self.w
        amp = np.inf
        prefix = pow2(w)
        max_lag = min(self.x_lag if self.x_lag else i, i)
        first, k = True, 0
        while amp >= self.bsf:
            if prefix >= max_lag:
                amp = first_min(self.profile(X, i, i - max_lag, i))
                if amp > self.bsf and np.isfinite(amp):
                    self.bsf = amp
                break
            if first:
                first = False
                amp = first_min(self.profile(X, i, i - prefix, i))
            else:
                start = i - prefix + k * w
                end = int(i - prefix / 2 + k * w)
                amp = first_min(self.profile(X, i, start, end))
            if amp < self.bsf:
                break
            if exact_match(amp, w):
                break
            prefix *= 2
            k += 1
        return amp

    def forward(self, X, i, PV):
        w = self.w
        start = i + w
        end = min(start + self.lookahead, len(X))
        if start < end and end - start > w:
            d = self.profile(X, i, start, end)
            PV[start + np.flatnonzero(d < self.bsf)] = 0
            PV[start + np.flatnonzero(exact_match(d, w))] = 0

    def training(self, X, aMP, PV):
        w, n = self.w, len(X)
        sp = 4 * w
        for i in range(sp, min(sp + 16 * w, len(PV))):
            if PV[i] == 0:
                v = aMP[i - 1] - 1e-11
                aMP[i] = v if v > 0 else 0
                continue
            if i + w > n:
                break
            aMP[i] = first_min(mass(X[i:i + w], X[:i]))
            finite = aMP[np.isfinite(aMP)]
            self.bsf = finite.max() if len(finite) else 0.0
            start = min(i + w, n)
            end = min(start + self.lookahead, n)
            if self.lookahead > 0 and end - start + 1 > w:
                d = mass(X[i:i + w], X[start:end])
                PV[start + np.flatnonzero(d < self.bsf)] = 0
                PV[start + np.flatnonzero(exact_match(d, w))] = 0

    def fit(self, X, handle_training=True):
        n, w = len(X), self.w
        aMP, PV = np.zeros(n), np.ones(n, dtype=np.int64)
        self.bsf = 0
        if handle_training:
            self.training(X, aMP, PV)
        for i in range(4 * w, n - w + 1):
            if PV[i] == 0:
                continue
            aMP[i] = self.backward(X, i)
            self.forward(X, i, PV)
        return aMP, PV

    def score(self, X):
        n, w = len(X), self.w
        aMP, PV = np.zeros(n), np.ones(n, dtype=np.int64)
        for i in range(4 * w, n - w + 1):
            if PV[i] == 0:
                aMP[i] = max(aMP[i - 1] - 1e-5, 0.0)
                continue
            aMP[i] = self.backward(X, i)
            self.forward(X, i, PV)
        return aMP, PV
