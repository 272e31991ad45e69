"""Covariance window detector: `CovarianceAnomaly().fit(X).predict(X)` (one C++ pass over the
windows: complete rows, sample covariance, Frobenius distance; `n_jobs` 1 and -1) against the
numpy loop a user would write (complete rows, `np.cov`, `np.linalg.norm` per window).

Input: 50,000 x 10 seeded rows with a few missing cells, window 50, "euclidean".
"""
import numpy as np

import _harness as H

N, M, W = 50_000, 10, 50


def table():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, M))
    X[rng.integers(0, N, 200), rng.integers(0, M, 200)] = np.nan
    return X


def numpy_loop(X):
    rows = X[~np.isnan(X).any(axis=1)]
    T = np.cov(rows.T)
    out = np.full(X.shape, np.nan)
    for k in range(len(X) - W + 1):
        win = X[k:k + W]
        win = win[~np.isnan(win).any(axis=1)]
        if len(win) >= 5:
            out[k + W - 1] = np.linalg.norm(T - np.cov(win.T), ord="fro")
    return out


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.covariance_detector import CovarianceAnomaly
    X = table()
    # the all-core numpy peer at its best BLAS thread setting (found on its own run)
    found = H.best_peer_setting(lambda: numpy_loop(X)) if mode == "all" else None

    def peer():
        with H.at_peer_setting(found["kept"] if found else (None, None)):
            return numpy_loop(X)
    times = H.median_times({"one_job": lambda: CovarianceAnomaly(n_jobs=1).fit(X).predict(X),
                            "all_jobs": lambda: CovarianceAnomaly(n_jobs=-1).fit(X).predict(X),
                            "numpy": peer}, 3)
    diff = float(np.nanmax(np.abs(CovarianceAnomaly().fit(X).predict(X) - numpy_loop(X))))
    print(f"  zentra n_jobs=1 {H.fmt_time(times['one_job'])}, n_jobs=-1 {H.fmt_time(times['all_jobs'])}, numpy "
          f"{H.fmt_time(times['numpy'])}, ratios {H.fmt_ratio(times['numpy'], times['one_job'])} / "
          f"{H.fmt_ratio(times['numpy'], times['all_jobs'])}, max |d| {diff:.1e}", flush=True)
    return dict(times, diff=diff, peer_setting=found)


def report(figures, args):
    o, a = figures["one"], figures["all"]
    lines = [
        "# Covariance window detector against the numpy window loop",
        "",
        f"Input: {N:,} x {M} seeded rows with 200 missing cells, window {W}, 'euclidean'. numpy: complete rows, "
        "`np.cov`, `np.linalg.norm` per window. Times: medians of interleaved runs after a warm-up.",
        "",
        H.setup_lines(figures),
        "",
        "| Mode | zentra n_jobs=1 | zentra n_jobs=-1 | numpy | Ratio (n_jobs=1) | Ratio (n_jobs=-1) | max abs difference |",
        "|---|---|---|---|---|---|---|",
    ]
    for name, f in (("one core", o), ("all cores", a)):
        lines.append(f"| {name} | {H.fmt_time(f['one_job'])} | {H.fmt_time(f['all_jobs'])} | {H.fmt_time(f['numpy'])} "
                     f"| {H.fmt_ratio(f['numpy'], f['one_job'])} | {H.fmt_ratio(f['numpy'], f['all_jobs'])} "
                     f"| {f['diff']:.1e} |")
    lines += H.peer_setting_lines({"numpy, all cores": a["peer_setting"]} if a.get("peer_setting") else {},
                                  "one run of the numpy loop")
    return "covariance_windows_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy",))
