"""How long a launcher takes to end after Ctrl-C or SIGTERM, at moments spread over its run.

    /usr/bin/python3 bench/launcher_signal_latency.py                             # this tree's build
    /usr/bin/python3 bench/launcher_signal_latency.py --other /work/old/build     # beside a second build
    ZENTRA_BENCH_OTHER_BUILD=/work/old/build /usr/bin/python3 bench/launcher_signal_latency.py --runs 16
    /usr/bin/python3 bench/launcher_signal_latency.py build /work/new/build --other /work/old/build  # three

The job is the every-row DEEPAD run of `zentra-anomaly-job` on the bundled sample (JOB below), each
run in a fresh temporary working folder with its result file there.  Each build is labelled by the
git commit of the source tree it was built from (read off its CMakeCache.txt; "+ changes" when that
tree's tracked files differ from the commit).

For each condition (quiet; beside eight busy processes, `while True: pass` interpreters that the
benchmark starts and ends by their process ids), the job's own length is measured first on every
build (full runs, no signal); then the signal is sent at moments spread uniformly over each band of
the run (BANDS: 0.05-1 s, 1-3 s, and 3 s to END_MARGIN before that build's job ends, at the same
relative places on every build), the builds interleaved moment by moment (their order alternating),
so that whatever load comes and goes falls on all of them alike.  Two ways of sending it:

- `SIGINT to the group`: as a terminal's Ctrl-C, to the job's process group (the job is started as
  the leader of a group of its own, with SIGINT's and SIGTERM's default actions and no signal
  blocked);
- `SIGTERM to the launcher`: to the launcher's process alone.

The figure of a run is the time from the signal (perf_counter just before kill) to the exit as
waitpid reports it.  Each run is checked: status 130 (SIGINT) or 143 (SIGTERM); the program's
"interrupted" / "terminated" line once, last on standard error, and before it only lines that the
job's runs without a signal write there or libraries' warnings; no process left in the job's process
group at that moment; the result file absent or complete (it parses as JSON).  A job still running
WAIT_LIMIT after its signal is killed, with what its processes and threads were waiting in.  A run
whose job had ended before the signal could be sent, or that ended with status 0 (the signal came as
the job finished), is counted apart and not in the figures; a run that ended otherwise wrong is
timed in its band and listed below the table.

The benchmark reports figures and never judges them: a slow machine makes slow figures, not a
failure.  It exits 0 once the table is written (a build that cannot run the job at all stops it).
"""
import argparse
import json
import os
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import _harness as H

PROGRAM = "zentra-anomaly-job"
SAMPLE = os.path.join("python", "zentra_ts_libs", "deps", "drell", "time_series", "anomaly_sample.csv")
JOB = ["-df", "{sample}", "-al", "DEEPAD", "-dt", "STATS", "-te", "1", "-em", "BATCH", "-pt", "BATCH",
       "-output_df", "{out}"]
# (label, start, end): end None is the job's own length on that build less END_MARGIN
BANDS = (("0.05-1.0 s", 0.05, 1.0), ("1.0-3.0 s", 1.0, 3.0), ("3.0 s to the end", 3.0, None))
END_MARGIN = 0.25      # seconds before the job's end where the last band stops
RUNS = 4               # runs per band, build, way of signalling and condition
LENGTH_RUNS = 2        # full runs per build and condition that give the job's length
BUSY = 8               # busy processes of the busy condition
SEED = 20240611        # the moments' places within their strata
WAIT_LIMIT = 60.0      # a job still there this long after its signal is killed (and the run marked)
MODES = {
    "int": ("SIGINT to the group", signal.SIGINT, 130, "interrupted"),
    "term": ("SIGTERM to the launcher", signal.SIGTERM, 143, "terminated"),
}
OTHER_ENV = "ZENTRA_BENCH_OTHER_BUILD"
RESULT_FILE = "launcher_signal_latency.md"


# ------------------------------------------------------------------ builds


