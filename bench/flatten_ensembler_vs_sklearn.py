"""FlattenAutoEnsembler against the same model built by hand from scikit-learn.

5,000 rows x 5 series, look-back 24, horizon 6: every series is a target and a
feature.  The forecaster is fitted on all rows but the last 6 and forecasts them.  By
hand: numpy windows (sliding_window_view, then reshaped into the same flat rows and
step-major targets) and the same regressor (the ensemble regressor the forecaster
prepares, with the same settings), fitted on the same windows and predicting the
last window.  numpy's generator is seeded identically before each fit, so both sides
draw the same bagging samples.  Written to bench/results/flatten_ensembler_vs_sklearn.md:
both wall times (medians of RUNS runs in one process pinned to one CPU, the package's
thread cap at 1), both mean absolute errors, and the time each side spends cutting windows.

Second table: the README's FlattenAutoEnsembler snippet (300 rows x 2 series, "flat"
stage list, 2 leaders of 10 bagged members, n_jobs=1) as it stands (the default budget,
total_execution_time=2 minutes) and with total_execution_time=0.25 and 0.1: the wall time of
fit + the three forecasts, and the MAE of its forecast of the next 6 rows, on all CPUs in a
fresh interpreter without thread caps (as a user runs it), READMERUNS runs each, on the quiet
machine and beside a busy neighbour (bench/_neighbour.py: a spinner on every processor the
benchmark may use), against its budget plus 20 %.
"""
import os
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import _harness as H
import _neighbour as N

ROWS, SERIES, LOOKBACK, HORIZON = 5_000, 5, 24, 6
SEARCH = dict(dag_granularity="tiny", total_execution_time=0.5, execution_time_per_pipeline=0.1,
              n_leaders_for_ensemble=2, n_estimators_for_pred_interval=4, max_samples_for_pred_interval=1.0,
              ensemble_type="voting")
RUNS = 3


def series():
    rng = np.random.default_rng(7)
    t = np.arange(ROWS, dtype=float)
    cols = [10 + (k + 1) * np.sin(2 * np.pi * t / (12 + 5 * k)) + 0.001 * k * t + 0.2 * rng.normal(size=ROWS)
            for k in range(SERIES)]
    return np.column_stack(cols)


def numpy_windows(X):
    W = len(X) - LOOKBACK - HORIZON + 1
    rows = np.ascontiguousarray(sliding_window_view(X, LOOKBACK, axis=0)[:W].transpose(0, 2, 1)).reshape(W, -1)
    targets = np.ascontiguousarray(sliding_window_view(X[LOOKBACK:], HORIZON, axis=0)[:W].transpose(0, 2, 1))
    return rows, targets.reshape(W, -1)


def ours(train):
    from zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators import FlattenAutoEnsembler
    np.random.seed(0)
    start = time.perf_counter()
    model = FlattenAutoEnsembler(list(range(SERIES)), list(range(SERIES)), LOOKBACK, HORIZON,
                                 store_lookback_history=True, **SEARCH)
    model.fit(train)
    forecast = model.predict()
    return time.perf_counter() - start, forecast


def by_hand(train):
    from zentra_ts_libs.drell.estimators.utils.time_series import prepare_regressor
    np.random.seed(0)
    start = time.perf_counter()
    rows, targets = numpy_windows(train)
    _, regressor = prepare_regressor(r_type="AutoEnsemble", n_jobs=SERIES * HORIZON, **SEARCH)
    regressor.fit(rows, targets)
    last = train[-LOOKBACK:].reshape(1, -1)
    forecast = regressor.predict(last).reshape(HORIZON, SERIES)
    return time.perf_counter() - start, forecast


def window_times(train):
    from zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms import Flatten
    flatten = Flatten(feature_col_index=list(range(SERIES)), target_col_index=list(range(SERIES)),
                      lookback_win=LOOKBACK, pred_win=HORIZON)
    start = time.perf_counter()
    a = flatten.fit_transform(train)
    t_ours = time.perf_counter() - start
    start = time.perf_counter()
    b = numpy_windows(train)
    t_numpy = time.perf_counter() - start
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
    return t_ours, t_numpy


