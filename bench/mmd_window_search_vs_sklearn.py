"""MMD window search of the embedding search: `search_drop_each` over one partition and one `_mmd_v2`
call, against the per-candidate computation written with scikit-learn's `rbf_kernel` and against the
same prefix-sum algorithm written in numpy.

Row 1: one partition of 20,000 window embeddings of width 32 (float32), a query window of 20 alerts
(20 queries of 19 vectors from a stub encoding function, so only the scan is timed), `mmd_alphas`
0.1 and 0.5, no subsampling. The peers score the very candidate windows our scan scored (the
(t1i, t2i) list read back from its result) and rank each query's list with a stable `sorted`.
Row 2: one `_mmd_v2` call, 20 query sets of 19 rows against one window of 20 rows.
"""
import importlib
import json
import os
import sys
import tempfile

import numpy as np

import _harness as H

N, D, NQ, GAMMAS = 20_000, 32, 20, [0.1, 0.5]
PATH = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking"


class _Server:
    def __init__(self, **kw):
        pass

    def get_embeddings(self, alerts):
        return (np.array([a["vec"] for a in alerts], dtype=np.float32), [a["id"] for a in alerts],
                [a["updateTime"]["epoch_time"] for a in alerts])


def make_engine():
    esr = importlib.import_module(PATH)
    esr.RuntimeWindowedAEServer = _Server
    esr.filter_alerts = lambda alerts, constraints, verbose=True: alerts
    rng = np.random.default_rng(0)
    step = 60
    T = (np.arange(N) * step + 1_000_000).astype(np.int64)
    # the query window: 20 alerts a minute apart, inside the partition's time range
    q_times = [float(1_000_000 + 5_000 * step + 60 * i) for i in range(NQ)]
    alerts = [{"id": "q%d" % i, "updateTime": {"epoch_time": t}, "vec": (rng.normal(size=D) * 0.3).tolist()}
              for i, t in enumerate(q_times)]
    fd, fn = tempfile.mkstemp(suffix=".json")
    with os.fdopen(fd, "w") as f:
        json.dump(alerts, f)
    e = esr.SearchAndRankWindowedEmbeddings({}, fn, verbose=False, emb_database_input_cache_file=None)
    os.unlink(fn)
    e.emb_db = {"{'__ALL__': None}": (rng.normal(size=(N, D)) * 0.3).astype(np.float32)}
    e.db_time_array = {"{'__ALL__': None}": T}
    e._encoding_func = lambda al: (np.array([a["vec"] for a in al], dtype=np.float32), None, None)
    return e, q_times[-1], q_times[-1] - q_times[0]


def queries_of(e, info):
    return [info["dropped_alert_%d" % d]["query_embedding"].astype(np.float64) for d in range(NQ)]


def candidates_of(e, info):
    key = "{'__ALL__': None}"
    T = e.db_time_array[key]
    entries = sorted({(s[2], s[3]) for s in info["dropped_alert_0"]["scores"]})
    return [(int(np.searchsorted(T, a)), int(np.searchsorted(T, b))) for a, b in entries]


def sklearn_peer(P, queries, cands, key, T):
    from sklearn.metrics.pairwise import rbf_kernel
    Q = np.vstack(queries)
    sizes = [len(q) for q in queries]
    offsets = np.cumsum([0] + sizes[:-1])
    qself = np.array([sum(rbf_kernel(q, q, gamma=g).mean() for g in GAMMAS) for q in queries])
    lists = [[] for _ in queries]
    for a, b in cands:
        W = P[a:b + 1]
        ww = sum(rbf_kernel(W, W, gamma=g).mean() for g in GAMMAS)
        cross = sum(np.add.reduceat(rbf_kernel(Q, W, gamma=g), offsets, axis=0).sum(axis=1) for g in GAMMAS)
        d = qself + ww - 2 * cross / (np.array(sizes) * len(W))
        t1, t2 = T[a], T[b]
        for qi in range(len(queries)):
            lists[qi].append((float(d[qi]), key, t1, t2))
    return [sorted(x, key=lambda e: e[0]) for x in lists]


