"""PercentileApproximator.transform against the numpy form a user would write.

Work on every side: 1,000,000 x 8 float64 values (0.1 % NaN), each replaced by the nearest of
its column's six percentile edges (ties to the lower edge, NaN to edge 0).

- The sampler: PercentileApproximator(n_bins=5).transform (fitted on the same table).
- numpy: np.abs(X[:, :, None] - buckets[None]).argmin(-1), then the edges taken with
  np.take_along_axis: the same result, NaN included (checked equal).
- A plain copy of the output bytes (np.copyto into a preallocated array): the floor.
"""
import numpy as np

import _harness as H

ROWS, COLS = 1_000_000, 8


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.drell.preprocessing.timeseries.percentile_approximation import PercentileApproximator

    rng = np.random.default_rng(3)
    X = rng.normal(size=(ROWS, COLS))
    X[rng.random(X.shape) < 0.001] = np.nan
    p = PercentileApproximator(n_bins=5).fit(X)
    b = p.buckets

    def numpy_form():
        idx = np.abs(X[:, :, None] - b[None]).argmin(-1)
        return np.take_along_axis(np.broadcast_to(b[None], (ROWS, COLS, b.shape[1])), idx[:, :, None], -1)[:, :, 0]

    dst = np.empty_like(X)
    times = H.median_times({"sampler": lambda: p.transform(X), "numpy": numpy_form,
                            "copy": lambda: np.copyto(dst, X)}, 5)
    equal = bool(np.array_equal(p.transform(X), numpy_form(), equal_nan=True))
    return {**times, "equal": equal}


def report(figures, args):
    lines = ["# Percentile approximation sampler against numpy", "",
             f"{ROWS:,} x {COLS} float64, 0.1 % NaN, n_bins 5.", "", H.setup_lines(figures), "",
             "| mode | sampler | numpy | copy of the output | numpy / sampler | sampler / copy | equal |",
             "|---|---|---|---|---|---|---|"]
    for mode, f in figures.items():
        lines.append(f"| {'one core' if mode == 'one' else 'all cores'} | {H.fmt_time(f['sampler'])} | "
                     f"{H.fmt_time(f['numpy'])} | {H.fmt_time(f['copy'])} | {H.fmt_ratio(f['numpy'], f['sampler'])} | "
                     f"{f['sampler'] / f['copy']:.1f} | {f['equal']} |")
    return "samplers_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy",))
