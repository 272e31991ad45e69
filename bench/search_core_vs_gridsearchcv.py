"""The search pipeline's in-process back-end against per-path GridSearchCV.

6 paths (StandardScaler or MinMaxScaler, then Ridge, Lasso or ElasticNet), 10 settings
each, 5-fold KFold, negative mean absolute error, a seeded 20,000 x 30 regression table.
Peer, as a user would write it: one GridSearchCV(Pipeline(path), path_grid, cv, n_jobs)
per path, in turn.  One core: both at n_jobs 1.  All cores: both at n_jobs 8, and the
ideal, the summed single fit-and-score times (the one-job run of ours) over the workers that
can run at once: min(n_jobs, CPUs of the child).
Best settings and scores are checked identical on both sides.

Second table: the in-process path search (AutoRegression.run_search, no time budget)
over a fixed list of 8 candidate pipelines (StandardScaler or MinMaxScaler, then Ridge,
k-nearest neighbours, a random forest or XGBoost) on a seeded 2,000 x 10 table with
5 time-ordered folds, against fitting and scoring the same candidates on the same folds
in a plain loop of scikit-learn calls (clone, fit, scorer).  The search may cost at most
1.2x the loop, on the quiet machine and beside a busy neighbour (bench/_neighbour.py: a
spinner on every processor the child may use).  Written to
bench/results/search_core_vs_gridsearchcv.md.

OpenMP threads of each member (stated under each table): first table, n_jobs loky worker
processes on both sides, whose OpenMP and BLAS joblib sets to max(1, CPUs // n_jobs) threads
(1 in the one-core child); second table, the search fits every member of a table below 10,000
rows with one thread (XGBoost n_jobs=1, OpenMP and BLAS at 1 through threadpoolctl), and so
does the headline loop, while a second loop leaves XGBoost (n_jobs unset) and the BLAS at their
defaults: every CPU of the all-cores child, 1 in the one-core child.
"""
import numpy as np

import _harness as H
import _neighbour as N

ROWS, COLS, FOLDS, JOBS = 20_000, 30, 5, 8
RUNS = 3
GRID = {"ridge__alpha": list(np.logspace(-3, 3, 10)), "lasso__alpha": list(np.logspace(-3, 0, 10)),
        "elasticnet__alpha": list(np.logspace(-3, 0, 5)), "elasticnet__l1_ratio": [0.2, 0.8]}


def table():
    from sklearn.datasets import make_regression
    return make_regression(n_samples=ROWS, n_features=COLS, n_informative=20, noise=10.0, random_state=0)


def stages():
    from sklearn.linear_model import ElasticNet, Lasso, Ridge
    from sklearn.preprocessing import MinMaxScaler, StandardScaler
    return [[("std", StandardScaler()), ("minmax", MinMaxScaler())],
            [("ridge", Ridge()), ("lasso", Lasso()), ("elasticnet", ElasticNet())]]


def ours(X, y, n_jobs):
    from sklearn.model_selection import KFold
    from zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search import drell_single_node_search
    from zentra_ts_libs.deps.drell.pipeline.graph import DRELLGraph
    g = DRELLGraph(graphtype=1)
    g.set_stages(stages())
    ests, scores, _, _ = drell_single_node_search(X, y, param_grid=GRID, n_jobs=n_jobs, paths=g.paths,
                                                  cv=KFold(FOLDS), scorer="neg_mean_absolute_error",
                                                  mode="exhaustive", max_eval_time_minute=-1, total_execution_time=-1)
    return [(s, {k: v for k, v in e.get_params().items() if k in GRID}) for e, s in zip(ests, scores)]


def peer(X, y, n_jobs):
    from sklearn.model_selection import GridSearchCV, KFold
    from sklearn.pipeline import Pipeline
    out = []
    for scaler in stages()[0]:
        for model in stages()[1]:
            sub = {k: v for k, v in GRID.items() if k.split("__")[0] == model[0]}
            gs = GridSearchCV(Pipeline([scaler, model]), sub, cv=KFold(FOLDS), scoring="neg_mean_absolute_error",
                              n_jobs=n_jobs).fit(X, y)
            out.append((gs.best_score_, gs.best_params_))
    return out


LOOP_ROWS, LOOP_COLS = 2_000, 10


def loop_table():
    from sklearn.datasets import make_regression
    return make_regression(n_samples=LOOP_ROWS, n_features=LOOP_COLS, n_informative=8, noise=5.0, random_state=1)


