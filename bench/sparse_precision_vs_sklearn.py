"""Sparse precision estimators: `GraphQUIC.fit` (the Newton loop with coordinate-descent
directions in C++ on Eigen, GIL released) against scikit-learn `GraphicalLasso.fit` on the same
tables, and many small `GraphPgscps(sparsity=1, reg=0.1).fit` calls (the relationship road: one
fit per sliding window) against as many `GraphicalLasso().fit` calls on the same windows.

Large fits: p = 100 and p = 300 columns, n = 5p rows drawn from a Gaussian whose precision is
sparse (a chain plus a few random links); `regularize_param` = `alpha` = 0.1. Each solution is
scored under its own problem (GraphQUIC penalises the diagonal as well, the peer does not).
Small fits: 50 x 10 windows of one seeded series table.
"""
import numpy as np

import _harness as H

SIZES = (100, 300)
WINDOWS = 5000


def sparse_gaussian(p, seed=0):
    rng = np.random.default_rng(seed)
    P = np.eye(p) * 1.5
    for i in range(p - 1):
        P[i, i + 1] = P[i + 1, i] = 0.4
    for _ in range(p // 10):
        i, j = rng.choice(p, 2, replace=False)
        P[i, j] = P[j, i] = 0.2
    P += np.eye(p) * max(0.0, 0.1 - np.linalg.eigvalsh(P).min())
    C = np.linalg.inv(P)
    return rng.multivariate_normal(np.zeros(p), C, size=5 * p)


def quic_cost(S, P, lam):
    return float(np.sum(S * P) - np.linalg.slogdet(P)[1] + lam * np.abs(P).sum())


def glasso_cost(S, P, lam):
    off = np.abs(P).sum() - np.abs(np.diag(P)).sum()
    return float(np.sum(S * P) - np.linalg.slogdet(P)[1] + lam * off)


def measure(mode, args):
    H.quiet()
    from sklearn.covariance import GraphicalLasso, empirical_covariance
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver import GraphPgscps
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import GraphQUIC
    rows = []
    for p in SIZES:
        X = sparse_gaussian(p)
        S = empirical_covariance(X)
        ours, peer = GraphQUIC(regularize_param=0.1), GraphicalLasso(alpha=0.1)
        runs = 3 if p <= 100 else 1
        times = H.median_times({"zentra": lambda: ours.fit(X), "sklearn": lambda: peer.fit(X)}, runs)
        rows.append({"p": p, "zentra": times["zentra"], "sklearn": times["sklearn"],
                     "nnz": int(np.count_nonzero(ours.precision_)), "nnz_peer": int(np.count_nonzero(peer.precision_)),
                     "cost": quic_cost(S, ours.precision_, 0.1), "cost_peer": glasso_cost(S, peer.precision_, 0.1),
                     "iters": int(ours.n_iter_) + 1, "last_diff": abs(ours.costs[-1] - ours.costs[-2]) /
                     abs(ours.costs[-1])})
        print(f"  p={p}: zentra {H.fmt_time(times['zentra'])}, sklearn {H.fmt_time(times['sklearn'])}, ratio "
              f"{H.fmt_ratio(times['sklearn'], times['zentra'])}", flush=True)
    rng = np.random.default_rng(1)
    series = np.cumsum(rng.normal(size=(WINDOWS + 49, 10)), axis=0) * 0.1 + rng.normal(size=(WINDOWS + 49, 10))
    windows = [series[k:k + 50] for k in range(WINDOWS)]

    def ours_all():
        for w in windows:
            GraphPgscps(sparsity=1, reg=0.1).fit(w)

    def peer_all():
        for w in windows[:500]:
            try:
                GraphicalLasso().fit(w)
            except FloatingPointError:
                pass

    t_ours = H.median_time(ours_all, 1)[0] / WINDOWS
    t_peer = H.median_time(peer_all, 1)[0] / 500
    print(f"  small fits: zentra {H.fmt_time(t_ours)}, sklearn {H.fmt_time(t_peer)} per fit, ratio "
          f"{H.fmt_ratio(t_peer, t_ours)}", flush=True)
    return {"rows": rows, "small": {"zentra": t_ours, "sklearn": t_peer}}


def report(figures, args):
    lines = [
        "# Sparse precision estimators against scikit-learn GraphicalLasso",
        "",
        "Large fits: n = 5p rows from a Gaussian with a sparse precision (chain plus p/10 random links); "
        "`regularize_param` = `alpha` = 0.1; objectives each under its own problem (GraphQUIC: L1 over every "
        "entry; GraphicalLasso: off-diagonal only). Small fits: GraphPgscps(sparsity=1, reg=0.1).fit on 5,000 "
        "windows of 50 x 10 against GraphicalLasso().fit per window (timed on the first 500 windows, per fit). "
        "Times: medians after a warm-up.",
        "",
        H.setup_lines(figures),
        "",
        "| p | zentra one core | sklearn one core | Ratio | zentra all cores | sklearn all cores | Ratio "
        "| nnz (zentra / sklearn) | objective (zentra / sklearn) | outer iterations, last rel. change |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for one, allc in zip(figures["one"]["rows"], figures["all"]["rows"]):
        lines.append(f"| {one['p']} | {H.fmt_time(one['zentra'])} | {H.fmt_time(one['sklearn'])} "
                     f"| {H.fmt_ratio(one['sklearn'], one['zentra'])} | {H.fmt_time(allc['zentra'])} "
                     f"| {H.fmt_time(allc['sklearn'])} | {H.fmt_ratio(allc['sklearn'], allc['zentra'])} "
                     f"| {one['nnz']} / {one['nnz_peer']} | {one['cost']:.6g} / {one['cost_peer']:.6g} "
                     f"| {one['iters']}, {one['last_diff']:.1e} |")
    o, a = figures["one"]["small"], figures["all"]["small"]
    lines += ["", "| Small fits, per fit | zentra one core | sklearn one core | Ratio | zentra all cores "
              "| sklearn all cores | Ratio |", "|---|---|---|---|---|---|---|",
              f"| 50 x 10 | {H.fmt_time(o['zentra'])} | {H.fmt_time(o['sklearn'])} "
              f"| {H.fmt_ratio(o['sklearn'], o['zentra'])} | {H.fmt_time(a['zentra'])} "
              f"| {H.fmt_time(a['sklearn'])} | {H.fmt_ratio(a['sklearn'], a['zentra'])} |"]
    return "sparse_precision_vs_sklearn.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
