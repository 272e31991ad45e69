"""Principal component pursuit: RobustPCA().transform against the same iteration in numpy.

A seeded low-rank table (rank 5, normal factors) with sparse outliers (2 % of the cells
shifted by +-10), at 20,000 x 50 and at 2,000 x 100.  Ours: `RobustPCA().transform(X)` with
the default parameters (the iteration in C++ without the GIL, a thin SVD per iteration).
numpy: the iteration as a user transcribes it (`np.linalg.svd(full_matrices=False)` and array
expressions), with the same mu, Lambda and threshold.  One run each (a decomposition is
hundreds of SVDs); the iteration counts and the largest |L_ours - L_numpy| are reported.
"""
import time

import numpy as np

import _harness as H

SHAPES = [(20_000, 50), (2_000, 100)]


def table(n, m, seed=0):
    rng = np.random.default_rng(seed)
    low = rng.normal(size=(n, 5)) @ rng.normal(size=(5, m))
    mask = rng.random((n, m)) < 0.02
    return low + mask * rng.choice([-10.0, 10.0], size=(n, m))


def numpy_pursuit(X, max_iter=1000):
    n, m = X.shape
    mu = n * m / (4 * np.sum(np.power((n, m), 2)))
    lam = 1 / np.sqrt(max(n, m))
    mu_inv = 1 / mu
    tol = 1e-7 * np.sum(np.power(np.abs(X), 2))
    S = np.zeros(X.shape)
    Y = np.zeros(X.shape)
    L = np.zeros(X.shape)
    err, it = np.inf, 0

    def shrink(M, tau):
        return np.sign(M) * np.maximum(np.abs(M) - tau, np.zeros(M.shape))

    while err > tol and it < max_iter:
        U, s, V = np.linalg.svd(X - S + mu_inv * Y, full_matrices=False)
        L = U @ (np.diag(shrink(s, mu_inv)) @ V)
        S = shrink(X - L + mu_inv * Y, mu_inv * lam)
        Y = Y + mu * (X - L - S)
        err = np.sum(np.power(np.abs(X - L - S), 2))
        it += 1
    return L, it


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.drell.preprocessing.robust_principal_components import RobustPCA
    out = {}
    for n, m in SHAPES:
        X = table(n, m)
        # the all-core numpy peer at its best BLAS thread setting (found on its own run)
        found = H.best_peer_setting(lambda: numpy_pursuit(X)) if mode == "all" else None
        with H.at_peer_setting(found["kept"] if found else (None, None)):
            t0 = time.perf_counter()
            Lr, it_np = numpy_pursuit(X)
            t_np = time.perf_counter() - t0
        rp = RobustPCA()
        t0 = time.perf_counter()
        L = rp.transform(X)
        t_ours = time.perf_counter() - t0
        # our iteration count: the smallest budget that reproduces the converged result
        it_ours = None
        if it_np < 1000:
            short = RobustPCA(max_iter=it_np - 1).transform(X)
            exact = RobustPCA(max_iter=it_np).transform(X)
            it_ours = it_np if (np.array_equal(exact, L) and not np.array_equal(short, L)) else -1
        diff = float(np.max(np.abs(L - Lr)))
        rel = diff / float(np.max(np.abs(Lr)))
        print(f"  ({mode}) {n} x {m}: ours {H.fmt_time(t_ours)}, numpy {H.fmt_time(t_np)}, "
              f"iterations numpy {it_np} ours {it_ours}, max |dL| {diff:.2e} (rel {rel:.1e})", flush=True)
        out[f"{n}x{m}"] = dict(ours=t_ours, numpy=t_np, it_np=it_np, it_ours=it_ours, diff=diff, rel=rel,
                               peer_setting=found)
    return out


def report(figures, args):
    lines = ["# RobustPCA: principal component pursuit vs numpy", "",
             "Rank-5 table with 2 % outliers; default parameters; one run per side. " + H.setup_lines(figures), "",
             "| shape | mode | ours | numpy | numpy / ours | iterations (numpy / ours) | max abs dL | relative |",
             "|---|---|---|---|---|---|---|---|"]
    dropped = H.still_slower(figures)
    for mode in ("one", "all"):
        for key, f in figures[mode].items():
            if key.startswith("_"):
                continue
            ratio = H.DROPPED if mode == "all" and f"{key} / numpy" in dropped else H.fmt_ratio(f['numpy'], f['ours'])
            lines.append(f"| {key} | {'one core' if mode == 'one' else 'all cores'} | {H.fmt_time(f['ours'])} | "
                         f"{H.fmt_time(f['numpy'])} | {ratio} | "
                         f"{f['it_np']} / {f['it_ours']} | {f['diff']:.2e} | {f['rel']:.1e} |")
    lines += ["", "Iterations of ours: the budget k for which RobustPCA(max_iter=k) reproduces the default "
              "result exactly and k - 1 does not (-1: not the numpy count).",
              "", "Share of our time in the singular-value thresholding (thin SVD as a tall-skinny QR): "
              "`zentra_kernel_bench --benchmark_filter=Pursuit` (bench/cpp/robust_pca_kernels.cpp) reports it "
              "as `svd_share`."]
    lines += H.peer_setting_lines({key: f["peer_setting"] for key, f in figures.get("all", {}).items()
                                   if not key.startswith("_") and f.get("peer_setting")},
                                  "one run of the numpy pursuit")
    return "robust_pca_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy",))
