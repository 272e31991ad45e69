"""The windowed ensemble forecaster's forecast against its single best leader's and
ExponentialSmoothing's, on real series with trend (and season), at several budgets.

Series (statsmodels' bundled data sets; the last 24 values held out, the forecaster fitted on
the values before them):
  - GDP: 100 log(real GDP), macrodata, quarterly 1959-2009 (179 training values): a trend.
  - CO2: monthly means of the weekly Mauna Loa CO2 values, 1979-2001 (252 training values):
    a trend and a yearly season.
  - consumption: 100 log(real personal consumption), macrodata, quarterly (179 training
    values): a trend.
  - CPI: 100 log(consumer price index), macrodata, quarterly (179 training values): a trend
    whose slope falls in the last third of the training values.

The forecaster: `FlattenAutoEnsembler([0], [0], 24, 24, dag_granularity="flat",
store_lookback_history=True, n_jobs=1)` at `total_execution_time` 0.1, 0.25, the default (2)
and None minutes; its single best leader: the same forecaster with `n_leaders_for_ensemble=1,
n_estimators_for_pred_interval=1` (the best pipeline of the same search, fitted alone, within
the default budget); ExponentialSmoothing: statsmodels' Holt-Winters with an additive trend (and
an additive season of 12 for CO2).  Each fit runs in a fresh interpreter, numpy's generator
seeded with the run's number; the error is the mean absolute error of the 24-step forecast,
the median of RUNS runs (and their range).  Written to bench/results/leader_selection_on_real_series.md.

    PYTHONPATH=build/python /usr/bin/python3 bench/leader_selection_on_real_series.py
"""
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import _harness as H

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "results", "leader_selection_on_real_series.md")
HOLD = 24
RUNS = 3
PARALLEL = int(os.environ.get("BENCH_PARALLEL", "5"))
BUDGETS = (("0.1 min", 0.1), ("0.25 min", 0.25), ("default (2 min)", "default"), ("None", None))


def series(name):
    import statsmodels.api as sm
    if name == "GDP":
        return 100 * np.log(sm.datasets.macrodata.load_pandas().data["realgdp"].to_numpy(float))
    if name == "consumption":
        return 100 * np.log(sm.datasets.macrodata.load_pandas().data["realcons"].to_numpy(float))
    if name == "CPI":
        return 100 * np.log(sm.datasets.macrodata.load_pandas().data["cpi"].to_numpy(float))
    co2 = sm.datasets.co2.load_pandas().data["co2"]
    monthly = co2.resample("MS").mean().interpolate()
    return monthly["1979-01-01":"2001-12-01"].to_numpy(float)


SEASON = {"GDP": None, "consumption": None, "CPI": None, "CO2": 12}

CHILD = r"""
import json, sys, warnings
import numpy as np
warnings.simplefilter("ignore")
values = np.array(json.loads(sys.argv[1]))
budget, single, seed = json.loads(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
from zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators import FlattenAutoEnsembler
kw = dict(dag_granularity="flat", store_lookback_history=True, n_jobs=1)
if budget != "default":
    kw["total_execution_time"] = budget
if single:
    kw.update(n_leaders_for_ensemble=1, n_estimators_for_pred_interval=1)
np.random.seed(seed)
model = FlattenAutoEnsembler([0], [0], 24, 24, **kw)
model.fit(values.reshape(-1, 1))
forecast = np.asarray(model.predict()).ravel()
print(json.dumps({"forecast": forecast.tolist()}))
"""


def fit_ours(values, budget, single, seed):
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(values.tolist()), json.dumps(budget),
                           "1" if single else "0", str(seed)], capture_output=True, text=True, env=env,
                          timeout=3600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-3000:])
    return np.array(json.loads(done.stdout.strip().splitlines()[-1])["forecast"])


def exponential_smoothing(train, season):
    from statsmodels.tsa.holtwinters import ExponentialSmoothing
    model = ExponentialSmoothing(train, trend="add", seasonal="add" if season else None,
                                 seasonal_periods=season).fit()
    return np.asarray(model.forecast(HOLD))


def mae(a, b):
    return float(np.mean(np.abs(np.asarray(a) - np.asarray(b))))


def main():
    H.use_build_tree()
    names = ("GDP", "CO2", "consumption", "CPI")
    data = {n: series(n) for n in names}
    jobs = []
    for n in names:
        train = data[n][:-HOLD]
        for label, budget in BUDGETS:
            for run in range(RUNS):
                jobs.append((n, label, budget, False, run, train))
        for run in range(RUNS):
            jobs.append((n, "best leader", "default", True, run, train))
    with ThreadPoolExecutor(PARALLEL) as pool:
        forecasts = list(pool.map(lambda j: fit_ours(j[5], j[2], j[3], j[4]), jobs))
    errors, tops = {}, {}
    for job, fc in zip(jobs, forecasts):
        n, label = job[0], job[1]
        errors.setdefault((n, label), []).append(mae(fc, data[n][-HOLD:]))
        tops.setdefault((n, label), []).append(float(np.max(fc)))
    lines = ["# The ensemble forecaster's leaders on real series", "",
             __doc__.split("\n\n")[1].replace("\n", " ").strip(), "",
             "Series: " + "; ".join(l.strip(" -") for l in __doc__.split("\n\n")[2].splitlines()[1:]), "",
             "Leaders: the pipelines whose held-out squared errors exceed the best pipeline's by at most one "
             "standard error of the row differences (the best always; the list filled with further clones of "
             "the leaders, so 5 leaders x 30 members are bagged by default).", "",
             f"Runs: {RUNS} per cell, each in a fresh interpreter, up to {PARALLEL} at once on a machine of "
             f"{os.cpu_count()} CPUs that other work may share; CPU: {H.cpu_model()}.", "",
             "| Series | Forecaster | MAE (median) | MAE (range) | largest forecast (median) | largest training value |",
             "|---|---|---|---|---|---|"]
    for n in names:
        train = data[n][:-HOLD]
        for label in [b[0] for b in BUDGETS] + ["best leader"]:
            e = errors[(n, label)]
            name = f"FlattenAutoEnsembler, total_execution_time {label}" if label != "best leader" else \
                "its single best leader (default budget)"
            lines.append(f"| {n} | {name} | {np.median(e):.3f} | {min(e):.3f}-{max(e):.3f} | "
                         f"{np.median(tops[(n, label)]):.2f} | {train.max():.2f} |")
        es = exponential_smoothing(train, SEASON[n])
        lines.append(f"| {n} | ExponentialSmoothing (statsmodels) | {mae(es, data[n][-HOLD:]):.3f} | - | "
                     f"{es.max():.2f} | {train.max():.2f} |")
    lines.append("")
    with open(OUT, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