def median_of(fn):
    """(median seconds, last forecast) of RUNS calls of fn() -> (seconds, forecast)."""
    runs = [fn() for _ in range(RUNS)]
    return float(np.median([r[0] for r in runs])), runs[-1][1]


def readme_snippet(budget):
    """The README snippet, `total_execution_time=budget` added when not None; its seconds and the
    MAE of its forecast of the 6 rows after the training rows."""
    from zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators import FlattenAutoEnsembler
    extra = {} if budget is None else {"total_execution_time": budget}
    start = time.perf_counter()
    rng = np.random.default_rng(0)
    t = np.arange(300.0)
    table = np.column_stack([np.sin(2 * np.pi * t / 24), np.cos(2 * np.pi * t / 24)])
    table += 0.05 * rng.standard_normal(table.shape)
    model = FlattenAutoEnsembler(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=24,
                                 pred_win=6, multistep_prediction_strategy="multioutput",
                                 multistep_prediction_win=6, store_lookback_history=True,
                                 dag_granularity="flat", n_leaders_for_ensemble=2,
                                 n_estimators_for_pred_interval=10, n_jobs=1, **extra)
    model.fit(table[:250])
    forecast = model.predict()
    shapes = (forecast.shape, model.predict(table[250:], prediction_type="sliding_window").shape,
              model.predict_proba(table[226:250]).shape)
    seconds = time.perf_counter() - start
    assert shapes == ((6, 2), (126, 2), (12, 1, 2)), shapes
    return seconds, float(np.mean(np.abs(forecast - table[250:256])))


def readme_in_user_process(budget):
    """readme_snippet in a fresh interpreter with the thread settings a user has (no
    OMP_NUM_THREADS / BLAS caps), as the README runs it."""
    import json
    import os
    import subprocess
    import sys
    env = {k: v for k, v in os.environ.items() if k not in H.BLAS_VARS and k != "ZENTRA_NUM_THREADS"}
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--readme", json.dumps(budget)], env=env,
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# (the argument added, the budget in minutes, also beside the busy neighbour)
README_BUDGETS = [(None, 2.0, False), (0.25, 0.25, True), (0.1, 0.1, True)]
READMERUNS = 3


def readme_rows():
    """[(argument, minutes, neighbour, [(seconds, mae) per run])]: the quiet runs of every budget, then
    those beside the neighbour."""
    rows = []
    for busy in (False, True):
        for arg, minutes, also_busy in README_BUDGETS:
            if busy and not also_busy:
                continue
            runs = READMERUNS if arg is not None else 1
            if busy:
                with N.busy_neighbour():
                    out = [readme_in_user_process(arg) for _ in range(runs)]
            else:
                out = [readme_in_user_process(arg) for _ in range(runs)]
            rows.append((arg, minutes, busy, out))
    return rows


def measure(mode, args):
    H.quiet()
    if mode == "all":
        return {"readme": readme_rows(), "load": os.getloadavg()[0]}
    X = series()
    train, actual = X[:-HORIZON], X[-HORIZON:]
    t_ours, f_ours = median_of(lambda: ours(train))
    t_hand, f_hand = median_of(lambda: by_hand(train))
    w_ours = float(np.median([window_times(train)[0] for _ in range(21)]))
    w_numpy = float(np.median([window_times(train)[1] for _ in range(21)]))
    mae = lambda f: float(np.mean(np.abs(f - actual)))  # noqa: E731
    return {"ours": t_ours, "hand": t_hand, "mae": [mae(f_ours), mae(f_hand)], "w_ours": w_ours,
            "w_numpy": w_numpy, "same_forecast": bool(np.allclose(f_ours, f_hand))}


