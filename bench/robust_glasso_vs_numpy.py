"""Robust graphical-lasso cleaning: `RobustGGM.transform` (the ADMM in C++, Eigen's symmetric
eigen-solver, GIL released) against the same updates written with numpy (`np.linalg.eigh`,
`np.matrix`), as a user would transcribe them.

Input: the covariance matrix of seeded random data (4p rows of correlated columns) with one
outlying pair of entries, p = 20 and p = 100; both sides run to the same iteration count (the
numpy side's converged count, given to both as the limit).  Reported: both times, the ratio,
the iteration counts and the largest |dL| relative to the largest |L|.
"""
import numpy as np

import _harness as H

SIZES = (20, 100)
PHO, LAMBDA = 0.1, 0.5


def numpy_solver(M, pho, lam, max_iteration=1000, epsilon=1e-7):
    M = np.matrix(M)

    def soft(data, value):
        data = np.asarray(data)
        magnitude = np.abs(data)
        with np.errstate(divide="ignore", invalid="ignore"):
            t = 1 - value / magnitude
        np.clip(t, 0, None, out=t)
        return data * t

    def solve_theta(decomp, mu):
        w, Q = np.linalg.eigh(decomp)
        d = w + np.sqrt(w ** 2 + 4 * mu)
        return np.matrix((1.0 / (2 * mu)) * Q * np.diag(d) * Q.T)

    def project(A):
        w, Q = np.linalg.eigh(A)
        return np.matrix(Q * np.diag(np.maximum(w, 0)) * Q.T)

    U1 = U2 = Z = theta = theta_temp = L = M * 0.0
    S = M - L
    mu, it = 0.2, 0
    while True:
        it += 1
        if it > max_iteration:
            break
        S = np.matrix(soft((M - L) + (1.0 / mu) * U2, lam / mu))
        L = project((M - S) + (1.0 / mu) * (U2 - theta))
        U2 = U2 + mu * ((M - L) - S)
        theta = solve_theta(mu * (Z - U1) - L, mu)
        Z = np.matrix(soft(theta + U1, pho / mu))
        U1 = (U1 + theta) - Z
        if it >= 2:
            c1 = np.linalg.norm(theta - theta_temp) ** 2 / np.linalg.norm(theta_temp) ** 2
            c2 = np.linalg.norm((M - L) - S) ** 2 / np.linalg.norm(M) ** 2
            if c1 < epsilon and c2 < epsilon:
                break
        mu *= 1.2
        theta_temp = theta.copy()
    return theta, S, L, it


def covariance(p, seed=0):
    rng = np.random.default_rng(seed)
    C = np.cov(rng.normal(size=(4 * p, p)) @ rng.normal(size=(p, p)), rowvar=False)
    C[0, p - 1] = C[p - 1, 0] = C[0, p - 1] + 5.0
    return C


def measure(mode, args):
    H.quiet()
    from zentra_ts_libs.deps.drell.preprocessing.robust_graphical_lasso import RobustGGM
    rows = []
    for p in SIZES:
        M = covariance(p)
        k = numpy_solver(M, PHO, LAMBDA)[3]
        est = RobustGGM(pho=PHO, lambda_=LAMBDA, maxIteration=k)
        runs = 15 if p <= 20 else 5
        # the all-core numpy peer at its best BLAS thread setting (found on its own run)
        found = H.best_peer_setting(lambda: numpy_solver(M, PHO, LAMBDA, k)) if mode == "all" else None

        def peer():
            with H.at_peer_setting(found["kept"] if found else (None, None)):
                return numpy_solver(M, PHO, LAMBDA, k)
        times = H.median_times({"zentra": lambda: est.transform(M), "numpy": peer}, runs)
        ours = est._Robust_glasso_S_first(M, PHO, LAMBDA, k)
        ref = numpy_solver(M, PHO, LAMBDA, k)
        diff = float(np.abs(np.asarray(ours[2]) - np.asarray(ref[2])).max() / np.abs(np.asarray(ref[2])).max())
        rows.append({"p": p, "zentra": times["zentra"], "numpy": times["numpy"], "it": int(ours[3]),
                     "it_numpy": int(ref[3]), "dL": diff, "peer_setting": found})
        print(f"  p={p}: zentra {H.fmt_time(times['zentra'])}, numpy {H.fmt_time(times['numpy'])}, "
              f"ratio {H.fmt_ratio(times['numpy'], times['zentra'])}, iterations {ours[3]} / {ref[3]}, "
              f"max |dL| / max |L| {diff:.1e}", flush=True)
    return {"rows": rows}


def report(figures, args):
    lines = [
        "# Robust graphical lasso: RobustGGM.transform against the same updates in numpy",
        "",
        "Input: the covariance of 4p seeded random rows of p correlated columns, one outlying pair of entries; "
        f"pho {PHO}, lambda_ {LAMBDA}. Both sides run the same number of ADMM iterations (two symmetric "
        "eigen-decompositions each): the numpy side's converged count, given to both as the limit. numpy: "
        "`np.linalg.eigh` and `np.matrix`, BLAS at one thread in the one-core child and at its best setting in "
        "the all-core child (below). Times: medians of interleaved runs after a warm-up.",
        "",
        H.setup_lines(figures),
        "",
        "| p | Iterations (zentra / numpy) | zentra one core | numpy one core | Ratio | zentra all cores "
        "| numpy all cores | Ratio | max abs dL / max abs L |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for one, allc in zip(figures["one"]["rows"], figures["all"]["rows"]):
        lines.append(f"| {one['p']} | {one['it']} / {one['it_numpy']} | {H.fmt_time(one['zentra'])} "
                     f"| {H.fmt_time(one['numpy'])} | {H.fmt_ratio(one['numpy'], one['zentra'])} "
                     f"| {H.fmt_time(allc['zentra'])} | {H.fmt_time(allc['numpy'])} "
                     f"| {H.fmt_ratio(allc['numpy'], allc['zentra'])} | {one['dL']:.1e} |")
    lines += H.peer_setting_lines({f"p = {r['p']}": r["peer_setting"] for r in figures["all"]["rows"]
                                   if r.get("peer_setting")}, "one run of the numpy updates")
    return "robust_glasso_vs_numpy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy",))
