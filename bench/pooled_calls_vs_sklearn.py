"""What one call of the package's pooled entry points costs at n_jobs=2 on small inputs, beside
scikit-learn's own equivalent at the same n_jobs, builds side by side.

    PYTHONPATH=build/python /usr/bin/python3 bench/pooled_calls_vs_sklearn.py            # this build
    /usr/bin/python3 bench/pooled_calls_vs_sklearn.py --other /work/old/build            # beside a second build
    /usr/bin/python3 bench/pooled_calls_vs_sklearn.py build /work/new/build --other /work/old/build

The point is the pool's cost per call, not the work: the inputs are small (200 x 4 rows, a
two-column target, GradientBoostingRegressor(n_estimators=20)), so a call that starts its workers
anew costs many times one that finds them running.  joblib keeps one reusable executor (loky) for
every caller and reuses it only while callers ask for it with the same arguments: a caller that
asks otherwise ends it and starts a new one.  Every row is run in ONE thread, in rounds: each round
calls ours, then the peer (scikit-learn's own equivalent, same n_jobs, same work), so each call
follows the other side's, as in a program that mixes the two; a row without a scikit-learn peer
makes a default `joblib.Parallel(n_jobs=2)` call of two tiny tasks there instead (untimed, the
rest of such a program).  A figure is the median of ROUNDS timed rounds after one warm-up round.
Each row also counts the distinct executors (`joblib.externals.loky.reusable_executor._executor`,
held so that an ended one's identity is not reused) seen before and after every call of its timed
rounds, with every one made during them (one made and ended inside a single call included: the
executor class's constructor is wrapped to note it): 1 is what is wanted, more is a restart of
the workers.

The rows (ENTRIES): the multi-output wrapper `ZentraWindowedWrappedRegressor` (fit, predict, a
fit + predict cycle: the headline, against `MultiOutputRegressor`, wanted within 1.2x), the column
transformer `ExtendedColumnTransformer` (against `ColumnTransformer` with the input joined before
its output, which is what ours returns), the single-node search (against `GridSearchCV` over the
same grid and folds, refitting the best as ours does), `ExtendedLocalOutlierFactor` (against
`LocalOutlierFactor`), and, with no scikit-learn peer (ours alone), `MultiTrendToResidualForecaster`,
`CovarianceAnomaly` with an estimator base learner (its scoring refits the learner per window in
the pool), the window features transformer on its per-window route, `cross_validate_anomaly`,
`cross_validate_impute` and `order_lookback`.

Two ways of running, as the other scripts (`_harness`): one core (the package's cap then makes
ours run its tasks in the calling process: n_jobs=2 is capped to the one processor, no pool;
scikit-learn's peer still starts two workers) and all cores.  Each build runs in children of its
own (`PYTHONPATH` its python folder), labelled by the git commit of its source tree ("+ changes"
when that tree's tracked files differ from it).  Written to
bench/results/pooled_calls_vs_sklearn.md.  The benchmark reports figures and never judges them.
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

import _harness as H

RESULT_FILE = "pooled_calls_vs_sklearn.md"
ROUNDS = 9          # timed rounds per row, after one warm-up round
JOBS = 2
ROWS, COLS = 200, 4
HEADLINE = ("ZentraWindowedWrappedRegressor", "fit + predict")
BOUND = 1.2


# ------------------------------------------------------------------ inputs


def inputs():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, COLS))
    Y = np.column_stack([X @ [1.0, 2.0, 0.0, -1.0], X @ [0.0, -1.0, 3.0, 0.5]]) + rng.normal(0, 0.1, (ROWS, 2))
    t = np.arange(ROWS, dtype=float)
    series = np.column_stack([t, np.sin(t / 4.0) + 0.01 * t, np.cos(t / 5.0)]) + np.column_stack(
        [np.zeros(ROWS), rng.normal(0, 0.05, (ROWS, 2))])
    return X, Y, series


def gbr():
    from sklearn.ensemble import GradientBoostingRegressor
    return GradientBoostingRegressor(n_estimators=20, random_state=0)


class Halves:
    """A synthetic-anomaly generator of two splits: (train, holdout, labels)."""

    def split(self, X):
        half = len(X) // 2
        yield X[:half], X[half:], np.ones(len(X) - half)
        yield X[half:], X[:half], np.ones(half)


def mean_prediction(est, X_test, y_test):
    return float(np.mean(est.predict(X_test)))


def neg_mse(est, masked, truth):
    return -float(np.mean((est.transform(masked) - truth) ** 2))


def per_window_class():
    """SummaryStatistics on its per-window route: a class that overrides `_apply_transformer_func`
    takes it (one joblib task per window)."""
    from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import SummaryStatistics

    class PerWindowSummary(SummaryStatistics):
        def _apply_transformer_func(self, df, func_list=None, pd_func_list=None):
            return super()._apply_transformer_func(df, func_list=func_list, pd_func_list=pd_func_list)
    return PerWindowSummary


def max_diff(a, b):
    return float(np.max(np.abs(np.asarray(a, dtype=float) - np.asarray(b, dtype=float))))


# ------------------------------------------------------------------ the rows


def entries():
    """[(entry point, peer text, [(operation, ours(), peer() or None, check() or None)])]; a check
    returns the largest absolute difference of the two sides' answers."""
    from sklearn.compose import ColumnTransformer
    from sklearn.covariance import LedoitWolf
    from sklearn.ensemble import IsolationForest
    from sklearn.impute import SimpleImputer
    from sklearn.linear_model import Ridge
    from sklearn.model_selection import GridSearchCV, KFold
    from sklearn.multioutput import MultiOutputRegressor
    from sklearn.neighbors import LocalOutlierFactor
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import MinMaxScaler, StandardScaler

    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.covariance_detector import CovarianceAnomaly
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_extension import (
        ExtendedLocalOutlierFactor)
    from zentra_ts_libs.deps.drell.anomaly_detection.repeated_validation_scores import cross_validate_anomaly
    from zentra_ts_libs.deps.drell.imputation import pipe_tools
    from zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search import drell_single_node_search
    from zentra_ts_libs.deps.drell.preprocessing.column_window_transformer import ExtendedColumnTransformer
    from zentra_ts_libs.deps.drell.utils.series_analysis_tools import order_lookback
    from zentra_ts_libs.drell.estimators.time_series.models.MultiTrendToResidualForecaster import (
        MultiTrendToResidualForecaster)
    from zentra_ts_libs.sklearn.windowed_wrapped_regressors import ZentraWindowedWrappedRegressor

    X, Y, series = inputs()
    y = Y[:, 0]
    out = []

    # the multi-output wrapper: the package's pool at fit, scikit-learn's predict outside it
    ours_w = ZentraWindowedWrappedRegressor(regressor=gbr(), n_jobs=JOBS).fit(X, Y)
    peer_w = MultiOutputRegressor(gbr(), n_jobs=JOBS).fit(X, Y)
    out.append(("ZentraWindowedWrappedRegressor", "`MultiOutputRegressor`", [
        ("fit", lambda: ours_w.fit(X, Y), lambda: peer_w.fit(X, Y), None),
        ("predict", lambda: ours_w.predict(X), lambda: peer_w.predict(X),
         lambda: max_diff(ours_w.predict(X), peer_w.predict(X))),
        ("fit + predict", lambda: ours_w.fit(X, Y).predict(X), lambda: peer_w.fit(X, Y).predict(X),
         lambda: max_diff(ours_w.fit(X, Y).predict(X), peer_w.fit(X, Y).predict(X))),
    ]))

    def columns():
        return [("a", StandardScaler(), [0]), ("b", MinMaxScaler(), [1, 2, 3])]
    ours_c = ExtendedColumnTransformer(columns(), n_jobs=JOBS)
    peer_c = ColumnTransformer(columns(), n_jobs=JOBS)
    ours_c.fit_transform(X)
    peer_c.fit_transform(X)
    out.append(("ExtendedColumnTransformer", "`ColumnTransformer`, the input joined before its output", [
        ("fit_transform", lambda: ours_c.fit_transform(X), lambda: np.hstack([X, peer_c.fit_transform(X)]),
         lambda: max_diff(ours_c.fit_transform(X), np.hstack([X, peer_c.fit_transform(X)]))),
        ("transform", lambda: ours_c.transform(X), lambda: np.hstack([X, peer_c.transform(X)]),
         lambda: max_diff(ours_c.transform(X), np.hstack([X, peer_c.transform(X)]))),
        ("fit_transform + transform", lambda: (ours_c.fit_transform(X), ours_c.transform(X)),
         lambda: (np.hstack([X, peer_c.fit_transform(X)]), np.hstack([X, peer_c.transform(X)])), None),
    ]))

    alphas = [0.01, 0.1, 1.0, 10.0, 100.0, 1000.0]

    def ours_search():
        ests, scores, _, _ = drell_single_node_search(
            X, y, paths=[[("sc", StandardScaler()), ("ridge", Ridge())]], param_grid={"ridge__alpha": alphas},
            cv=KFold(3), scorer="neg_mean_squared_error", n_jobs=JOBS, mode="exhaustive",
            max_eval_time_minute=-1, total_execution_time=-1)
        return ests[0], scores[0]

    def peer_search():
        gs = GridSearchCV(Pipeline([("sc", StandardScaler()), ("ridge", Ridge())]), {"ridge__alpha": alphas},
                          cv=KFold(3), scoring="neg_mean_squared_error", n_jobs=JOBS).fit(X, y)
        return gs, gs.best_score_

    def search_check():
        (est, score), (gs, best) = ours_search(), peer_search()
        return max(abs(score - best), max_diff(est.predict(X), gs.predict(X)))
    out.append(("drell_single_node_search (one path, 6 settings, 3 folds, best refitted)", "`GridSearchCV`", [
        ("search", ours_search, peer_search, search_check),
        ("search + predict", lambda: ours_search()[0].predict(X), lambda: peer_search()[0].predict(X), None),
    ]))

    ours_l = ExtendedLocalOutlierFactor(n_neighbors=20, n_jobs=JOBS)
    peer_l = LocalOutlierFactor(n_neighbors=20, n_jobs=JOBS)
    out.append(("ExtendedLocalOutlierFactor", "`LocalOutlierFactor`", [
        ("fit", lambda: ours_l.fit(X), lambda: peer_l.fit(X),
         lambda: max_diff(ours_l.fit(X).negative_outlier_factor_, peer_l.fit(X).negative_outlier_factor_)),
        ("fit_predict_score", lambda: ours_l.fit_predict_score(X), lambda: peer_l.fit(X).negative_outlier_factor_,
         lambda: max_diff(ours_l.fit_predict_score(X), peer_l.fit(X).negative_outlier_factor_)),
    ]))

    trend = MultiTrendToResidualForecaster(time_column=0, feature_columns=[1, 2], target_columns=[1, 2],
                                           lookback_win=4, prediction_win=2, n_jobs=JOBS).fit(series)
    out.append(("MultiTrendToResidualForecaster (2 targets)", None, [
        ("fit", lambda: trend.fit(series), None, None),
        ("predict", lambda: trend.predict(series), None, None),
        ("fit + predict", lambda: trend.fit(series).predict(series), None, None),
    ]))

    cov = CovarianceAnomaly(base_learner=LedoitWolf(), lookback_win=20, n_jobs=JOBS).fit(X)
    out.append(("CovarianceAnomaly (LedoitWolf base learner, 181 windows)", None, [
        ("predict", lambda: cov.predict(X), None, None),
    ]))

    per_window = per_window_class()(feature_columns=list(range(COLS)), target_columns=[0], lookback_win=8,
                                    n_jobs=JOBS).fit(X[:100])
    out.append(("SummaryStatistics, per-window route (100 rows, 92 windows)", None, [
        ("transform", lambda: per_window.transform(X[:100]), None, None),
    ]))

    forest = IsolationForest(n_estimators=5, random_state=0)
    out.append(("cross_validate_anomaly (IsolationForest, 2 splits)", None, [
        ("cross-validation", lambda: cross_validate_anomaly(forest, X, mean_prediction, Halves(), n_jobs=JOBS),
         None, None),
    ]))
    out.append(("cross_validate_impute (SimpleImputer, 4 folds)", None, [
        ("cross-validation", lambda: pipe_tools.cross_validate_impute(
            SimpleImputer(), X, scoring=neg_mse, cv=pipe_tools.ImputationKFold(n_iteration=4, random_state=0),
            n_jobs=JOBS), None, None),
    ]))
    out.append(("order_lookback (3 candidates)", None, [
        ("ranking", lambda: order_lookback(series[:, 1:2], 0, [2, 4, 8], n_jobs=JOBS), None, None),
    ]))
    return out


