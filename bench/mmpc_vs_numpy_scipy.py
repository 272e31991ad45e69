"""MMPC causal discovery: one `PartialCorrelationTest.run_test` and a whole `MMPC().fit` against the
same algorithm written with numpy and SciPy, as a user would without the package (no Debian-packaged
library offers this search).

Peer: the lagged table by slicing and `np.column_stack`, its rows permuted with
`np.random.permutation` (the same draws as the package's shuffle), the partial correlation from the
inverse of `np.cov`, the p-value from `scipy.stats.t.sf`; the two phases in plain Python over that
test, one search per target reseeded as the package's search cores are.  The order of the tests is
fixed by the algorithm, so there is one core only.  Checked: equal p-values (within 1e-10), equal
`A_pred` and phase dictionaries, equal generator state afterwards.
"""
from itertools import combinations

import numpy as np

import _harness as H

N_SERIES = 10
TEST_SIZES = (1_000, 10_000, 100_000)
FIT_ROWS = 2_000


# ------------------------------------------------------------------ the peer

def peer_test(data, x, y, z, L):
    from scipy import stats
    T = data.shape[0]
    cols = [data[0:T - L, x], data[L:T, y]]
    for c in [y, *z]:
        cols += [data[L - i:T - i, c] for i in range(1, L + 1)]
    table = np.column_stack(cols)
    table = table[np.random.permutation(len(table))]
    P = np.linalg.inv(np.cov(table, rowvar=False))
    r = -P[0, 1] / np.sqrt(P[0, 0] * P[1, 1])
    n, k = table.shape[0], table.shape[1] - 2
    t = r * np.sqrt((n - 2 - k) / (1 - r * r))
    return float(2 * stats.t.sf(abs(t), n - 2 - k))


def peer_pval(data, x, y, z, L):
    try:
        return peer_test(data, x, y, list(z), L)
    except Exception as e:  # noqa: BLE001 - the search's own fallback
        print("exception found: {}. skipping test.".format(e))
        return 1.0


def peer_fit(data, K=2, alpha=0.2, beta=0.05, tau=1, seed=0):
    T, N = data.shape
    cpc_all, minassocs_all, trimmed_all, pvalues_all = {}, {}, {}, {}
    for j in range(N):
        np.random.seed(seed)
        np.random.shuffle(np.arange(max(T - 2 * tau, 0)))  # the core's row subsample
        pool = [i for i in range(N) if i != j]
        cand, last, mins = [], None, {x: alpha for x in pool}

        def assoc(x, S):
            p = peer_pval(data, x, j, S, tau)
            return alpha - (alpha if alpha < p else p)

        while True:
            max_assoc, max_node = 0, None
            for x in [v for v in pool if v not in cand]:
                if not cand:
                    a = assoc(x, [])
                else:
                    m = mins[x] if mins[x] < alpha else alpha
                    for i in range(len(cand), max(-1, len(cand) - K - 1), -1):
                        if m == 0.0:
                            break
                        for S in combinations(cand, i):
                            if last in S:
                                m = min(m, assoc(x, list(S)))
                    a = m
                mins[x] = a
                if a > max_assoc:
                    max_assoc, max_node = a, x
            if max_assoc > 0:
                cand.append(max_node)
                last = max_node
            else:
                break
        cpc_all[j], minassocs_all[j] = cand, dict(mins)
        rest, p = list(cand), {c: 0.0 for c in cand}
        for _ in range(len(cand)):
            var = rest.pop(0)
            if not rest:
                mp = peer_pval(data, var, j, [], tau)
            else:
                mp = 0.0
                for i in range(len(rest), -1, -1):
                    if mp == 1.0:
                        break
                    for S in combinations(rest, i):
                        mp = max(mp, peer_pval(data, var, j, S, tau))
            p[var] = mp
            if mp == 1:
                del p[var]
            else:
                rest.append(var)
        trimmed_all[j], pvalues_all[j] = rest, p
    A = np.zeros((N, N), dtype=np.int64)
    for j in range(N):
        for c in trimmed_all[j]:
            if pvalues_all[j][c] <= beta:
                A[j, c] = 1
    return A, cpc_all, minassocs_all, trimmed_all, pvalues_all


# ------------------------------------------------------------------ data

def random_series(T, seed=0):
    return np.random.default_rng(seed).normal(size=(T, N_SERIES))


def sparse_system(T, seed=1):
    """Every series has one or two lag-1 parents among the others."""
    rng = np.random.default_rng(seed)
    d = rng.normal(size=(T, N_SERIES))
    parents = {j: [(j + 1) % N_SERIES] + ([(j + 3) % N_SERIES] if j % 2 else []) for j in range(N_SERIES)}
    for t in range(1, T):
        for j, ps in parents.items():
            d[t, j] += sum(0.4 * d[t - 1, p] for p in ps)
    return d


def cpu_median_times(fns, runs):
    """{name: median CPU seconds of the process} of the callables, in interleaved rounds (each
    round calls every one once, after one warm-up round).  CPU time, not wall time: both sides
    run on one thread of a process pinned to one processor, and on a shared, loaded machine the
    wall time of such a process is mostly its wait for that processor."""
    import statistics
    import time
    times = {name: [] for name in fns}
    for round_ in range(runs + 1):
        for name, fn in fns.items():
            c0 = time.process_time()
            fn()
            elapsed = time.process_time() - c0
            if round_:
                times[name].append(elapsed)
    return {name: statistics.median(v) for name, v in times.items()}


def same_state(a, b):
    return a[0] == b[0] and np.array_equal(a[1], b[1]) and a[2:] == b[2:]


