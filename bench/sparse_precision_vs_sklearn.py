"""Sparse precision estimators: `GraphQUIC.fit` (the Newton loop with coordinate-descent
directions in C++ on Eigen, GIL released) against scikit-learn `graphical_lasso` on the SAME
problem, and many small `GraphPgscps(sparsity=1, reg=0.1).fit` calls (the relationship road: one
fit per sliding window) against as many `GraphicalLasso().fit` calls on the same windows.

Large fits: p = 50, 100 and 200 columns, n = 5p rows drawn from a Gaussian whose precision is
sparse (a chain plus a few random links); `regularize_param` = `alpha` = 0.1.  GraphQUIC
penalises every entry of the precision, `graphical_lasso` only the off-diagonal ones; the peer
is therefore given S + alpha I (with S the empirical covariance), whose objective differs from
GraphQUIC's only by alpha * trace(P) = alpha * sum |P_ii|: both minimise

    f(P) = trace(S P) - log det P + alpha * sum_ij |P_ij|

and both solutions are scored with this f.  Both timed calls start from the table X (the
empirical covariance is part of each).  Non-zeros are counted exactly (entries != 0).
Small fits: 50 x 10 windows of one seeded series table.
"""
import numpy as np

import _harness as H

SIZES = (50, 100, 200)
ALPHA = 0.1
RUNS = 7
WINDOWS = 5000
# Both sides at their default stop settings (written out): on these problems both reach the
# common optimum, within 1e-8 relative of a tightly solved reference (columns of the table).
OURS = {"tol": 1e-5}
PEER = {"tol": 1e-4, "enet_tol": 1e-4, "max_iter": 100}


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


def objective(S, P, lam):
    sign, logdet = np.linalg.slogdet(P)
    return float(np.sum(S * P) - (logdet if sign > 0 else -np.inf) + lam * np.abs(P).sum())


def measure(mode, args):
    H.quiet()
    from sklearn.covariance import GraphicalLasso, empirical_covariance, graphical_lasso
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver import GraphPgscps
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import GraphQUIC, graph_quic
    rows = []
    for p in SIZES:
        X = sparse_gaussian(p)
        S = empirical_covariance(X)
        ours = GraphQUIC(regularize_param=ALPHA, **OURS)
        peer_out = {}

        def peer():
            Sp = empirical_covariance(X) + ALPHA * np.eye(p)
            peer_out["precision"] = graphical_lasso(Sp, alpha=ALPHA, **PEER)[1]

        times = H.median_times({"zentra": lambda: ours.fit(X), "sklearn": peer}, RUNS)
        reference = graph_quic(S, regularize_param=ALPHA, tol=1e-15, max_iter=200)[0]
        f_ref = objective(S, reference, ALPHA)
        f_ours, f_peer = objective(S, ours.precision_, ALPHA), objective(S, peer_out["precision"], ALPHA)
        rows.append({"p": p, "zentra": times["zentra"], "sklearn": times["sklearn"],
                     "nnz": int(np.count_nonzero(ours.precision_ != 0)),
                     "nnz_peer": int(np.count_nonzero(peer_out["precision"] != 0)),
                     "cost": f_ours, "cost_peer": f_peer, "cost_ref": f_ref,
                     "rel": abs(f_ours - f_peer) / abs(f_peer), "rel_ref": abs(f_ours - f_ref) / abs(f_ref),
                     "rel_ref_peer": abs(f_peer - f_ref) / abs(f_ref), "iters": int(ours.n_iter_) + 1})
        print(f"  p={p}: zentra {H.fmt_time(times['zentra'])}, sklearn {H.fmt_time(times['sklearn'])}, ratio "
              f"{H.fmt_ratio(times['sklearn'], times['zentra'])}; objectives {f_ours:.12g} / {f_peer:.12g} "
              f"(rel. diff {rows[-1]['rel']:.1e}); nnz {rows[-1]['nnz']} / {rows[-1]['nnz_peer']}", flush=True)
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

    t_ours = H.median_time(ours_all, 3)[0] / WINDOWS
    t_peer = H.median_time(peer_all, 3)[0] / 500
    print(f"  small fits: zentra {H.fmt_time(t_ours)}, sklearn {H.fmt_time(t_peer)} per fit, ratio "
          f"{H.fmt_ratio(t_peer, t_ours)}", flush=True)
    return {"rows": rows, "small": {"zentra": t_ours, "sklearn": t_peer}}


def report(figures, args):
    lines = [
        "# Sparse precision estimators against scikit-learn graphical_lasso",
        "",
        f"Large fits: n = 5p rows from a Gaussian with a sparse precision (chain plus p/10 random links); the same "
        f"problem on both sides: minimise trace(S P) - log det P + {ALPHA} * sum_ij |P_ij| (every entry "
        f"penalised), GraphQUIC(regularize_param={ALPHA}, tol={OURS['tol']:g}).fit(X) against "
        f"graphical_lasso(S + {ALPHA} I, alpha={ALPHA}, tol={PEER['tol']:g}, enet_tol={PEER['enet_tol']:g}) "
        f"(its off-diagonal penalty plus {ALPHA} * trace(P) is the same objective); both timed from X, the "
        f"empirical covariance included. Objectives: both solutions scored with that objective; rel. diff is "
        f"|f(zentra) - f(sklearn)| / |f(sklearn)|, and the reference is GraphQUIC's solver run to tol 1e-15. "
        f"Non-zeros counted exactly (entries != 0). Small fits: GraphPgscps(sparsity=1, reg=0.1).fit on "
        f"{WINDOWS:,} windows of 50 x 10 against GraphicalLasso().fit per window (timed on the first 500 "
        f"windows, per fit). The machine is shared with other work while measuring: every large-fit time is the "
        f"median of {RUNS} interleaved runs after a warm-up, every small-fit time the median of 3 runs.",
        "",
        H.setup_lines(figures),
        "",
        "| p | zentra one core | sklearn one core | Ratio | zentra all cores | sklearn all cores | Ratio "
        "| objective zentra | objective sklearn | rel. diff | rel. to reference (zentra / sklearn) "
        "| nnz (zentra / sklearn) | outer iterations |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for one, allc in zip(figures["one"]["rows"], figures["all"]["rows"]):
        lines.append(f"| {one['p']} | {H.fmt_time(one['zentra'])} | {H.fmt_time(one['sklearn'])} "
                     f"| {H.fmt_ratio(one['sklearn'], one['zentra'])} | {H.fmt_time(allc['zentra'])} "
                     f"| {H.fmt_time(allc['sklearn'])} | {H.fmt_ratio(allc['sklearn'], allc['zentra'])} "
                     f"| {one['cost']:.12g} | {one['cost_peer']:.12g} | {one['rel']:.1e} "
                     f"| {one['rel_ref']:.1e} / {one['rel_ref_peer']:.1e} | {one['nnz']} / {one['nnz_peer']} "
                     f"| {one['iters']} |")
    o, a = figures["one"]["small"], figures["all"]["small"]
    lines += ["", "| Small fits, per fit | zentra one core | sklearn one core | Ratio | zentra all cores "
              "| sklearn all cores | Ratio |", "|---|---|---|---|---|---|---|",
              f"| 50 x 10 | {H.fmt_time(o['zentra'])} | {H.fmt_time(o['sklearn'])} "
              f"| {H.fmt_ratio(o['sklearn'], o['zentra'])} | {H.fmt_time(a['zentra'])} "
              f"| {H.fmt_time(a['sklearn'])} | {H.fmt_ratio(a['sklearn'], a['zentra'])} |"]
    return "sparse_precision_vs_sklearn.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report)