def loop_stages():
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.linear_model import Ridge
    from sklearn.neighbors import KNeighborsRegressor
    from sklearn.preprocessing import MinMaxScaler, StandardScaler
    from xgboost import XGBRegressor
    return [[("std", StandardScaler()), ("minmax", MinMaxScaler())],
            [("ridge", Ridge()), ("knn", KNeighborsRegressor()),
             ("forest", RandomForestRegressor(n_estimators=30, random_state=0)),
             ("xgb", XGBRegressor(n_estimators=30, random_state=0))]]


def search_fixed(X, y):
    from zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression import AutoRegression
    search = AutoRegression(stages=loop_stages(), cv=FOLDS, scoring="neg_mean_absolute_error",
                            total_execution_time=-1, execution_time_per_pipeline=-1)
    search.run_search(X, y)
    return list(search.explored_score)


def plain_loop(X, y, one_thread=False):
    """The loop; `one_thread`: with the search's thread setting for this table (XGBoost n_jobs=1,
    OpenMP and BLAS at one thread through threadpoolctl), else the libraries' defaults."""
    import contextlib
    import itertools
    from sklearn.base import clone
    from sklearn.metrics import get_scorer
    from sklearn.model_selection import TimeSeriesSplit
    from sklearn.pipeline import Pipeline
    from threadpoolctl import threadpool_limits
    scorer = get_scorer("neg_mean_absolute_error")
    folds = list(TimeSeriesSplit(n_splits=FOLDS).split(X, y))
    scores = []
    with threadpool_limits(limits=1) if one_thread else contextlib.nullcontext():
        for scaler, model in itertools.product(*loop_stages()):
            model = (model[0], clone(model[1]))
            if one_thread and model[0] == "xgb":
                model[1].set_params(n_jobs=1)
            pipe = Pipeline([(scaler[0], clone(scaler[1])), model])
            total = 0.0
            for train, test in folds:
                fitted = clone(pipe).fit(X[train], y[train])
                total += scorer(fitted, X[test], y[test])
            scores.append(total / len(folds))
    return scores


def measure_loop(busy):
    """The search, the loop at the search's threads (the headline) and the loop at the libraries'
    defaults, whose XGBoost OpenMP team stalls beside a busy neighbour: one run there."""
    X, y = loop_table()
    results = {}
    times = H.median_times({"search": lambda: results.__setitem__("search", search_fixed(X, y)),
                            "loop": lambda: results.__setitem__("loop", plain_loop(X, y, one_thread=True))}, RUNS)
    defaults_runs = 1 if busy else RUNS
    times["defaults"], defaults = H.median_time(lambda: plain_loop(X, y), defaults_runs, warmup=not busy)
    same = all(bool(np.allclose(results["search"], other, rtol=1e-6, atol=1e-9))
               for other in (results["loop"], defaults))
    return {"times": times, "same": same, "defaults_runs": defaults_runs}


def measure(mode, args):
    H.quiet()
    loop = measure_loop(False)
    with N.busy_neighbour() as spinners:
        loop_busy = measure_loop(True)
    loop_busy["spinners"] = spinners
    X, y = table()
    jobs = 1 if mode == "one" else JOBS
    results = {}
    fns = {"ours": lambda: results.__setitem__("ours", ours(X, y, jobs)),
           "peer": lambda: results.__setitem__("peer", peer(X, y, jobs))}
    if mode == "all":
        fns["sequential"] = lambda: ours(X, y, 1)
    times = H.median_times(fns, RUNS)
    same = all(a[0] == b[0] and a[1] == b[1] for a, b in zip(results["ours"], results["peer"]))
    return {"jobs": jobs, "times": times, "same": same, "loop": loop, "loop_busy": loop_busy}


def at_once(fig):
    """The workers that can run at once in a child: n_jobs, at most one per CPU of the child."""
    return max(1, min(fig["jobs"], len(fig["_setup"]["cpus"])))


def peer_times(figures):
    """The peers' (one-core, all-core) times for the harness's check; not the loop at the libraries'
    defaults beside the busy neighbour, whose XGBoost team stalls there by design of the row."""
    one, allc = figures["one"], figures["all"]
    return {"GridSearchCV per path": (one["times"]["peer"], allc["times"]["peer"]),
            "plain loop, same threads, quiet": (one["loop"]["times"]["loop"], allc["loop"]["times"]["loop"]),
            "plain loop, library defaults, quiet": (one["loop"]["times"]["defaults"],
                                                    allc["loop"]["times"]["defaults"]),
            "plain loop, same threads, beside the busy neighbour": (one["loop_busy"]["times"]["loop"],
                                                                    allc["loop_busy"]["times"]["loop"])}