def numpy_prefix_peer(P, queries, cands, key, T):
    Q = np.vstack(queries)
    sizes = np.array([len(q) for q in queries])
    offsets = np.cumsum(np.r_[0, sizes[:-1]])
    A = np.array([c[0] for c in cands])
    B = np.array([c[1] for c in cands])
    m = (B - A + 1).astype(float)
    D2 = (Q ** 2).sum(1)[:, None] + (P ** 2).sum(1)[None, :] - 2 * Q @ P.T
    np.maximum(D2, 0, out=D2)
    maxlen = int(m.max())
    total = np.zeros((len(queries), len(cands)))
    for g in GAMMAS:
        qs = np.array([np.exp(-g * ((q[:, None] - q[None]) ** 2).sum(-1)).mean() for q in queries])
        C = np.add.reduceat(np.exp(-g * D2), offsets, axis=0)
        pre = np.concatenate([np.zeros((len(queries), 1)), np.cumsum(C, axis=1)], axis=1)
        cross = pre[:, B + 1] - pre[:, A]
        self_sum = m.copy()
        for o in range(1, maxlen):
            band = np.exp(-g * ((P[:-o] - P[o:]) ** 2).sum(1))
            bpre = np.r_[0.0, np.cumsum(band)]
            ok = (B - A) >= o
            hi = np.where(ok, B - o + 1, A)
            self_sum += 2 * np.where(ok, bpre[hi] - bpre[A], 0.0)
        v = qs[:, None] + self_sum[None, :] / m ** 2 - 2 * cross / (sizes[:, None] * m[None, :])
        total += np.maximum(v, 0)
    t1, t2 = T[A], T[B]
    lists = []
    for qi in range(len(queries)):
        row = total[qi]
        lists.append(sorted([(float(row[c]), key, t1[c], t2[c]) for c in range(len(cands))], key=lambda e: e[0]))
    return lists


def compare(ours, peer):
    """'same' when the candidates agree, distances within 1e-9 of the largest and every top-k set
    equal up to entries closer than that."""
    worst = 0.0
    for a, b in zip(ours, peer):
        if sorted((x[2], x[3]) for x in a) != sorted((x[2], x[3]) for x in b):
            return "different candidates"
        da = {(x[2], x[3]): x[0] for x in a}
        db = {(x[2], x[3]): x[0] for x in b}
        big = max(abs(v) for v in db.values())
        worst = max(worst, max(abs(da[k] - db[k]) for k in db) / big)
        for i in range(len(a)):
            if a[i][2:] != b[i][2:] and abs(da[a[i][2:]] - db[b[i][2:]]) > 1e-9 * big:
                return "different ranking at %d" % i
    return "same (max rel. diff %.1e)" % worst if worst <= 1e-9 else "distances differ (%.1e)" % worst