# ------------------------------------------------------------------ the child


def measure(mode, args):
    H.quiet()
    import joblib
    import sklearn
    from joblib.externals.loky import reusable_executor

    import zentra_ts_libs

    def default_call():
        joblib.Parallel(n_jobs=JOBS)(joblib.delayed(abs)(-k) for k in range(JOBS))

    # every executor made, also one made and ended within a single call (a fit + predict cycle)
    made = {"on": False, "list": None}
    executor_class = reusable_executor._ReusablePoolExecutor
    original_init = executor_class.__init__

    def recording_init(self, *a, **kw):
        original_init(self, *a, **kw)
        if made["on"]:
            made["list"].append(self)
    executor_class.__init__ = recording_init

    rows = []
    for entry, peer_text, ops in entries():
        for op, ours, peer, check in ops:
            seen, times = [], {"ours": [], "peer": [], "between": []}
            made["list"] = seen

            def note():
                ex = reusable_executor._executor
                if ex is not None and not any(ex is s for s in seen):
                    seen.append(ex)  # held: an ended executor's identity is not taken by a new one
            for r in range(ROUNDS + 1):
                calls = [("ours", ours), ("peer", peer) if peer else ("between", default_call)]
                for side, fn in calls:
                    if r:
                        note()
                    t0 = time.perf_counter()
                    fn()
                    elapsed = time.perf_counter() - t0
                    if r:
                        times[side].append(elapsed)
                        note()
                if r == 0:
                    seen.clear()
                    made["on"] = True
            made["on"] = False
            diff = check() if check else None
            row = {"entry": entry, "op": op, "peer_text": peer_text, "executors": len(seen), "diff": diff,
                   "ours": statistics.median(times["ours"]),
                   "peer": statistics.median(times["peer"]) if times["peer"] else None,
                   "between": statistics.median(times["between"]) if times["between"] else None}
            rows.append(row)
            print(f"  [{mode}] {entry} / {op}: ours {H.fmt_time(row['ours'])}, peer {H.fmt_time(row['peer'])}, "
                  f"executors {row['executors']}", flush=True)
    return {"rows": rows, "package": os.path.dirname(zentra_ts_libs.__file__), "joblib": joblib.__version__,
            "sklearn": sklearn.__version__}


