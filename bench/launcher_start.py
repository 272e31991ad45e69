"""What a launcher's start costs: each program of build/bin answering --help, refusing an unknown
option and ending on an input it cannot read, and each program's run on its bundled data, builds
side by side.

    /usr/bin/python3 bench/launcher_start.py --other /work/old/build              # beside a second build
    /usr/bin/python3 bench/launcher_start.py build /work/new/build --other /work/old/build --runs-scale 2

A figure is the wall time from the program's start to its exit (perf_counter around the process,
waitpid included), median of the runs, with their range; the builds are interleaved run by run
(their order alternating), so that load that comes and goes falls on all of them alike.  Each build
is labelled by the git commit of the source tree it was built from ("+ changes" when that tree's
tracked files differ from the commit).  Two ways of running: on one CPU (the least busy one the
benchmark may use, `os.sched_setaffinity` before the program starts, BLAS, OpenMP and the
package's threads at 1), and on every CPU the benchmark may use with the thread settings of the
machine's environment removed.  Every run is checked: its exit status (0 for --help and a run, 2
for an unknown option, 1 for a missing input); a build whose program ends otherwise stops the
benchmark.

The benchmark reports figures and ratios (this build over the other) and never judges them: a slow
machine makes slow figures, not a failure.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import _harness as H
from launcher_signal_latency import build_label, build_named, job_env

SAMPLE = os.path.join("python", "zentra_ts_libs", "deps", "drell", "time_series", "anomaly_sample.csv")
INCIDENT = os.path.join("python", "zentra_ts_libs", "deps", "morva", "ml", "causal_modeling", "examples",
                        "public_cloud_IA_pipeline", "incident_example")
RESULT_FILE = "launcher_start.md"
QUICK_RUNS = 9   # runs of each --help, unknown option and missing input, per build and way
RUNS = 5         # runs of each bundled run, per build and way

# the input that each program cannot read, for the missing-input case
MISSING = {
    "zentra-alert-features": ["-i", "missing.fof", "-o", "f.h5", "-t", "60", "-win", "8", "-v", "v4"],
    "zentra-anomaly-job": ["-df", "missing.csv"],
    "zentra-anomaly-summary": ["missing.json", "missing.csv"],
    "zentra-embedding-cache": ["-i", "missing.json", "-o", "cache.pkl", "-config", "missing.json", "-filters",
                               "datacenter:dal10"],
    "zentra-feature-file-merge": ["-i", "missing.fof", "-o", "pool.h5"],
    "zentra-incident-runner": ["-taskfn", "missing.txt", "-outdir", "results", "-incfn", "missing.xlsx", "-alertfn",
                               "missing.json", "-cachefn", "missing.pkl", "-packdir", "missing", "--alert-winlen",
                               "1"],
    "zentra-incident-summary": ["missing"],
}
WINDOWAD = ["-df", "{sample}", "-al", "WINDOWAD", "-em", "BATCH", "-pt", "BATCH", "-lb", "24", "-output_df",
            "{work}/w.json"]
DEEPAD = ["-df", "{sample}", "-al", "DEEPAD", "-dt", "STATS", "-te", "1", "-em", "BATCH", "-pt", "BATCH",
          "-output_df", "{work}/d.json"]
# (label, program, arguments): the bundled runs, on the files that the incident example's steps
# make in the build's work folder (made once per build before the runs)
BUNDLED = [
    ("WINDOWAD job (make run)", "zentra-anomaly-job", WINDOWAD),
    ("DEEPAD job, every row", "zentra-anomaly-job", DEEPAD),
    ("anomaly summary", "zentra-anomaly-summary", ["{work}/w.json", "{sample}"]),
    ("forecast demo (make run)", "zentra-forecast-demo", []),
    ("alert features", "zentra-alert-features", ["-i", "{work}/alerts.fof", "-o", "{run}/features.h5", "-t", "60",
                                                 "-win", "8", "-v", "v4", "-tfield", "updateTime", "-s"]),
    ("feature file merge", "zentra-feature-file-merge", ["-i", "{work}/features.fof", "-o", "{run}/pool.h5"]),
    ("embedder packaging", "zentra-embedder-packaging",
     ["-packdir", "{run}/pkg", "-feafn", "{work}/features.h5", "-modelfn", "{data}/model/checkpoints", "-num_layers",
      "1", "-cell_size", "8", "-l2_weight", "0.0", "-encoder_version", "v4", "-time_resolution", "60", "-dicts_fn",
      "{work}/features.h5.dicts.json", "-timefield", "updateTime"]),
    ("embedding cache", "zentra-embedding-cache", ["-i", "{data}/alerts.json", "-o", "{run}/cache.pkl", "-config",
                                                   "{work}/pkg/config.json", "-filters",
                                                   "datacenter:dal10,datacenter:wdc04", "-s"]),
    ("incident runner", "zentra-incident-runner", ["-taskfn", "{data}/tasks.txt", "-outdir", "{run}/results", "-incfn",
                                                   "{data}/incidents.xlsx", "-alertfn", "{data}/alerts.json",
                                                   "-cachefn", "{work}/cache.pkl", "-packdir", "{work}/pkg",
                                                   "--alert-winlen", "1"]),
    ("incident summary", "zentra-incident-summary", ["{work}/results"]),
]


class Build:
    def __init__(self, path, scratch):
        self.path = os.path.abspath(path)
        self.bin = os.path.join(self.path, "bin")
        if not os.path.isdir(self.bin):
            raise SystemExit(f"launcher_start: {self.bin} is missing (build {self.path} first)")
        self.label = build_label(self.path)
        self.work = tempfile.mkdtemp(prefix="work-", dir=scratch)
        self.programs = sorted(p for p in os.listdir(self.bin) if p.startswith("zentra-"))

    def fields(self, run_dir):
        return {"sample": os.path.join(self.path, SAMPLE), "data": os.path.join(self.path, INCIDENT),
                "work": self.work, "run": run_dir}

    def prepare(self):
        """The files of the bundled runs: the incident example's, a WINDOWAD result, a file of features."""
        subprocess.run(["bash", os.path.join(H.ROOT, "scripts", "incident-example.sh"), self.path, self.work],
                       check=True, capture_output=True, env=job_env(), timeout=1800)
        subprocess.run([os.path.join(self.bin, "zentra-anomaly-job"),
                        *[a.format(**self.fields(self.work)) for a in WINDOWAD]],
                       check=True, capture_output=True, env=job_env(), timeout=1800, cwd=self.work)
        with open(os.path.join(self.work, "features.fof"), "w", encoding="utf-8") as f:
            f.write(os.path.join(self.work, "features.h5") + "\n")


