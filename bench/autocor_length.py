"""The autocor_length window feature against statsmodels' FFT autocorrelation.

For seeded series that decorrelate at once (noise), after a few lags (AR(1), phi 0.9)
and after many (random walk, trend), at several lengths: our feature against
statsmodels' acf(fft=True) over every lag followed by the first lag below 1/e.  Prints
the answers of both sides and wall times (best of repeated runs after a warm-up).
"""
import os
import sys

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(os.path.dirname(_HERE), "build", "python"))  # after PYTHONPATH

import time  # noqa: E402

import numpy as np  # noqa: E402
from statsmodels.tsa.stattools import acf  # noqa: E402

from zentra_ts_libs.deps.drell.feature_engineering.timeseries import functions as fn  # noqa: E402

SEED = 42
LENGTHS = (256, 1000, 16000, 100000)


def best_time(f, runs):
    f()
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def statsmodels_length(x):
    r = acf(x, nlags=len(x) - 1, fft=True)
    below = np.flatnonzero(r[1:] < np.exp(-1.0))
    return int(below[0]) + 1 if below.size else len(x)


def series(kind, n, rng):
    e = rng.normal(size=n)
    if kind == "noise":
        return e
    if kind == "ar 0.9":
        x = np.empty(n)
        v = 0.0
        for t in range(n):
            v = 0.9 * v + e[t]
            x[t] = v
        return x
    if kind == "walk":
        return np.cumsum(e)
    return 0.01 * np.arange(n) + e  # trend


def main():
    rng = np.random.default_rng(SEED)
    print(f"{'series':8} {'n':>7} {'ours':>6} {'sm':>6} {'ours ms':>9} {'sm ms':>9}")
    for n in LENGTHS:
        runs = 20 if n <= 16000 else 5
        for kind in ("noise", "ar 0.9", "walk", "trend"):
            x = series(kind, n, rng)
            ours, theirs = fn.autocor_length(x), statsmodels_length(x)
            t_ours = best_time(lambda: fn.autocor_length(x), runs)
            t_sm = best_time(lambda: acf(x, nlags=n - 1, fft=True), runs)
            print(f"{kind:8} {n:7d} {ours:6d} {theirs:6d} {1e3 * t_ours:9.3f} {1e3 * t_sm:9.3f}")


if __name__ == "__main__":
    main()
