"""Sparse precision estimators: `GraphQUIC.fit` (the Newton loop with coordinate-descent
directions in C++ on Eigen, GIL released) against scikit-learn `graphical_lasso` on the SAME
problem, and many small fits (one per sliding window, as the relationship road fits them) on the
same windows on both sides: `GraphQUIC` against `graphical_lasso` on the same problem (the
headline), and the road's own learner `GraphPgscps(sparsity=1, reg=0.1)` against the estimator a
user would reach for, `GraphicalLasso()` (its default alpha 0.01): two different problems, an L0
budget with a ridge term against an L1 penalty, kept as a labelled second row.

Large fits: p = 50, 100, 200 and 400 columns, n = 5p rows drawn from a Gaussian whose precision is
sparse (a chain plus a few random links); `regularize_param` = `alpha` = 0.1.  GraphQUIC
penalises every entry of the precision, `graphical_lasso` only the off-diagonal ones; the peer
is therefore given S + alpha I (with S the empirical covariance), whose objective differs from
GraphQUIC's only by alpha * trace(P) = alpha * sum |P_ii|: both minimise

    f(P) = trace(S P) - log det P + alpha * sum_ij |P_ij|

and both solutions are scored with this f.  Both timed calls start from the table X (the
empirical covariance is part of each).  Non-zeros are counted exactly (entries != 0).
Small fits: 50 x 10 windows of one seeded series table, the same windows for every row.
In the all-core child every peer call runs at its best BLAS thread setting (OpenBLAS at 1 thread and
at every CPU of the child, through threadpoolctl, the faster kept; the table names it).
"""
import numpy as np

import _harness as H

SIZES = (50, 100, 200, 400)
ALPHA = 0.1
RUNS = 7
WINDOWS = 1000
# Both sides at their default stop settings (written out): on these problems both reach the
# common optimum, within 1e-8 relative of a tightly solved reference (columns of the table).
OURS = {"tol": 1e-5}
PEER = {"tol": 1e-4, "enet_tol": 1e-4, "max_iter": 100}