def timed(build, program, args, status, mode, cpu):
    """Seconds of one run of `program` of `build`, checked against `status`."""
    run_dir = tempfile.mkdtemp(prefix="run-", dir=build.work)
    argv = [os.path.join(build.bin, program), *[a.format(**build.fields(run_dir)) for a in args]]
    env = job_env()
    for var in H.BLAS_VARS:
        env.pop(var, None)
    env.pop("ZENTRA_NUM_THREADS", None)
    if mode == "one":
        env.update({var: "1" for var in H.BLAS_VARS})
        env["ZENTRA_NUM_THREADS"] = "1"
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if mode == "one" else None
    start = time.perf_counter()
    # in the build's work folder, as the incident example runs its steps (its package's configuration
    # names ./pkg/ files); what a run writes goes to its own fresh folder
    done = subprocess.run(argv, cwd=build.work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, preexec_fn=pin, timeout=1800)
    seconds = time.perf_counter() - start
    shutil.rmtree(run_dir, ignore_errors=True)
    if done.returncode != status:
        raise SystemExit(f"launcher_start: {' '.join(argv)} on {build.path} ended with status {done.returncode}, "
                         f"not {status}:\n{done.stderr.decode(errors='replace')[-3000:]}")
    return seconds


def cases(programs):
    out = []
    for program in programs:
        out.append((f"`{program} --help`", program, ["--help"], 0, QUICK_RUNS))
        out.append((f"`{program} --no-such-option`", program, ["--no-such-option"], 2, QUICK_RUNS))
        if program in MISSING:
            out.append((f"`{program}`, a missing input", program, MISSING[program], 1, QUICK_RUNS))
    for label, program, args in BUNDLED:
        out.append((label, program, args, 0, RUNS))
    return out