def report(figures, args):
    r = figures["one"]
    readme = figures["all"]["readme"]
    lines = [
        "# FlattenAutoEnsembler against the same model built by hand",
        "",
        f"{ROWS:,} rows x {SERIES} series, look-back {LOOKBACK}, horizon {HORIZON}; every series a feature and a "
        f"target; fitted on all rows but the last {HORIZON}, which it forecasts. By hand: numpy windows "
        "(`sliding_window_view` + `ascontiguousarray`, the same flat rows and step-major targets) and the same "
        "regressor (`prepare_regressor(r_type='AutoEnsemble', ...)` with the forecaster's settings), numpy's "
        "generator seeded identically before each fit. The search inside the regressor runs within wall-clock "
        f"budgets ({SEARCH['execution_time_per_pipeline']} min a pipeline, {SEARCH['total_execution_time']} min "
        f"in all), the same on both sides. Times: medians of {RUNS} fits + forecasts (windowing alone: of 21), "
        "one process pinned to one CPU, the package's thread cap at 1.",
        "",
        H.setup_lines(figures),
        "",
        "| Work | Ours | By hand | By hand / ours |",
        "|---|---|---|---|",
        f"| Fit + forecast | {H.fmt_time(r['ours'])} | {H.fmt_time(r['hand'])} | {H.fmt_ratio(r['hand'], r['ours'])} |",
        f"| Windowing alone (Flatten.fit_transform / numpy) | {H.fmt_time(r['w_ours'])} | {H.fmt_time(r['w_numpy'])} "
        f"| {H.fmt_ratio(r['w_numpy'], r['w_ours'])} |",
        "",
        f"MAE over the {HORIZON} held-out rows: ours {r['mae'][0]:.4f}, by hand {r['mae'][1]:.4f}; forecasts "
        f"{'equal' if r['same_forecast'] else 'different'}. Windowing is {100 * r['w_ours'] / r['ours']:.2f} % of "
        "the forecaster's time.",
        "",
        "## The README snippet within its budget",
        "",
        "The README's `FlattenAutoEnsembler` snippet (section \"Using it from Python\"): fit on 250 rows and "
        "the three forecasts, on all CPUs of the run, in a fresh interpreter without thread caps (the package's "
        "cap at the CPUs, OpenMP and BLAS at their defaults; members fitted on the 221 windows follow the one-thread "
        f"rule). The budget `total_execution_time` bounds the whole fit (search, leader refits, bagged interval "
        f"members); the bound is the budget plus 20 %, judged on the slowest of {READMERUNS} runs (one for the "
        "default budget, which does not bind). MAE: of the forecast of the 6 rows after the training rows. Busy "
        f"neighbour: {N.HOW}, {len(figures['all']['_setup']['cpus'])} spinners.",
        "",
        "| Snippet | Machine | Budget | Wall time (median, slowest) | Budget + 20 % | Within | MAE (median) |",
        "|---|---|---|---|---|---|---|",
    ]
    for arg, minutes, busy, runs in readme:
        bound = 1.2 * 60 * minutes
        seconds = [r[0] for r in runs]
        name = "as in the README (default budget)" if arg is None else f"with `total_execution_time={arg}`"
        lines.append(f"| {name} | {'beside the busy neighbour' if busy else 'quiet'} | {minutes} min | "
                     f"{H.fmt_time(float(np.median(seconds)))}, {H.fmt_time(max(seconds))} | {H.fmt_time(bound)} | "
                     f"{'yes' if max(seconds) <= bound else 'NO'} | {float(np.median([r[1] for r in runs])):.4f} |")
    lines += ["", f"Machine load (1-minute average, {os.cpu_count()} CPUs) at the end of the README runs: "
              f"{figures['all']['load']:.1f}; other developers' builds and tests share the machine."]
    return "flatten_ensembler_vs_sklearn.md", lines


if __name__ == "__main__":
    import sys
    if sys.argv[1:2] == ["--readme"]:
        import json
        H.use_build_tree()
        H.quiet()
        print(json.dumps(readme_snippet(json.loads(sys.argv[2]))))
        raise SystemExit(0)
    H.run(__file__, measure, report, modes=("one", "all"))