def measure(mode, args):
    H.quiet()
    import pandas as pd
    from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.MMPC import MMPC
    from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.PartialCorrelationTest import (
        PartialCorrelationTest,
    )
    tests = []
    for T in TEST_SIZES:
        data = random_series(T)
        tester = PartialCorrelationTest()
        tester.set_data(data)
        for L in (1, 3):
            for nz in (0, 2, 4):
                z = list(range(2, 2 + nz))
                np.random.seed(3)
                ours = tester.run_test(0, 1, z, L)
                s_ours = np.random.get_state()
                np.random.seed(3)
                ref = peer_test(data, 0, 1, z, L)
                s_ref = np.random.get_state()
                calls = max(3, 30_000 // T)
                ours_calls = 10 * calls  # batches of similar length on both sides

                def ours_batch():
                    for _ in range(ours_calls):
                        tester.run_test(0, 1, z, L)

                def peer_batch():
                    for _ in range(calls):
                        peer_test(data, 0, 1, z, L)

                # interleaved rounds, so drifting machine load falls on both sides alike
                times = cpu_median_times({"zentra": ours_batch, "peer": peer_batch}, 9)
                t_ours, t_ref = times["zentra"] / ours_calls, times["peer"] / calls
                tests.append({"T": T, "L": L, "z": nz, "zentra": t_ours, "peer": t_ref, "dp": abs(ours - ref),
                              "state": same_state(s_ours, s_ref)})
                print(f"  run_test T={T} tau_max={L} |z|={nz}: zentra {H.fmt_time(t_ours)}, peer "
                      f"{H.fmt_time(t_ref)}, ratio {H.fmt_ratio(t_ref, t_ours)}, |dp| {abs(ours - ref):.1e}",
                      flush=True)
    fits = []
    frame = pd.DataFrame(sparse_system(FIT_ROWS))
    for L in (1, 2):
        est = MMPC()
        times = cpu_median_times({"zentra": lambda: est.fit(frame, tau_max=L),
                                  "peer": lambda: peer_fit(frame.values, tau=L)}, 5)
        est.fit(frame, tau_max=L)
        s_ours = np.random.get_state()
        A, cpc, mins, trimmed, pvalues = peer_fit(frame.values, tau=L)
        s_ref = np.random.get_state()
        ph1, ph2 = est.mmpc_parcorr_phase1_results, est.mmpc_parcorr_phase2_results
        dp = max([abs(pvalues[j][c] - ph2["pvalues"][j][c]) for j in pvalues for c in pvalues[j]] + [0.0])
        dm = max([abs(mins[j][c] - ph1["minassocs"][j][c]) for j in mins for c in mins[j]] + [0.0])
        equal = (np.array_equal(A, est.A_pred) and ph1["CPC"] == cpc and ph2["trimmed_CPC"] == trimmed
                 and all(list(pvalues[j]) == list(ph2["pvalues"][j]) for j in pvalues) and dp < 1e-10
                 and dm < 1e-10)
        fits.append({"L": L, "zentra": times["zentra"], "peer": times["peer"], "equal": bool(equal),
                     "dp": max(dp, dm), "state": same_state(s_ours, s_ref), "edges": int(est.A_pred.sum())})
        print(f"  fit tau_max={L}: zentra {H.fmt_time(times['zentra'])}, peer {H.fmt_time(times['peer'])}, "
              f"ratio {H.fmt_ratio(times['peer'], times['zentra'])}, equal {equal}", flush=True)
    return {"tests": tests, "fits": fits}


def report(figures, args):
    one = figures["one"]
    lines = [
        "# MMPC: PartialCorrelationTest.run_test and MMPC().fit against the same algorithm in numpy and SciPy",
        "",
        f"run_test: {N_SERIES} seeded normal series, x = 0, y = 1, z = the next |z| series. fit: {N_SERIES} series "
        f"x {FIT_ROWS:,} rows of a sparse lag-1 linear system (one or two parents per series), defaults otherwise. "
        "Peer: the table by slicing and `np.column_stack`, rows permuted with `np.random.permutation`, the partial "
        "correlation from `np.linalg.inv(np.cov(...))`, `scipy.stats.t.sf`; the phases in plain Python over it. "
        "One core only: the order of the tests is fixed by the algorithm. Times: CPU time of the process "
        "(`time.process_time`; both sides are single-threaded in a process pinned to one processor, and on the "
        "shared, loaded machine most of the wall time of such a process is its wait for the processor), medians "
        "of 9 interleaved rounds (run_test: batches of calls of similar length on both sides) or 5 (fit), after a "
        "warm-up round.",
        "",
        H.setup_lines(figures),
        "",
        "| run_test | zentra one core | numpy/SciPy one core | Ratio | max abs dp | generator state equal |",
        "|---|---|---|---|---|---|",
    ]
    for r in one["tests"]:
        lines.append(f"| T = {r['T']:,}, tau_max {r['L']}, abs z {r['z']} | {H.fmt_time(r['zentra'])} "
                     f"| {H.fmt_time(r['peer'])} | {H.fmt_ratio(r['peer'], r['zentra'])} | {r['dp']:.1e} "
                     f"| {'yes' if r['state'] else 'NO'} |")
    lines += ["", "| MMPC().fit | zentra one core | numpy/SciPy one core | Ratio | results equal (max abs dp) "
                  "| generator state equal | edges |", "|---|---|---|---|---|---|---|"]
    for r in one["fits"]:
        lines.append(f"| tau_max {r['L']} | {H.fmt_time(r['zentra'])} | {H.fmt_time(r['peer'])} "
                     f"| {H.fmt_ratio(r['peer'], r['zentra'])} | {'yes' if r['equal'] else 'NO'} ({r['dp']:.1e}) "
                     f"| {'yes' if r['state'] else 'NO'} | {r['edges']} |")
    return "mmpc_vs_numpy_scipy.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, modes=("one",))