def report(figures, args):
    cores = len(figures["all"]["_setup"]["cpus"]) if "all" in figures else 1
    share = max(1, cores // JOBS)
    lines = ["# Search pipeline back-end vs per-path GridSearchCV", "",
             f"{ROWS:,} x {COLS} regression table, 6 paths x 10 settings, {FOLDS}-fold KFold, negative MAE.", "",
             f"OpenMP threads of each member: both sides fit in n_jobs loky worker processes, whose OpenMP and "
             f"BLAS joblib sets to max(1, CPUs // n_jobs) threads: {share} in the all-cores child ({cores} CPUs, "
             f"n_jobs {JOBS}), 1 in the one-core child; ours also caps the package's own threads in each worker "
             f"at that share.", "",
             f"Ideal: the one-job time of ours in the same child (every fit and score in turn) divided by the "
             f"workers that can run at once, min(n_jobs, CPUs): min({JOBS}, {cores}) = {min(JOBS, cores)} in the "
             f"all-cores child.", "",
             "| mode | n_jobs | ours | GridSearchCV per path | peer / ours | ideal | ours / ideal | same results |",
             "|---|---|---|---|---|---|---|---|"]
    for mode, fig in figures.items():
        t = fig["times"]
        ideal = t["sequential"] / at_once(fig) if "sequential" in t else None
        lines.append(f"| {'one core' if mode == 'one' else 'all cores'} | {fig['jobs']} | {H.fmt_time(t['ours'])} | "
                     f"{H.fmt_time(t['peer'])} | {H.fmt_ratio(t['peer'], t['ours'])} | {H.fmt_time(ideal)} | "
                     f"{H.fmt_ratio(t['ours'], ideal)} | {'yes' if fig['same'] else 'NO'} |")
    lines += ["", "## Path search over a fixed candidate list vs a plain scikit-learn loop", "",
              f"{LOOP_ROWS:,} x {LOOP_COLS} regression table, 8 pipelines (2 scalers x Ridge, k-NN, random forest "
              f"of 30 trees, XGBoost of 30 rounds), {FOLDS} time-ordered folds, negative MAE, no time budget. Loop: "
              "clone, fit and scorer per candidate and fold. Bound: search / loop at most 1.2x.", "",
              f"OpenMP threads of each member: the search fits every member of this {LOOP_ROWS:,}-row table (below "
              f"10,000 rows) with one thread in both modes (XGBoost n_jobs=1, OpenMP and BLAS at 1 through "
              f"threadpoolctl); the headline loop does the same (the equal comparison); the second loop leaves the "
              f"libraries at their defaults: XGBoost (n_jobs unset) and the BLAS at {cores} threads in the "
              f"all-cores child, 1 in the one-core child (OMP_NUM_THREADS and OPENBLAS_NUM_THREADS 1); the random "
              f"forest at n_jobs=None (one thread) on both sides. Times: medians of {RUNS} interleaved runs after a "
              "warm-up; the loop at the defaults beside the neighbour: one run.", "",
              f"Busy neighbour: {N.HOW} (as many spinners as the mode's CPUs: 1 in the one-core child, {cores} in "
              "the all-cores child).", "",
              "| mode | machine | search | plain loop, same threads | search / loop | within 1.2x | "
              "plain loop, library defaults | search / that loop | same scores |",
              "|---|---|---|---|---|---|---|---|---|"]
    for mode, fig in figures.items():
        for key, machine in (("loop", "quiet"), ("loop_busy", "beside the busy neighbour")):
            if key not in fig:
                continue
            t = fig[key]["times"]
            ratio = t["search"] / t["loop"]
            lines.append(f"| {'one core' if mode == 'one' else 'all cores'} | {machine} | {H.fmt_time(t['search'])} | "
                         f"{H.fmt_time(t['loop'])} | {ratio:.2f}x | {'yes' if ratio <= 1.2 else 'NO'} | "
                         f"{H.fmt_time(t['defaults'])} | {t['search'] / t['defaults']:.2f}x | "
                         f"{'yes' if fig[key]['same'] else 'NO'} |")
    lines += ["", H.setup_lines(figures)]
    return "search_core_vs_gridsearchcv.md", lines


if __name__ == "__main__":
    H.run(__file__, measure, report, peer_check=peer_times)