def measure(builds, mode, runs_scale):
    rows = []
    common = sorted(set.intersection(*(set(b.programs) for b in builds)))
    cpu = H.one_core_cpu() if mode == "one" else None
    for label, program, args, status, runs in cases(common):
        times = {b.label: [] for b in builds}
        for k in range(max(1, round(runs * runs_scale))):
            for b in (builds if k % 2 == 0 else builds[::-1]):
                times[b.label].append(timed(b, program, args, status, mode, cpu))
        rows.append((label, times))
        shown = "  ".join(f"{lab} {statistics.median(t):.3f} s" for lab, t in times.items())
        print(f"[{mode}] {label}: {shown}", flush=True)
    return rows, cpu


def figure(times):
    return f"{statistics.median(times):.3f} s ({min(times):.3f}-{max(times):.3f})"


def table(builds, rows):
    labels = [b.label for b in builds]
    head = "| | " + " | ".join(f"`{lab}`" for lab in labels)
    head += " | " + " | ".join(f"`{labels[0]}` / `{lab}`" for lab in labels[1:]) + " |"
    lines = [head, "|---" * (1 + 2 * len(labels) - 1) + "|"]
    for label, times in rows:
        cells = [figure(times[lab]) for lab in labels]
        first = statistics.median(times[labels[0]])
        ratios = [f"{first / statistics.median(times[lab]):.2f}" for lab in labels[1:]]
        lines.append(f"| {label} | " + " | ".join(cells + ratios) + " |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="*", default=[os.path.join(H.ROOT, "build")])
    parser.add_argument("--other", action="append", default=[], help="a build to measure beside")
    parser.add_argument("--runs-scale", type=float, default=1.0, help="runs of each case times this")
    parser.add_argument("--modes", default="one,all")
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="launcher-start-")
    try:
        builds = [Build(p, scratch) for p in [*args.builds, *args.other]]
        for b in builds:
            b.prepare()
        load_start = os.getloadavg()[0]
        started = time.time()
        parts = []
        for mode in args.modes.split(","):
            rows, cpu = measure(builds, mode, args.runs_scale)
            parts.append((mode, rows, cpu))
        minutes = (time.time() - started) / 60
        load_end = os.getloadavg()[0]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    out = ["# Launcher start: --help, an unknown option, a missing input and the bundled runs", "",
           "Made with (from the repository's root; %.0f minutes):" % minutes, "", "```sh",
           " ".join(["/usr/bin/python3 bench/launcher_start.py", *[build_named(b.label) for b in builds[:len(args.builds)]],
                     *[f"--other {build_named(b.label)}" for b in builds[len(args.builds):]],
                     *([f"--runs-scale {args.runs_scale:g}"] if args.runs_scale != 1.0 else []),
                     *([f"--modes {args.modes}"] if args.modes != "one,all" else [])]), "```", "",
           "Builds: " + ", ".join(f"`{b.label}`" for b in builds) + " (each named by the commit of its source tree; "
           "\"+ changes\" when that tree's tracked files differed from it).",
           f"Machine: {H.cpu_model()}, {os.cpu_count()} CPUs (this process may use {H.all_cores()}); load "
           f"(1-minute average) {load_start:.1f} at the start, {load_end:.1f} at the end.", "",
           "Figures: wall time from the program's start to its exit, median of the runs (range in brackets), the "
           "builds interleaved run by run; the last columns are the ratio of the first build's median to the "
           "other's (below 1: the first is faster).  Each run is checked for its exit status (0 for --help and a "
           f"run, 2 for an unknown option, 1 for a missing input).  {QUICK_RUNS} runs of each --help, option and "
           f"missing-input case, {RUNS} of each bundled run (times {args.runs_scale:g}).  The bundled runs work on "
           "the files of the incident example (`scripts/incident-example.sh`) and the WINDOWAD result, made once "
           "per build before the runs.", ""]
    titles = {"one": "One CPU", "all": "Every CPU"}
    for mode, rows, cpu in parts:
        where = (f"pinned to CPU {cpu} (the least busy one at the start), BLAS, OpenMP and the package's threads "
                 "at 1" if mode == "one" else
                 f"on the {H.all_cores()} CPUs this process may use, thread settings as the machine leaves them")
        out += [f"## {titles[mode]}", "", f"Each program {where}.", ""]
        out += table(builds, rows)
        out.append("")
    os.makedirs(H.RESULTS, exist_ok=True)
    with open(os.path.join(H.RESULTS, RESULT_FILE), "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    print(f"launcher_start: wrote bench/results/{RESULT_FILE}")


if __name__ == "__main__":
    main()