# ------------------------------------------------------------------ the parent


def run_child(build, mode, argv):
    """The harness's child of `mode` with `build`'s python folder first on PYTHONPATH."""
    python = os.path.join(build, "python")
    before = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = python
    try:
        out = H._child(__file__, mode, argv)
    finally:
        if before is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = before
    want = os.path.realpath(os.path.join(python, "zentra_ts_libs"))
    if os.path.realpath(out["package"]) != want:
        raise SystemExit(f"pooled_calls_vs_sklearn: the child of {build} loaded the package from {out['package']}")
    return out


def default_build():
    """The build whose python folder PYTHONPATH names first, else the repository's build."""
    for part in (os.environ.get("PYTHONPATH") or "").split(os.pathsep):
        if part and os.path.isdir(os.path.join(part, "zentra_ts_libs")):
            return os.path.dirname(os.path.abspath(part))
    return os.path.join(H.ROOT, "build")


def ratio_text(num, den):
    return "-" if num is None or den is None or den <= 0 else f"{num / den:.2f}x"


def report(builds, figures, args, minutes, load_start):
    from launcher_signal_latency import build_named
    labels = [label for _, label in builds]
    any_fig = figures[labels[0]][args.modes[0]]
    command = " ".join(["/usr/bin/python3 bench/pooled_calls_vs_sklearn.py",
                        *[build_named(label) for label in labels[:len(args.builds)]],
                        *[f"--other {build_named(label)}" for label in labels[len(args.builds):]],
                        *([f"--modes {','.join(args.modes)}"] if args.modes != ["one", "all"] else [])])
    lines = ["# The package's pooled calls against scikit-learn's own, n_jobs=2, small inputs", "",
             "Made with (from the repository's root; %.1f minutes):" % minutes, "", "```sh", command, "```", "",
             f"Inputs: {ROWS} x {COLS} seeded rows, a two-column target; GradientBoostingRegressor(n_estimators=20, "
             f"random_state=0) in the wrapper rows; every call at n_jobs={JOBS} on both sides (joblib "
             f"{any_fig['joblib']}, scikit-learn {any_fig['sklearn']}).  All in one thread, in rounds: each "
             "round calls ours, then the peer, so each call follows the other side's, as in a program that mixes "
             f"the two; a row without a scikit-learn peer (ours alone) makes a default `joblib.Parallel(n_jobs={JOBS})` "
             "call of two tiny tasks there instead (untimed).  A figure is the median of "
             f"{ROUNDS} timed rounds after one warm-up round.  Executors: the distinct "
             "`joblib.externals.loky.reusable_executor._executor` objects seen before and after every call of the "
             "row's timed rounds, with every executor made during them (one made and ended inside a single call "
             "too) (1 wanted: every caller shares joblib's one executor; more: workers ended and started "
             "anew; 0: no process pool, the calls ran in the calling process or on threads).  Same answers: the "
             "largest absolute difference of the two sides' results, where both answer the same.", "",
             f"Headline: the fit + predict cycle of `ZentraWindowedWrappedRegressor` against `MultiOutputRegressor`, "
             f"wanted within {BOUND}x.", "",
             "One core: the package caps a worker count at the processors the process may use, so ours runs its "
             "tasks in the calling process there (no pool); the peer still starts its two workers on the one "
             "processor.", "",
             "Builds: " + ", ".join(f"`{label}`" for label in labels) + " (each named by the commit of its source "
             "tree; \"+ changes\" when that tree's tracked files differed from it).",
             f"Machine: {H.cpu_model()}, {os.cpu_count()} CPUs (this process may use {H.all_cores()}); load (1-, "
             f"5-, 15-minute averages) {load_start[0]:.2f}, {load_start[1]:.2f}, {load_start[2]:.2f} at the start, "
             f"1-minute {os.getloadavg()[0]:.2f} at the end."]
    reserved = H.reserved_line()
    if reserved:
        lines.append(reserved)
    headline = []
    for mode in args.modes:
        title = "One core" if mode == "one" else "All cores"
        lines += ["", f"## {title}", ""]
        for label in labels:
            s = figures[label][mode]["_setup"]
            where = f"pinned to CPU {s['cpus'][0]}" if len(s["cpus"]) == 1 else f"{len(s['cpus'])} CPUs"
            lines.append(f"- `{label}`: {where}, {s['threads']}, machine load {s['load'][0]:.1f} -> "
                         f"{s['load'][1]:.1f} (1-minute average).")
        lines.append("")
        head = "| entry point | call | peer |"
        for label in labels:
            head += f" ours `{label}` | peer `{label}` | peer / ours `{label}` | executors `{label}` (ours + peer) |"
        if len(labels) > 1:
            head += "".join(f" ours `{label}` / ours `{labels[-1]}` |" for label in labels[:-1])
        head += " same answers |"
        cols = 3 + 4 * len(labels) + (len(labels) - 1 if len(labels) > 1 else 0) + 1
        lines += [head, "|---" * cols + "|"]
        for i, row0 in enumerate(figures[labels[0]][mode]["rows"]):
            cells = [row0["entry"], row0["op"], row0["peer_text"] or "none in scikit-learn: ours alone"]
            diffs = []
            for label in labels:
                row = figures[label][mode]["rows"][i]
                cells += [H.fmt_time(row["ours"]), H.fmt_time(row["peer"]) if row["peer"] is not None else "-",
                          ratio_text(row["peer"], row["ours"]), str(row["executors"])]
                if row["diff"] is not None:
                    diffs.append(row["diff"])
                if (row["entry"], row["op"]) == HEADLINE:
                    headline.append((mode, label, row["ours"], row["peer"], row["executors"]))
            if len(labels) > 1:
                last = figures[labels[-1]][mode]["rows"][i]["ours"]
                cells += [ratio_text(figures[label][mode]["rows"][i]["ours"], last) for label in labels[:-1]]
            cells.append(f"{max(diffs):.1e}" if diffs else "-")
            lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "## Headline", "", "| mode | build | ours | `MultiOutputRegressor` | ours / peer | "
              f"within {BOUND}x | executors |", "|---|---|---|---|---|---|---|"]
    for mode, label, ours, peer, executors in headline:
        r = ours / peer
        lines.append(f"| {'one core' if mode == 'one' else 'all cores'} | `{label}` | {H.fmt_time(ours)} | "
                     f"{H.fmt_time(peer)} | {r:.2f}x | {'yes' if r <= BOUND else 'no'} | {executors} |")
    return lines


