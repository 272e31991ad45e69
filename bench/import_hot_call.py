"""What the package's hot calls cost where they go through its own import of a module that
sys.modules already holds whole, builds side by side.

    /usr/bin/python3 bench/import_hot_call.py --other /work/old/build                 # beside a second build
    /usr/bin/python3 bench/import_hot_call.py build /work/new/build --other /work/old/build --rounds 8

The calls (CASES): the constructor of the multivariate series `mts` of the causal estimators' data
objects (its `__init__` runs `super(mts, self).__init__()`, and the package's `super` fetches the
host's `super` through its import of `builtins`), and `get_params()` and scikit-learn's `clone` of
two estimators whose `get_params` / `set_params` / `__init__` make the same `super` calls:
`PointwiseBoundedAnomalyDetector` at its defaults, and `EnsembleRegressor` at its defaults (its
clone clones the `AutoRegression` search it owns, whose constructor makes such a call too); and the
making of a lazy module name (`np` of a detector pipeline module, dropped from its namespace and read
again: the hook's record of the names being made, and the package's import of numpy); and the forecaster
stage graph's `get_ML_forcaster_dag()`, whose stages it builds from the module's globals (the classes
read as the module's own code reads a global) on every call.

Each build is measured in fresh interpreters (`python -c` with the child's code below, `PYTHONPATH`
the build's python folder), one per build, way of running and round.  A child imports the modules,
makes the objects, runs each call once untimed, then times it REPEATS times: one figure is
`time.perf_counter_ns` around a loop of that call's count of calls (CALLS, times --calls-scale),
divided by the count (nanoseconds per call; a full collection of the garbage collector before each
loop).  A cell is the median of the figures of every round with their lowest and highest.  The
builds are interleaved round by round (each round runs every build's child for each way of running,
their order alternating from round to round), so that load that comes and goes falls on all of them
alike.  Each build is labelled by the git commit of the source tree it was built from ("+ changes"
when that tree's tracked files differ from the commit).  Two ways of running: on one CPU (the least
busy one the benchmark may use, chosen before each child, `os.sched_setaffinity` before the
interpreter starts, BLAS, OpenMP and the package's threads at 1) and on every CPU the benchmark may
use with the thread settings of the machine's environment removed (`_harness.child_env`).

A child that fails to start its imports (a build being replaced as it starts) is run again after a
pause, up to START_TRIES times; the table counts such re-runs.  The benchmark reports figures and
ratios (each build over the first `--other` build) and never judges them.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import sysconfig
import time

import _harness as H
from launcher_signal_latency import build_label, build_named

RESULT_FILE = "import_hot_call.md"
ROUNDS = 8          # rounds: in each, every build's child once per way of running
REPEATS = 15        # timed loops of each call in a child
START_TRIES = 4     # runs of a child whose imports fail before the benchmark stops
START_PAUSE = 15.0  # seconds between them

EVENT_DATA = "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_data_model"
DETECTOR = "zentra_ts_libs.deps.morva.sklearn_wrappers.ad.interval_bound_detector"
ENSEMBLE = "zentra_ts_libs.drell.estimators.regression.ensemble_regression"
DEEP_DETECT = "zentra_ts_libs.deps.drell.time_series.pipeline._deep_detect"
FORECASTER_GRAPH = "zentra_ts_libs.deps.drell.utils.forecaster_stage_graph"
# (key, label, module, class, call, calls per timed loop): call "new" is the class (or function)
# called with no argument, "get_params" the method of an object made so, "clone" sklearn.base.clone of
# that object; "remake" drops the module's lazy name of that name from its namespace and reads it again
# (it is made anew: the module's hook imports what it names, which sys.modules holds)
CASES = [
    ("mts", "`mts()` (`event_data_model`)", EVENT_DATA, "mts", "new", 20000),
    ("pbad_get_params", "`PointwiseBoundedAnomalyDetector().get_params()`", DETECTOR,
     "PointwiseBoundedAnomalyDetector", "get_params", 5000),
    ("pbad_clone", "`clone(PointwiseBoundedAnomalyDetector())`", DETECTOR, "PointwiseBoundedAnomalyDetector",
     "clone", 1000),
    ("ensemble_get_params", "`EnsembleRegressor().get_params()`", ENSEMBLE, "EnsembleRegressor", "get_params", 5000),
    ("ensemble_clone", "`clone(EnsembleRegressor())`", ENSEMBLE, "EnsembleRegressor", "clone", 1000),
    ("lazy_remake", "a lazy name dropped and read again (`np` of `_deep_detect`)", DEEP_DETECT, "np", "remake",
     20000),
    # a stage list built anew from the module's globals (each class read as the module's code reads it)
    ("ml_forecaster_dag", "`get_ML_forcaster_dag()` (`forecaster_stage_graph`)", FORECASTER_GRAPH,
     "get_ML_forcaster_dag", "new", 2000),
]
# the files whose change during a run the table reports (a build replaced while it is measured)
WATCHED = [os.path.join("python", "zentra_ts_libs", "_lib", "libzentra.so"),
           *sorted({os.path.join("python", *module.split(".")) + sysconfig.get_config_var("EXT_SUFFIX")
                    for _, _, module, _, _, _ in CASES})]

# The child: argv[1] the way of running, argv[2] JSON {"bench": this folder, "repeats": R, "cases":
# [[key, module, class, call, count], ...]}; prints MARKER and its figures as JSON, last.
CHILD = r'''
import functools, gc, importlib, json, os, sys, time
mode, job = sys.argv[1], json.loads(sys.argv[2])
sys.path.append(job["bench"])
import _harness as H
sys.path.remove(job["bench"])
threads = H.set_package_threads(mode)
load = os.getloadavg()[0]
import sklearn
from sklearn.base import clone
calls = {}
def remake(namespace, module, name):
    namespace.pop(name, None)
    getattr(module, name)
for key, module, name, call, count in job["cases"]:
    if call == "remake":
        found = importlib.import_module(module)
        calls[key] = (functools.partial(remake, found.__dict__, found, name), count)
        continue
    cls = getattr(importlib.import_module(module), name)
    if call == "new":
        fn = cls
    elif call == "get_params":
        fn = cls().get_params
    else:
        fn = functools.partial(clone, cls())
    calls[key] = (fn, count)
out = {"ns": {}, "package": os.path.dirname(importlib.import_module("zentra_ts_libs").__file__),
       "sklearn": sklearn.__version__, "threads": threads, "cpus": sorted(os.sched_getaffinity(0))}
for key, (fn, count) in calls.items():
    fn()
    figures = []
    for _ in range(job["repeats"]):
        gc.collect()
        t0 = time.perf_counter_ns()
        for _ in range(count):
            fn()
        figures.append((time.perf_counter_ns() - t0) / count)
    out["ns"][key] = figures
out["load"] = [load, os.getloadavg()[0]]
sys.stdout.write("\n" + H.MARKER + json.dumps(out) + "\n")
'''
# what standard error of a child shows when its imports met a build being replaced
START_FAILURES = ("ImportError", "ModuleNotFoundError", "undefined symbol", "cannot open shared object",
                  "file too short", "invalid ELF header")


class Build:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.python = os.path.join(self.path, "python")
        if not os.path.isdir(os.path.join(self.python, "zentra_ts_libs")):
            raise SystemExit(f"import_hot_call: {self.python}/zentra_ts_libs is missing (build {self.path} first)")
        self.label = build_label(self.path)
        self.stamps = []     # (round, the watched files' modification times) before each child
        self.restarts = 0    # children run again after their imports failed
        self.runs = []       # the children's figures

    def stamp(self):
        found = []
        for rel in WATCHED:
            try:
                found.append(os.stat(os.path.join(self.path, rel)).st_mtime_ns)
            except OSError:
                found.append(None)
        return tuple(found)


def child(build, mode, args):
    """The figures of one child of `build` in `mode`, run again while its imports fail."""
    job = {"bench": H.HERE, "repeats": args.repeats,
            "cases": [[key, module, name, call, max(1, round(count * args.calls_scale))]
                      for key, _, module, name, call, count in CASES]}
    for attempt in range(1, START_TRIES + 1):
        cpu = H.one_core_cpu() if mode == "one" else None
        env = H.child_env(mode)
        env["PYTHONPATH"] = build.python
        pin = (lambda: os.sched_setaffinity(0, {cpu})) if mode == "one" else None
        done = subprocess.run([sys.executable, "-c", CHILD, mode, json.dumps(job)], env=env, cwd=H.ROOT,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, preexec_fn=pin, timeout=1800)
        _, _, tail = done.stdout.rpartition(H.MARKER)
        if done.returncode == 0 and tail.strip():
            out = json.loads(tail)
            if os.path.realpath(out["package"]) != os.path.realpath(os.path.join(build.python, "zentra_ts_libs")):
                raise SystemExit(f"import_hot_call: the child of {build.path} loaded the package from "
                                 f"{out['package']}")
            out["mode"] = mode
            return out
        transient = any(word in done.stderr for word in START_FAILURES)
        if not transient or attempt == START_TRIES:
            raise SystemExit(f"import_hot_call: the '{mode}' child of {build.path} ended with status "
                             f"{done.returncode}:\n{done.stderr[-3000:]}")
        build.restarts += 1
        print(f"[{mode}] {build.label}: the child's imports failed (try {attempt}), again in {START_PAUSE:g} s:\n"
              f"    {done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ''}", flush=True)
        time.sleep(START_PAUSE)
    raise AssertionError("unreachable")


def measure(builds, args):
    for r in range(args.rounds):
        for mode in args.modes:
            for b in (builds if r % 2 == 0 else builds[::-1]):
                b.stamps.append((r, b.stamp()))
                out = child(b, mode, args)
                out["round"] = r
                b.runs.append(out)
                shown = "  ".join(f"{key} {statistics.median(v):.0f}" for key, v in out["ns"].items())
                print(f"[round {r + 1}/{args.rounds}, {mode}] {b.label}: {shown} ns/call", flush=True)


def figures(build, mode, key):
    return [ns for out in build.runs if out["mode"] == mode for ns in out["ns"][key]]


def cell(values):
    return f"{statistics.median(values):,.0f} ({min(values):,.0f}-{max(values):,.0f})"


def table(builds, reference, mode):
    others = [i for i in range(len(builds)) if i != reference] if reference is not None else []
    head = "| call | " + " | ".join(f"`{b.label}` ns/call" for b in builds)
    head += "".join(f" | `{builds[i].label}` / `{builds[reference].label}`" for i in others) + " |"
    lines = [head, "|---" * (1 + len(builds) + len(others)) + "|"]
    for key, label, *_ in CASES:
        row = [label] + [cell(figures(b, mode, key)) for b in builds]
        if reference is not None:
            ref = statistics.median(figures(builds[reference], mode, key))
            row += [f"{statistics.median(figures(builds[i], mode, key)) / ref:.2f}" for i in others]
        lines.append("| " + " | ".join(row) + " |")
    return lines


def changed_lines(builds):
    lines = []
    for b in builds:
        first = b.stamps[0][1]
        moved = sorted({r + 1 for r, s in b.stamps if s != first})
        if moved:
            lines.append(f"- `{b.label}`: its files ({', '.join(f'`{w}`' for w in WATCHED)}) changed during the run; "
                         f"rounds whose children saw a state other than the first: {', '.join(map(str, moved))}.")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="*", default=[os.path.join(H.ROOT, "build")])
    parser.add_argument("--other", action="append", default=[], help="a build to measure beside (repeatable)")
    parser.add_argument("--rounds", type=int, default=ROUNDS, help=f"rounds ({ROUNDS})")
    parser.add_argument("--repeats", type=int, default=REPEATS, help=f"timed loops of each call per child ({REPEATS})")
    parser.add_argument("--calls-scale", type=float, default=1.0, help="calls of each timed loop times this")
    parser.add_argument("--modes", default="one,all")
    args = parser.parse_args()
    args.modes = [m for m in args.modes.split(",") if m]
    if set(args.modes) - {"one", "all"} or not args.modes or args.rounds < 1 or args.repeats < 1:
        parser.error("--modes takes one,all; --rounds and --repeats at least 1")
    builds = [Build(p) for p in [*args.builds, *args.other]]
    reference = len(args.builds) if args.other else None
    load_start, cpus_start = os.getloadavg(), H.all_cores()
    started = time.time()
    measure(builds, args)
    minutes = (time.time() - started) / 60
    load_end = os.getloadavg()[0]

    command = " ".join(["/usr/bin/python3 bench/import_hot_call.py",
                        *[build_named(b.label) for b in builds[:len(args.builds)]],
                        *[f"--other {build_named(b.label)}" for b in builds[len(args.builds):]],
                        *([f"--rounds {args.rounds}"] if args.rounds != ROUNDS else []),
                        *([f"--repeats {args.repeats}"] if args.repeats != REPEATS else []),
                        *([f"--calls-scale {args.calls_scale:g}"] if args.calls_scale != 1.0 else []),
                        *([f"--modes {','.join(args.modes)}"] if args.modes != ["one", "all"] else [])])
    counts = ", ".join(f"{label} {max(1, round(count * args.calls_scale)):,}" for _, label, *_, count in CASES)
    sklearn_versions = sorted({out["sklearn"] for b in builds for out in b.runs})
    restarts = sum(b.restarts for b in builds)
    out = ["# Hot calls through the package's import of a module sys.modules holds whole", "",
           "Made with (from the repository's root; %.1f minutes):" % minutes, "", "```sh", command, "```", "",
           "What is measured: calls of the package that go through its own import of a module that `sys.modules` "
           "already holds whole (the package's `super` takes the host's `super` from its import of `builtins`): "
           "the constructor of `mts` (its `__init__` calls `super(mts, self).__init__()`), and `get_params()` and "
           f"`sklearn.base.clone` (scikit-learn {', '.join(sklearn_versions)}) of `PointwiseBoundedAnomalyDetector` "
           "and `EnsembleRegressor` at their defaults, whose `get_params` make the same call (the ensemble's clone "
           "also clones the `AutoRegression` search it owns, whose constructor makes one); and the forecaster "
           "stage graph's `get_ML_forcaster_dag()`, which builds its stages from the module's globals (read as the "
           "module's own code reads a global) on every call.  How: a fresh "
           "interpreter per build, way of running and round (`python -c`, `PYTHONPATH` the build's python folder) "
           "makes the objects, runs each call once untimed, then times it in "
           f"{args.repeats} loops (`time.perf_counter_ns` around the loop, a garbage collection before each; calls "
           f"per loop: {counts}); a cell is the median nanoseconds per call of the {args.rounds} rounds' loops with "
           "their lowest and highest in brackets.  The builds are interleaved round by round, their order "
           "alternating; the ratio columns are a build's median over the first `--other` build's (below 1: that "
           "build is faster).",
           "",
           "Builds: " + ", ".join(f"`{b.label}`" for b in builds) + " (each named by the commit of its source tree; "
           "\"+ changes\" when that tree's tracked files differed from it).",
           f"Machine: {H.cpu_model()}, {os.cpu_count()} CPUs (this process may use {cpus_start}); load (1-, 5-, "
           f"15-minute averages) {load_start[0]:.2f}, {load_start[1]:.2f}, {load_start[2]:.2f} at the start, "
           f"1-minute {load_end:.2f} at the end."]
    if restarts:
        out.append(f"Children run again after their imports failed (a build being replaced as they started): "
                   f"{restarts}.")
    reserved = H.reserved_line()
    if reserved:
        out.append(reserved)
    changed = changed_lines(builds)
    if changed:
        out += [""] + changed
    out.append("")
    titles = {"one": "One CPU", "all": "Every CPU"}
    for mode in args.modes:
        runs = [o for b in builds for o in b.runs if o["mode"] == mode]
        threads = sorted({o["threads"] for o in runs})
        loads = [o["load"][0] for o in runs]
        if mode == "one":
            where = (f"Each child pinned to the least busy CPU before it started (CPUs used: "
                     f"{H.cpu_ranges({o['cpus'][0] for o in runs})}), BLAS, OpenMP at 1 thread, "
                     f"{'; '.join(threads)}")
        else:
            where = (f"Each child on the {cpus_start} CPUs this process may use, thread settings as the machine "
                     f"leaves them, {'; '.join(threads)}")
        out += [f"## {titles[mode]}", "",
                f"{where}; load (1-minute average) as the children started {min(loads):.1f} to {max(loads):.1f}.", ""]
        out += table(builds, reference, mode)
        out.append("")
    os.makedirs(H.RESULTS, exist_ok=True)
    with open(os.path.join(H.RESULTS, RESULT_FILE), "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    print("\n".join(out), flush=True)
    print(f"import_hot_call: wrote bench/results/{RESULT_FILE}")


if __name__ == "__main__":
    main()