def measure(mode, args):
    H.quiet()
    e, toi, span = make_engine()
    info = e.search_drop_each(toi, span)
    key = "{'__ALL__': None}"
    P = e.emb_db[key].astype(np.float64)
    T = e.db_time_array[key]
    queries = queries_of(e, info)
    cands = candidates_of(e, info)
    ours_lists = [info["dropped_alert_%d" % d]["scores"] for d in range(NQ)]
    t_ours = H.median_time(lambda: e.search_drop_each(toi, span), 5)[0]
    # the all-core peers at their best BLAS thread setting (each found on its own calls)
    found = {}

    def at_best(name, fn):
        if mode == "all":
            found[name] = H.best_peer_setting(fn)

        def go():
            with H.at_peer_setting(found[name]["kept"] if name in found else (None, None)):
                return fn()
        return go
    t_np, np_lists = H.median_time(at_best("numpy", lambda: numpy_prefix_peer(P, queries, cands, key, T)), 3)
    t_sk, sk_lists = H.median_time(at_best("sklearn", lambda: sklearn_peer(P, queries, cands, key, T)), 1,
                                   warmup=False)
    m_sizes = [b - a + 1 for a, b in cands]
    evals1 = len(GAMMAS) * sum(m * m + sum(len(q) for q in queries) * m for m in m_sizes)
    # row 2
    rng = np.random.default_rng(1)
    xs = [rng.normal(size=(19, D)) * 0.3 for _ in range(NQ)]
    ys = [rng.normal(size=(20, D)) * 0.3]
    f = type(e)._mmd_v2
    t2_ours = H.median_per_call(lambda: f(xs, ys, GAMMAS), 200)

    def sk2():
        from sklearn.metrics.pairwise import rbf_kernel
        W = ys[0]
        return np.array([[sum(rbf_kernel(x, x, gamma=g).mean() + rbf_kernel(W, W, gamma=g).mean()
                              - 2 * rbf_kernel(x, W, gamma=g).mean() for g in GAMMAS)] for x in xs])

    t2_sk = H.median_per_call(at_best("sklearn2", sk2), 20)
    r2 = np.abs(f(xs, ys, GAMMAS) - sk2()).max()
    evals2 = len(GAMMAS) * (NQ * 19 * 19 + 20 * 20 * NQ + NQ * 19 * 20)
    out = {"ours": t_ours, "numpy": t_np, "sklearn": t_sk, "candidates": len(cands),
           "eq_numpy": compare(ours_lists, np_lists), "eq_sklearn": compare(ours_lists, sk_lists),
           "evals1": evals1, "ours2": t2_ours, "sklearn2": t2_sk, "diff2": float(r2), "evals2": evals2,
           "peer_settings": found}
    print("  ", {k: v for k, v in out.items()}, flush=True)
    return out


def report(figures, args):
    lines = [
        "# MMD window search against scikit-learn's rbf_kernel and a numpy prefix-sum version",
        "",
        __doc__.strip().split("\n\n", 1)[1].replace("\n", " "),
        "",
        "Peers: scikit-learn: per candidate window `rbf_kernel` per gamma (window with itself, the 380 stacked "
        "query rows against the window, summed per query with `np.add.reduceat`), the query self-terms once "
        "per search, a stable `sorted` per query. numpy: the same prefix-sum algorithm as ours (one Gram "
        "product for every query row against every partition row, per-query prefix sums, banded prefix sums "
        "for the window self-terms), then the same `sorted`. Kernel evaluations: those of the direct formula "
        "per candidate, divided by our time.",
        "",
        H.setup_lines(figures),
        "",
        "| Row | Mode | zentra | numpy prefix | scikit-learn | vs numpy | vs scikit-learn | kernel evals/s | "
        "Equal results |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for mode, name in (("one", "one core"), ("all", "all cores")):
        f = figures[mode]
        lines.append(f"| 1: search_drop_each, {f['candidates']:,} candidates | {name} | {H.fmt_time(f['ours'])} | "
                     f"{H.fmt_time(f['numpy'])} | {H.fmt_time(f['sklearn'])} | {H.fmt_ratio(f['numpy'], f['ours'])} | "
                     f"{H.fmt_ratio(f['sklearn'], f['ours'])} | {f['evals1'] / f['ours']:.3g} | "
                     f"numpy: {f['eq_numpy']}; scikit-learn: {f['eq_sklearn']} |")
    for mode, name in (("one", "one core"), ("all", "all cores")):
        f = figures[mode]
        lines.append(f"| 2: one _mmd_v2 call (20 x 19 rows vs 20 rows) | {name} | {H.fmt_time(f['ours2'])} | - | "
                     f"{H.fmt_time(f['sklearn2'])} | - | {H.fmt_ratio(f['sklearn2'], f['ours2'])} | "
                     f"{f['evals2'] / f['ours2']:.3g} | max abs diff {f['diff2']:.1e} |")
    found = figures["all"].get("peer_settings", {})
    names = (("numpy", "row 1, numpy prefix"), ("sklearn", "row 1, scikit-learn"), ("sklearn2", "row 2, scikit-learn"))
    lines += H.peer_setting_lines({label: found[k] for k, label in names if k in found},
                                  "one call of each peer")
    return "mmd_window_search_vs_sklearn.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=("numpy", "sklearn", "sklearn2"))