def main():
    argv = sys.argv[1:]
    if argv[:1] == ["--child"]:
        H.run(__file__, measure, None)
        return
    from launcher_signal_latency import build_label
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="*", help="build folders (default: the one PYTHONPATH names, else build)")
    parser.add_argument("--other", action="append", default=[], help="a build to measure beside (repeatable)")
    parser.add_argument("--modes", default="one,all")
    args = parser.parse_args(argv)
    args.modes = [m for m in args.modes.split(",") if m]
    if set(args.modes) - {"one", "all"} or not args.modes:
        parser.error("--modes takes one,all")
    if not args.builds:
        args.builds = [default_build()]
    paths = [os.path.abspath(p) for p in [*args.builds, *args.other]]
    for p in paths:
        if not os.path.isdir(os.path.join(p, "python", "zentra_ts_libs")):
            raise SystemExit(f"pooled_calls_vs_sklearn: {p}/python/zentra_ts_libs is missing (build it first)")
    builds = [(p, build_label(p)) for p in paths]
    load_start = os.getloadavg()
    started = time.time()
    figures = {label: {} for _, label in builds}
    for mode in args.modes:
        for path, label in builds:
            print(f"[pooled_calls_vs_sklearn] {label}, mode {mode}", flush=True)
            figures[label][mode] = run_child(path, mode, [])
    lines = report(builds, figures, args, (time.time() - started) / 60, load_start)
    os.makedirs(H.RESULTS, exist_ok=True)
    with open(os.path.join(H.RESULTS, RESULT_FILE), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main()
