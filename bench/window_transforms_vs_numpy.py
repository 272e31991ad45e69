"""Flatten.fit_transform and TimeTensorTransformer.transform against numpy.

50,000 rows x 20 columns (all columns are features and targets), look-back 48,
horizon 12.  The numpy way is what a user writes: sliding_window_view, then a
transpose/reshape copied into a contiguous array.  The memory copy is a plain copy
of arrays holding the same output bytes: `copy` allocates fresh arrays (as every
transform does), `copyto` writes into arrays that already exist (the cost of the bytes
alone, without page faults).  Each figure is the median of several runs.
"""
import statistics
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import Flatten, TimeTensorTransformer

ROWS, COLS, LOOKBACK, HORIZON = 50_000, 20, 48, 12
REPEATS = 7


def median_time(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times)


def numpy_windows(X):
    W = len(X) - LOOKBACK - HORIZON + 1
    windows = np.ascontiguousarray(sliding_window_view(X, LOOKBACK, axis=0)[:W].transpose(0, 2, 1))
    targets = np.ascontiguousarray(sliding_window_view(X[LOOKBACK:], HORIZON, axis=0)[:W].transpose(0, 2, 1))
    return windows, targets


def numpy_flatten(X):
    windows, targets = numpy_windows(X)
    return windows.reshape(len(windows), -1), targets.reshape(len(targets), -1)


def main():
    X = np.random.default_rng(0).normal(size=(ROWS, COLS))
    cols = list(range(COLS))
    params = dict(feature_columns=cols, target_columns=cols, lookback_win=LOOKBACK, pred_win=HORIZON)
    flatten = Flatten(**params)
    windows = TimeTensorTransformer(**params).fit(X)

    # Same results as numpy before timing anything.
    for ours, ref in zip(flatten.fit_transform(X), numpy_flatten(X)):
        assert np.array_equal(ours, ref)
    for ours, ref in zip(windows.transform(X), numpy_windows(X)):
        assert np.array_equal(ours, ref)
    out = numpy_flatten(X)
    print(f"output: {out[0].shape} rows + {out[1].shape} targets, {sum(a.nbytes for a in out) / 1e6:.0f} MB")

    copy_time = median_time(lambda: (out[0].copy(), out[1].copy()))
    dest = [np.empty_like(a) for a in out]
    copyto_time = median_time(lambda: [np.copyto(d, a) for d, a in zip(dest, out)])
    print(f"memory copy of the output: copy {copy_time * 1e3:.1f} ms, copyto {copyto_time * 1e3:.1f} ms")
    print(f"{'':34s}{'ours':>9s}{'numpy':>9s}{'numpy/ours':>12s}{'ours/copy':>11s}{'ours/copyto':>13s}")
    for name, ours, ref in [
        ("Flatten.fit_transform", lambda: flatten.fit_transform(X), lambda: numpy_flatten(X)),
        ("TimeTensorTransformer.transform", lambda: windows.transform(X), lambda: numpy_windows(X)),
    ]:
        t_ours, t_ref = median_time(ours), median_time(ref)
        print(f"{name:34s}{t_ours * 1e3:7.1f}ms{t_ref * 1e3:7.1f}ms"
              f"{t_ref / t_ours:11.2f}x{t_ours / copy_time:10.2f}x{t_ours / copyto_time:12.2f}x")


if __name__ == "__main__":
    main()