def source_tree(build):
    """The source folder a build was configured from (CMakeCache.txt), else the build's parent."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return os.path.dirname(os.path.abspath(build))


def build_label(build):
    """The short commit of the build's source tree, "+ changes" when its tracked files differ from it."""
    src = source_tree(build)
    try:
        commit = subprocess.run(["git", "-C", src, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return os.path.abspath(build)
    dirty = subprocess.run(["git", "-C", src, "diff", "--quiet", "HEAD", "--"], capture_output=True).returncode
    return commit + (" + changes" if dirty else "")


def build_named(label):
    """How a table's command line names a build: by its commit, not by a folder of the machine it ran on."""
    return f"<build of {label.split()[0]}>"


class Build:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.program = os.path.join(self.path, "bin", PROGRAM)
        self.sample = os.path.join(self.path, SAMPLE)
        for need in (self.program, self.sample):
            if not os.path.exists(need):
                raise SystemExit(f"launcher_signal_latency: {need} is missing (build {self.path} first)")
        self.label = build_label(self.path)
        self.lengths = {}  # condition -> seconds of its runs that ended by themselves, in order
        self.normal_lines = set()   # what the job writes to standard error without a signal


def job_env():
    """The machine's environment without PYTHONPATH: each launcher loads its own build's package."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return env


def in_own_group():
    """In the child before exec: leader of its own process group, both signals at their default
    actions and none blocked (as a program started from a terminal)."""
    os.setpgid(0, 0)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


# ------------------------------------------------------------------ processes


def group_members(pgid):
    """[(pid, state, command)] of the processes whose process group is `pgid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        head, _, rest = stat.rpartition(")")
        fields = rest.split()
        if len(fields) > 2 and int(fields[2]) == pgid:
            found.append((int(entry), fields[0], head.partition("(")[2]))
    return found


def waits_of(pgid):
    """Where each process of the group and each thread of its leader waits (state and kernel wait
    channel), for a job that did not end: text for the table's list of wrong runs."""
    parts = []
    for pid, state, command in group_members(pgid):
        tasks = [pid] if pid != pgid else sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
        waits = []
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/wchan", encoding="ascii", errors="replace") as f:
                    wchan = f.read().strip() or "-"
                with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii", errors="replace") as f:
                    tstate = f.read().rpartition(")")[2].split()[0]
            except OSError:
                continue
            waits.append(f"{tid} {tstate} {wchan}")
        parts.append(f"{pid} {command} ({state}): " + ", ".join(waits))
    return "; ".join(parts) or "no process in the group"


def run_job(build, moment=None, mode=None):
    """One run of the job on `build`; with `moment`, the signal of `mode` at that many seconds after
    its start.  Returns a dict: the status, the seconds from start to exit ("length") and, when the
    signal was sent, from the signal to the exit ("delay"), and the checks' findings."""
    work = tempfile.mkdtemp(prefix="zentra-signal-bench-")
    out = os.path.join(work, "out.json")
    args = [a.format(sample=build.sample, out=out) for a in JOB]
    err_path, log_path = os.path.join(work, "stderr.txt"), os.path.join(work, "stdout.txt")
    try:
        with open(err_path, "wb") as err, open(log_path, "wb") as log:
            t0 = time.perf_counter()
            proc = subprocess.Popen([build.program, *args], cwd=work, env=job_env(), stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=err, preexec_fn=in_own_group)
        pidfd = os.pidfd_open(proc.pid)  # readable once the job has ended
        sent_at, hung = None, False
        try:
            if moment is not None:
                remaining = t0 + moment - time.perf_counter()
                if not select.select([pidfd], [], [], max(0.0, remaining))[0]:
                    sent_at = time.perf_counter()
                    if mode == "int":
                        os.killpg(proc.pid, MODES[mode][1])
                    else:
                        os.kill(proc.pid, MODES[mode][1])
                    if not select.select([pidfd], [], [], WAIT_LIMIT)[0]:
                        hung = waits_of(proc.pid)
                        os.killpg(proc.pid, signal.SIGKILL)
            _, status = os.waitpid(proc.pid, 0)
            ended_at = time.perf_counter()
        finally:
            os.close(pidfd)
        left = group_members(proc.pid)
        if left:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        with open(err_path, "rb") as f:
            err_text = f.read().decode("utf-8", "replace")
        result = {"status": os.waitstatus_to_exitcode(status), "length": ended_at - t0, "hung": hung,
                  "stderr": err_text, "left": left}
        if sent_at is not None:
            result["moment"] = sent_at - t0
            result["delay"] = ended_at - sent_at
        if os.path.exists(out):
            try:
                with open(out, encoding="utf-8") as f:
                    json.load(f)
                result["result_file"] = "complete"
            except (OSError, ValueError):
                result["result_file"] = "half-written"
        else:
            result["result_file"] = "none"
        return result
    finally:
        shutil.rmtree(work, ignore_errors=True)


def reports_a_failure(line, normal_lines):
    """True for a line of standard error before the program's line that the job's runs without a
    signal do not write and that is no library warning: a warning's own line ("...: SomeWarning: ...")
    and the indented source line after it come and go with the run's timing, a traceback's first and
    last lines or another message do not."""
    return line not in normal_lines and not line.startswith((" ", "\t")) and "Warning: " not in line


def faults(result, mode, normal_lines):
    """What is wrong with a signalled run that ended by the signal (empty: it ended right).  Standard
    error may hold what the job wrote there before the signal (`normal_lines`: the lines of its runs
    without a signal; libraries' warnings); the program's line comes once, last."""
    _, _, want_status, word = MODES[mode]
    found = []
    if result["hung"]:
        found.append(f"still running {WAIT_LIMIT:.0f} s after the signal (killed; waits: {result['hung']})")
    if result["status"] != want_status:
        found.append(f"status {result['status']}")
    lines = result["stderr"].splitlines()
    own = f"{PROGRAM}: {word}"
    if lines.count(own) != 1:
        found.append(f"the line '{own}' {lines.count(own)} times on stderr (last lines: {' | '.join(lines[-3:])!r})")
    else:
        at = lines.index(own)
        after, unknown = lines[at + 1:], [line for line in lines[:at] if reports_a_failure(line, normal_lines)]
        if after:
            found.append(f"{len(after)} line(s) on stderr after the program's line: {' | '.join(after[:3])!r}")
        if unknown:
            found.append(f"{len(unknown)} line(s) on stderr before it that a run without a signal does not write, "
                         "nor a warning: "
                         f"{' | '.join(unknown[:3])!r}")
    if result["left"]:
        found.append("left in the group: " + ", ".join(f"{pid} {cmd} ({st})" for pid, st, cmd in result["left"]))
    if result["result_file"] == "half-written":
        found.append("half-written result file")
    return found


# ------------------------------------------------------------------ load


class BusyProcesses:
    """`count` spinning interpreters (not pinned, nice 0), started on entry, killed by pid on exit."""

    def __init__(self, count):
        self.count, self.procs = count, []

    def __enter__(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []
        return False


# ------------------------------------------------------------------ the measurement


def moments(runs, rng):
    """`runs` places in [0, 1): one uniformly at random in each of `runs` equal strata, shuffled."""
    places = [(k + rng.random()) / runs for k in range(runs)]
    rng.shuffle(places)
    return places


def job_length(build, condition):
    """The job's length now: the median of its latest LENGTH_RUNS runs that ended by themselves (the
    full runs, then those that ended before their signal), so that the last band follows the machine's
    load as it changes."""
    return statistics.median(build.lengths[condition][-LENGTH_RUNS:])


def band_moment(band, place, build, condition):
    _, lo, hi = band
    if hi is None:
        hi = job_length(build, condition) - END_MARGIN
    return lo + place * (hi - lo) if hi > lo else None


def measure_condition(builds, condition, args, rng, record):
    for k in range(LENGTH_RUNS):
        for build in (builds if k % 2 == 0 else builds[::-1]):
            r = run_job(build)
            if r["status"] != 0:
                raise SystemExit(f"launcher_signal_latency: the job failed on {build.path} (status {r['status']}):\n"
                                 + r["stderr"][-2000:])
            build.lengths.setdefault(condition, []).append(r["length"])
            build.normal_lines.update(r["stderr"].splitlines())
            print(f"[{condition}] {build.label}: full run {r['length']:.2f} s", flush=True)
    plan = [(mode, band, place) for mode in args.modes for band in BANDS for place in moments(args.runs, rng)]
    rng.shuffle(plan)
    for i, (mode, band, place) in enumerate(plan):
        for build in (builds if i % 2 == 0 else builds[::-1]):
            moment = band_moment(band, place, build, condition)
            if moment is None:
                continue
            r = run_job(build, moment, mode)
            r.update(condition=condition, mode=mode, band=band[0], build=build.label, planned=moment)
            if "delay" not in r or r["status"] == 0:
                r["kind"] = "ended first" if "delay" not in r else "status 0"
                build.lengths[condition].append(r["length"])
            else:
                r["faults"] = faults(r, mode, build.normal_lines)
                r["kind"] = "wrong" if r["faults"] else "right"
            record.append(r)
            delay = f"{r['delay']:.3f} s" if "delay" in r else "-"
            print(f"[{condition}] {build.label:>20} {MODES[mode][0]:<24} at {r.get('moment', moment):6.2f} s: "
                  f"exit after {delay} ({r['kind']}{': ' + '; '.join(r['faults']) if r.get('faults') else ''})",
                  flush=True)


# ------------------------------------------------------------------ the table


def percentile(values, q):
    """The q-th percentile with linear interpolation between the sorted values."""
    v = sorted(values)
    if len(v) == 1:
        return v[0]
    pos = (len(v) - 1) * q / 100.0
    lo = int(pos)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (pos - lo)


def cell(runs):
    timed = [r["delay"] for r in runs if r["kind"] in ("right", "wrong")]
    wrong = sum(r["kind"] == "wrong" for r in runs)
    apart = sum(r["kind"] in ("ended first", "status 0") for r in runs)
    if not timed:
        return ["0" + (f" (+{apart} apart)" if apart else ""), "-", "-", "-"]
    count = f"{len(timed)}" + (f" ({wrong} wrong)" if wrong else "") + (f" (+{apart} apart)" if apart else "")
    return [count, f"{statistics.median(timed):.3f} s", f"{percentile(timed, 95):.3f} s", f"{max(timed):.3f} s"]


def report(builds, args, record, loads, started, command):
    labels = [b.label for b in builds]
    starts = ", ".join(f"{c} {l:.1f}" for c, l in loads[1:-1])
    lines = [
        "# Launcher: from Ctrl-C / SIGTERM to the exit",
        "",
        f"Made with (from the repository's root; {(time.time() - started) / 60:.0f} minutes):",
        "",
        "```sh",
        command,
        "```",
        "",
        "A build named by its commit with \"+ changes\" was built from a tree whose tracked files differed from that "
        "commit at the time of the run.  Re-run it while no build replaces the builds' files; `--runs N` for more "
        "runs per band, `--conditions quiet` or `--modes int` for a part.",
        "",
        f"Job: `{PROGRAM} " + " ".join(JOB).format(sample="<build>/" + SAMPLE, out="<tmp>/out.json")
        + "`, in a fresh temporary working folder for each run.",
        "Builds: " + "; ".join(f"`{b.label}`" for b in builds) + " (each named by the commit it was built from).",
        f"Machine: {H.cpu_model()}, {os.cpu_count()} CPUs (this process may use {len(os.sched_getaffinity(0))}); "
        f"load (1-minute average) {loads[0]:.1f} at the start, {loads[-1]:.1f} at the end"
        + (f" (at each condition's start: {starts})" if starts else "") + ": other work on the machine counts in it.",
        f"Busy: {BUSY} spinning interpreters (`while True: pass`, not pinned, nice 0), started by the benchmark for "
        "that condition's runs and killed by their process ids after them.",
        "",
        "Figures: the time from the signal to the exit (waitpid), in seconds, as runs, median, 95th percentile "
        "(linear between the sorted runs: with few runs close to the max) and max.  SIGINT goes to the job's process "
        "group (Ctrl-C: the job leads a group of its own, both signals at their default actions, none blocked), "
        "SIGTERM to the launcher alone.  The moments are spread uniformly over each band (one at random in each of "
        f"{args.runs} equal strata, the same places on every build), the builds interleaved run by run; the last band "
        f"ends {END_MARGIN} s before that build's job ends (its length without a signal, below).  A run ended right "
        "with status 130 / 143, the program's line once and last on stderr (before it only lines that the job's runs "
        "without a signal write there, or libraries' warnings), no process left in its process group at the exit and "
        "no half-written result file; \"wrong\" runs are timed and listed at the end; \"apart\": the job had ended "
        "before the signal, or ended with status 0 (not in the figures).",
        "",
    ]
    for condition in args.conditions:
        lengths = ", ".join(f"`{b.label}` {statistics.median(b.lengths[condition]):.2f} s "
                            f"({min(b.lengths[condition]):.2f} to {max(b.lengths[condition]):.2f} s)"
                            for b in builds if condition in b.lengths)
        lines += [f"## {'Quiet' if condition == 'quiet' else f'Beside {BUSY} busy processes'}", "",
                  f"Job length without a signal (median and range of the {LENGTH_RUNS} full runs at the start and "
                  f"of the runs that ended before their signal; the last band ends {END_MARGIN} s before the median "
                  f"of the latest {LENGTH_RUNS}): {lengths}.", ""]
        head = "| signal | moment |" + "".join(f" `{l}` runs | median | p95 | max |" for l in labels)
        lines += [head, "|---|---|" + "---|---|---|---|" * len(labels)]
        for mode in args.modes:
            for band in BANDS:
                row = [MODES[mode][0], band[0]]
                for label in labels:
                    row += cell([r for r in record if r["condition"] == condition and r["mode"] == mode
                                 and r["band"] == band[0] and r["build"] == label])
                lines.append("| " + " | ".join(row) + " |")
        # the moments above the target on each build
        slow = sorted((r for r in record if r["condition"] == condition and r["kind"] in ("right", "wrong")
                       and r["delay"] > args.slow), key=lambda r: (r["build"], r["moment"]))
        lines.append("")
        for label in labels:
            mine = [r for r in slow if r["build"] == label]
            if not mine:
                lines.append(f"- `{label}`: no exit slower than {args.slow} s.")
                continue
            shown = ", ".join(f"{r['moment']:.2f} s {'INT' if r['mode'] == 'int' else 'TERM'} -> {r['delay']:.2f} s"
                              for r in mine)
            lines.append(f"- `{label}`: exits slower than {args.slow} s (moment of the signal -> delay): {shown}.")
        lines.append("")
    wrong = [r for r in record if r["kind"] == "wrong"]
    lines += ["## Runs that ended wrong", ""]
    if not wrong:
        lines.append("None.")
    for r in wrong:
        lines.append(f"- {r['condition']}, `{r['build']}`, {MODES[r['mode']][0]} at {r['moment']:.2f} s: "
                     + "; ".join(r["faults"]))
    return lines


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("builds", nargs="*", help="build folders (default: this tree's build)")
    p.add_argument("--other", default=os.environ.get(OTHER_ENV),
                   help=f"a second build to compare with (default: ${OTHER_ENV})")
    p.add_argument("--runs", type=int, default=RUNS, help=f"runs per band, build, signal and condition ({RUNS})")
    p.add_argument("--conditions", default="quiet,busy", help="quiet, busy or both (quiet,busy)")
    p.add_argument("--modes", default="int,term", help="int (SIGINT to the group), term (SIGTERM), or both")
    p.add_argument("--slow", type=float, default=0.3, help="exits slower than this are listed (0.3 s)")
    p.add_argument("--output", default=os.path.join(H.RESULTS, RESULT_FILE), help="the table's file")
    args = p.parse_args()
    args.conditions = [c for c in args.conditions.split(",") if c]
    args.modes = [m for m in args.modes.split(",") if m]
    if set(args.conditions) - {"quiet", "busy"} or set(args.modes) - set(MODES) or args.runs < 1:
        p.error("--conditions takes quiet,busy; --modes takes int,term; --runs at least 1")
    paths = list(args.builds) or [os.path.join(H.ROOT, "build")]
    if args.other:
        paths.append(args.other)
    builds = [Build(path) for path in paths]
    named = {os.path.abspath(b.path): build_named(b.label) for b in builds}
    command = " ".join(["/usr/bin/python3 bench/launcher_signal_latency.py",
                        *[named[os.path.abspath(p)] for p in args.builds]]
                       + ([f"--other {named[os.path.abspath(args.other)]}"] if args.other else [])
                       + ([f"--runs {args.runs}"] if args.runs != RUNS else [])
                       + ([f"--conditions {','.join(args.conditions)}"] if args.conditions != ["quiet", "busy"] else [])
                       + ([f"--modes {','.join(args.modes)}"] if args.modes != ["int", "term"] else []))
    # a benchmark ended by SIGTERM (kill) still kills its busy processes on the way out
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.time()
    rng = random.Random(SEED)
    record, loads = [], [os.getloadavg()[0]]
    for condition in args.conditions:
        loads.append((condition, os.getloadavg()[0]))
        if condition == "busy":
            with BusyProcesses(BUSY):
                measure_condition(builds, condition, args, rng, record)
        else:
            measure_condition(builds, condition, args, rng, record)
    loads.append(os.getloadavg()[0])
    lines = report(builds, args, record, loads, started, command)
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main()