def sparse_gaussian(p, seed=0, n=None):
    """n rows (default 5p) from a Gaussian whose precision is a chain plus p // 10 random links."""
    rng = np.random.default_rng(seed)
    P = np.eye(p) * 1.5
    for i in range(p - 1):
        P[i, i + 1] = P[i + 1, i] = 0.4
    for _ in range(p // 10):
        i, j = rng.choice(p, 2, replace=False)
        P[i, j] = P[j, i] = 0.2
    P += np.eye(p) * max(0.0, 0.1 - np.linalg.eigvalsh(P).min())
    C = np.linalg.inv(P)
    return rng.multivariate_normal(np.zeros(p), C, size=5 * p if n is None else n)


def objective(S, P, lam):
    sign, logdet = np.linalg.slogdet(P)
    return float(np.sum(S * P) - (logdet if sign > 0 else -np.inf) + lam * np.abs(P).sum())


def measure(mode, args):
    H.quiet()
    from sklearn.covariance import GraphicalLasso, empirical_covariance, graphical_lasso
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver import GraphPgscps
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import GraphQUIC, graph_quic
    rows = []
    found = {}  # the peer's best thread setting per row (all-core child)
    for p in SIZES:
        X = sparse_gaussian(p)
        S = empirical_covariance(X)
        ours = GraphQUIC(regularize_param=ALPHA, **OURS)
        peer_out = {}

        def peer_call():
            Sp = empirical_covariance(X) + ALPHA * np.eye(p)
            peer_out["precision"] = graphical_lasso(Sp, alpha=ALPHA, **PEER)[1]

        peer = H.at_best_setting(peer_call, mode, found, f"p = {p}")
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
    small = {}

    # the equal pair: one L1 problem per window, as in the large fits
    quic_out, lasso_out = [None] * WINDOWS, [None] * WINDOWS

    def quic_all():
        for k, w in enumerate(windows):
            quic_out[k] = GraphQUIC(regularize_param=ALPHA, **OURS).fit(w).precision_

    def lasso_all():
        for k, w in enumerate(windows):
            Sp = empirical_covariance(w) + ALPHA * np.eye(w.shape[1])
            try:
                lasso_out[k] = graphical_lasso(Sp, alpha=ALPHA, **PEER)[1]
            except FloatingPointError:
                lasso_out[k] = None

    times = H.median_times({"zentra": quic_all, "sklearn": H.at_best_setting(lasso_all, mode, found, "small fits, "
                                                                            "graphical_lasso")}, 3)
    rel = [abs(objective(empirical_covariance(w), q, ALPHA) - objective(empirical_covariance(w), g, ALPHA))
           / abs(objective(empirical_covariance(w), g, ALPHA))
           for w, q, g in zip(windows, quic_out, lasso_out) if g is not None]
    small["quic"] = {"zentra": times["zentra"] / WINDOWS, "sklearn": times["sklearn"] / WINDOWS,
                     "rel_max": max(rel), "peer_failed": sum(g is None for g in lasso_out)}

    # the road's learner against the default estimator: different problems
    def pgscps_all():
        for w in windows:
            GraphPgscps(sparsity=1, reg=0.1).fit(w)

    failed = [0]

    def estimator_all():
        failed[0] = 0
        for w in windows:
            try:
                GraphicalLasso().fit(w)
            except FloatingPointError:
                failed[0] += 1

    times = H.median_times({"zentra": pgscps_all, "sklearn": H.at_best_setting(estimator_all, mode, found, "small fits, "
                                                                              "GraphicalLasso()")}, 3)
    small["pgscps"] = {"zentra": times["zentra"] / WINDOWS, "sklearn": times["sklearn"] / WINDOWS,
                       "peer_failed": failed[0]}
    for name, f in small.items():
        print(f"  small fits ({name}): zentra {H.fmt_time(f['zentra'])}, sklearn {H.fmt_time(f['sklearn'])} per fit, "
              f"ratio {H.fmt_ratio(f['sklearn'], f['zentra'])}", flush=True)
    return {"rows": rows, "small": small, "peer_settings": found}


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
        f"Non-zeros counted exactly (entries != 0). Small fits: the same {WINDOWS:,} sliding windows of 50 x 10 "
        f"on both sides of both rows, time per fit. Headline, the same problem: GraphQUIC(regularize_param="
        f"{ALPHA}, tol={OURS['tol']:g}).fit(window) against graphical_lasso(S + {ALPHA} I, alpha={ALPHA}) as "
        f"above; max rel. diff is the largest relative difference of the two objectives over the windows. "
        f"Second row, two different problems: GraphPgscps(sparsity=1, reg=0.1).fit (the relationship road's "
        f"learner: an L0 budget of p + 2 off-diagonal entries and a ridge term) against GraphicalLasso().fit (an "
        f"L1 penalty at its default alpha = 0.01). The machine is shared with other work while measuring: every "
        f"large-fit time is the median of {RUNS} interleaved runs after a warm-up, every small-fit time the "
        f"median of 3 interleaved runs after a warm-up. All cores: ours at the package's default threads (GraphQUIC's "
        f"fit runs the BLAS at one thread at every order, so ours runs the code of its one-core column, unpinned), "
        f"every sklearn call at its best BLAS thread setting (named in its cell; the settings tried are listed below the "
        f"tables).",
        "",
        H.setup_lines(figures),
        "",
        "| p | zentra one core | sklearn one core | Ratio | zentra all cores | sklearn all cores | Ratio "
        "| objective zentra | objective sklearn | rel. diff | rel. to reference (zentra / sklearn) "
        "| nnz (zentra / sklearn) | outer iterations |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    found = figures["all"].get("peer_settings", {})

    def kept(label):
        return f" ({H.setting_text(tuple(found[label]['kept']))})" if label in found else ""

    dropped = H.still_slower(figures)

    def all_ratio(path, f):
        return H.DROPPED if path in dropped else H.fmt_ratio(f["sklearn"], f["zentra"])

    for one, allc in zip(figures["one"]["rows"], figures["all"]["rows"]):
        label = f"p = {one['p']}"
        lines.append(f"| {one['p']} | {H.fmt_time(one['zentra'])} | {H.fmt_time(one['sklearn'])} "
                     f"| {H.fmt_ratio(one['sklearn'], one['zentra'])} | {H.fmt_time(allc['zentra'])} "
                     f"| {H.fmt_time(allc['sklearn'])}{kept(label)} "
                     f"| {all_ratio(f'rows / {label} / sklearn', allc)} "
                     f"| {one['cost']:.12g} | {one['cost_peer']:.12g} | {one['rel']:.1e} "
                     f"| {one['rel_ref']:.1e} / {one['rel_ref_peer']:.1e} | {one['nnz']} / {one['nnz_peer']} "
                     f"| {one['iters']} |")
    o, a = figures["one"]["small"], figures["all"]["small"]
    lines += ["", "| Small fits, per fit | zentra one core | sklearn one core | Ratio | zentra all cores "
              "| sklearn all cores | Ratio | max rel. diff of the objectives | sklearn failures |",
              "|---|---|---|---|---|---|---|---|---|"]
    for key, label, peer in (("quic", "50 x 10, the same problem: GraphQUIC / graphical_lasso",
                              "small fits, graphical_lasso"),
                             ("pgscps", "50 x 10, different problems: GraphPgscps(sparsity=1, reg=0.1) / "
                              "GraphicalLasso()", "small fits, GraphicalLasso()")):
        oo, aa = o[key], a[key]
        rel = f"{oo['rel_max']:.1e}" if "rel_max" in oo else "- (different problems)"
        lines.append(f"| {label} | {H.fmt_time(oo['zentra'])} | {H.fmt_time(oo['sklearn'])} "
                     f"| {H.fmt_ratio(oo['sklearn'], oo['zentra'])} | {H.fmt_time(aa['zentra'])} "
                     f"| {H.fmt_time(aa['sklearn'])}{kept(peer)} | {all_ratio(f'small / {key} / sklearn', aa)} | {rel} "
                     f"| {oo['peer_failed']} |")
    lines += H.peer_setting_lines(found, "each sklearn call of the row (the row's own work, once per setting)")
    return "sparse_precision_vs_sklearn.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("sklearn",))
