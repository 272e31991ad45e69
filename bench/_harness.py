"""Shared machinery of the benchmark scripts.

Every script measures in child processes, one per mode:

- ``one``: the process pinned to a single CPU (``os.sched_setaffinity`` before the
  interpreter starts, so every thread it creates inherits the mask), the package's
  thread cap at 1 (``ZENTRA_NUM_THREADS=1`` and ``_runtime.set_num_threads(1)`` when
  the build has it) and BLAS at one thread;
- ``all``: every CPU the parent may use, the package's default thread count, BLAS and
  OpenMP at their own defaults (the thread settings of the parent's environment are
  removed), so each side runs as a user would run it on this machine.

The one-core child is pinned to a processor chosen for each run: the least busy one the
parent may use, measured over a short sample of /proc/stat (the lowest-numbered on a tie,
a random one where /proc/stat cannot be read); the table names it.

Each figure is the median of several runs inside one child; the ratios of a row are
computed from figures of the same run.  The parent turns the children's JSON into a
markdown table under bench/results/.

A script that names its peers' figures (`peer_check`) has them checked after the run: a peer
slower in the all-core child than in the one-core child (beyond SLOWER_MARGIN) marks a disturbed
run, so the all-core child runs once more and the table takes the re-run, saying so.
"""
import functools
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")
MARKER = "@@BENCH-JSON@@"
BLAS_VARS = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS")


def use_build_tree():
    """The build named by PYTHONPATH wins; the repository's build/python is the fallback."""
    fallback = os.path.join(ROOT, "build", "python")
    if fallback not in sys.path:
        sys.path.append(fallback)


def _cpu_busy_ticks():
    """{cpu: (busy ticks, all ticks)} from /proc/stat."""
    out = {}
    with open("/proc/stat", encoding="ascii") as f:
        for line in f:
            name, *fields = line.split()
            if not name.startswith("cpu") or name == "cpu":
                continue
            ticks = [int(v) for v in fields]
            idle = ticks[3] + (ticks[4] if len(ticks) > 4 else 0)
            out[int(name[3:])] = (sum(ticks) - idle, sum(ticks))
    return out


def one_core_cpu(sample_seconds=0.5):
    """The processor for the one-core child of this run: the least busy of those allowed."""
    allowed = sorted(os.sched_getaffinity(0))
    try:
        before = _cpu_busy_ticks()
        time.sleep(sample_seconds)
        after = _cpu_busy_ticks()
    except (OSError, ValueError):
        import random
        return random.choice(allowed)
    def busy_share(cpu):
        if cpu not in before or cpu not in after:
            return 1.0
        busy = after[cpu][0] - before[cpu][0]
        total = after[cpu][1] - before[cpu][1]
        return busy / total if total > 0 else 1.0
    return min(allowed, key=lambda cpu: (busy_share(cpu), cpu))


def all_cores():
    return len(os.sched_getaffinity(0))


def child_env(mode):
    env = dict(os.environ)
    for var in BLAS_VARS:
        if mode == "one":
            env[var] = "1"
        else:
            env.pop(var, None)
    # OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE, which some machines set for OpenBLAS's core
    # detection, stay as the machine set them: both sides' BLAS reads them alike; the core
    # OpenBLAS would detect without them goes to the child for its Runs line.
    if any(os.environ.get(var) for var in OPENBLAS_MACHINE_VARS):
        env[DETECTED_CORE_VAR] = detected_openblas_core() or ""
    if mode == "one":
        env["ZENTRA_NUM_THREADS"] = "1"
    else:
        env.pop("ZENTRA_NUM_THREADS", None)
    return env


def set_package_threads(mode):
    """The package's thread cap: 1 in the one-core mode (when the build has the setter), the
    default otherwise; returns the cap in force, as text."""
    for attempt in range(5):
        try:
            from zentra_ts_libs import _runtime
            break
        except ImportError:
            # a build replacing the extension as the child starts: try again shortly
            if attempt == 4:
                return "no _runtime"
            time.sleep(2.0)
    setter = getattr(_runtime, "set_num_threads", None)
    getter = getattr(_runtime, "get_num_threads", None)
    if setter is None:
        return "no thread cap in this build (threads confined by the affinity only)"
    if mode == "one":
        setter(1)
    return f"package thread cap {getter() if getter else '?'}"


def blas_info():
    """The BLAS of this process as threadpoolctl finds it: numpy's, which SciPy and LibTorch
    share here (all three load the library the alternatives system names libblas.so.3)."""
    try:
        import numpy  # noqa: F401  (loads the BLAS)
        from threadpoolctl import threadpool_info
    except ImportError:
        return "BLAS not identified (no threadpoolctl)"
    found = [i for i in threadpool_info() if i.get("user_api") == "blas"]
    if not found:
        return "a BLAS threadpoolctl does not know (the reference BLAS)"
    return "; ".join(f"{i.get('internal_api')} {i.get('version')} ({i.get('threading_layer')}, "
                     f"{i.get('architecture')} kernels{openblas_machine_settings()}, {i.get('num_threads')} thread"
                     f"{'' if i.get('num_threads') == 1 else 's'})" for i in found)


OPENBLAS_MACHINE_VARS = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
DETECTED_CORE_VAR = "ZENTRA_BENCH_OPENBLAS_DETECTED"


@functools.lru_cache(maxsize=None)
def detected_openblas_core():
    """The core OpenBLAS picks for this processor by itself: asked once per run of a script, in a
    short child whose environment has the machine's OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE removed
    (threadpoolctl's `architecture` of the OpenBLAS numpy loads); None when it cannot be told."""
    env = {k: v for k, v in os.environ.items() if k not in OPENBLAS_MACHINE_VARS}
    env["OPENBLAS_NUM_THREADS"] = "1"
    code = ("import numpy\nfrom threadpoolctl import threadpool_info\n"
            "print(' '.join(i.get('architecture') or '?' for i in threadpool_info() "
            "if i.get('internal_api') == 'openblas'))")
    try:
        out = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    core = out.stdout.strip()
    return core if out.returncode == 0 and core else None


@functools.lru_cache(maxsize=None)
def cpu_model():
    """The processor's model name as /proc/cpuinfo gives it (the first "model name" line)."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                key, sep, value = line.partition(":")
                if sep and key.strip() == "model name" and value.strip():
                    return value.strip()
    except OSError:
        pass
    import platform
    return platform.processor() or "unknown"


def openblas_machine_settings():
    """The OpenBLAS core-detection settings of this process's environment, as the Runs line names
    them after the kernels: they choose the kernels and cache sizes, so a table taken with them
    says so, beside the core OpenBLAS detects without them (found once by the parent, passed in
    DETECTED_CORE_VAR); with none set the kernels named are the detected ones."""
    found = [f"{var}={os.environ[var]}" for var in OPENBLAS_MACHINE_VARS if os.environ.get(var)]
    if not found:
        return " (detected, none forced)"
    detected = os.environ.get(DETECTED_CORE_VAR) or "not found"
    return f" ({', '.join(found)}, set by the machine; detected: {detected})"


def quiet():
    """No warnings in the output: statsmodels installs its own 'always' filters when imported,
    so it is imported first."""
    import warnings
    try:
        import statsmodels.tools.sm_exceptions  # noqa: F401
    except ImportError:
        pass
    warnings.simplefilter("ignore")


def median_time(fn, runs, warmup=True):
    """(median seconds over `runs` calls, the last result)."""
    if warmup:
        fn()
    times, result = [], None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def median_times(fns, runs, settle=0.0):
    """{name: median seconds} of the callables in `fns`, timed in interleaved rounds (each round
    calls every one once, after one warm-up round), so drifting machine conditions (memory,
    other processes) fall on all sides alike; with `settle`, an untimed pause of that many
    seconds before every call (`apart`)."""
    times = {name: [] for name in fns}
    for round_ in range(runs + 1):
        for name, fn in fns.items():
            if settle:
                apart(settle)
            t0 = time.perf_counter()
            result = fn()
            elapsed = time.perf_counter() - t0
            del result
            if round_:
                times[name].append(elapsed)
    return {name: statistics.median(v) for name, v in times.items()}


SETTLE = 0.2  # seconds: the untimed pause before a timed call (`apart`)


def apart(settle=SETTLE):
    """The pause before a timed call: the helper threads the call before woke are asleep after it
    (OpenBLAS's yield for about 0.1 s after their last task; the thread pool PyTorch builds anew at
    every `torch.set_num_threads`, as the peer's thread settings make, spins before it sleeps)."""
    time.sleep(settle)


def median_times_apart(fns, runs, settle=SETTLE):
    """`median_times` with the pause of `apart` before every call."""
    return median_times(fns, runs, settle)


def median_per_call(fn, calls, batches=7):
    """Median over `batches` of the mean time of one call in a batch of `calls` calls."""
    fn()
    per = []
    for _ in range(batches):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        per.append((time.perf_counter() - t0) / calls)
    return statistics.median(per)


def fmt_time(s):
    if s is None:
        return "not run"
    if s < 1e-3:
        return f"{s * 1e6:.1f} us"
    return f"{s * 1e3:.1f} ms" if s < 1 else f"{s:.2f} s"


def fmt_ratio(num, den):
    if num is None or den is None or den <= 0:
        return "-"
    r = num / den
    return f"{r:,.0f}x" if r >= 100 else (f"{r:.1f}x" if r >= 1 else f"{r:.2f}x")


SLOWER_MARGIN = 0.10   # a peer this much slower on all cores than on one core marks the run as disturbed
ROW_KEYS = ("label", "name", "case", "approach", "kind", "method", "p", "n", "size", "rows", "window")


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _row_name(item, index):
    if isinstance(item, dict):
        for key in ROW_KEYS:
            if key in item and isinstance(item[key], (str, int, float)) and not isinstance(item[key], bool):
                return f"{key} = {item[key]}"
    return f"#{index + 1}"


def slower_peer_rows(figures, peer_check, margin=SLOWER_MARGIN):
    """[(row, peer one-core seconds, peer all-core seconds)] for the peers that ran more than `margin`
    slower in the all-core child than in the one-core child.  `peer_check` is a callable(figures) ->
    {row: (one, all)}, or the names of the peers' time keys: the two children's figures are walked
    side by side and every number under such a key is a peer's time (a row is named by the path to
    it, list items by their first key of ROW_KEYS)."""
    if not peer_check or "one" not in figures or "all" not in figures:
        return []
    if callable(peer_check):
        pairs = peer_check(figures)
    else:
        keys, pairs = set(peer_check), {}

        def walk(one, allc, path):
            if isinstance(one, dict) and isinstance(allc, dict):
                for key in one:
                    if key.startswith("_") or key == "peer_settings" or key not in allc:
                        continue
                    if key in keys and _is_number(one[key]) and _is_number(allc[key]):
                        pairs[" / ".join(path + [key])] = (one[key], allc[key])
                    else:
                        walk(one[key], allc[key], path + [key])
            elif isinstance(one, list) and isinstance(allc, list) and len(one) == len(allc):
                for i, (a, b) in enumerate(zip(one, allc)):
                    walk(a, b, path + [_row_name(a, i)])

        walk(figures["one"], figures["all"], [])
    return [(row, one, allc) for row, (one, allc) in pairs.items()
            if _is_number(one) and _is_number(allc) and one > 0 and allc > one * (1 + margin)]


def _child(script, mode, argv):
    cpu = one_core_cpu()
    preexec = (lambda: os.sched_setaffinity(0, {cpu})) if mode == "one" else None
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, os.path.abspath(script), "--child", mode, *argv],
                          env=child_env(mode), preexec_fn=preexec, stdout=subprocess.PIPE, text=True)
    text = proc.stdout
    head, _, tail = text.rpartition(MARKER)
    if head.strip():
        sys.stdout.write(head)
    if proc.returncode != 0 or not tail:
        raise SystemExit(f"{os.path.basename(script)}: the '{mode}' child failed (exit {proc.returncode})")
    out = json.loads(tail)
    print(f"[{os.path.basename(script)}] mode {mode}: {time.perf_counter() - start:.1f} s, "
          f"cpus {len(out['_setup']['cpus'])}, {out['_setup']['threads']}", flush=True)
    return out


def run(script, measure, report, modes=("one", "all"), argv=None, peer_check=None):
    """Entry point of a benchmark script.

    `measure(mode, args)` runs in a child and returns JSON-able figures; `report(figures,
    args)` (figures: mode -> result) returns (file name, markdown lines).  With `peer_check`
    (see slower_peer_rows) a run whose peer was slower on all cores than on one core in some row
    has its all-core child run once more; the table takes the re-run and setup_lines says so."""
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--child"]:
        mode, args = argv[1], argv[2:]
        use_build_tree()
        threads = set_package_threads(mode)
        load = os.getloadavg()[0]
        out = measure(mode, args)
        out["_setup"] = {"mode": mode, "cpus": sorted(os.sched_getaffinity(0)), "threads": threads,
                         "blas": blas_info(), "load": [load, os.getloadavg()[0]]}
        sys.stdout.write("\n" + MARKER + json.dumps(out) + "\n")
        sys.stdout.flush()
        return
    figures = {mode: _child(script, mode, argv) for mode in modes}
    slower = slower_peer_rows(figures, peer_check)
    if slower:
        for row, one, allc in slower:
            print(f"[{os.path.basename(script)}] {row}: the peer took {fmt_time(allc)} on all cores against "
                  f"{fmt_time(one)} on one core; the all-core child runs once more", flush=True)
        figures["all"] = _child(script, "all", argv)
        figures["all"]["_setup"]["rerun"] = {"first": slower, "still": slower_peer_rows(figures, peer_check)}
    name, lines = report(figures, argv)
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, name), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines), flush=True)


def still_slower(figures):
    """The rows whose peer was slower on all cores than on one core in the re-run too: a report drops
    their all-core ratio (the line of rerun_lines says why)."""
    rerun = figures.get("all", {}).get("_setup", {}).get("rerun") or {}
    return {row for row, _, _ in rerun.get("still", [])}


DROPPED = "dropped (see above)"


def rerun_lines(figures):
    """The sentences on a re-run all-core child (empty when none ran)."""
    rerun = figures.get("all", {}).get("_setup", {}).get("rerun")
    if not rerun:
        return ""

    def rows(found):
        return "; ".join(f"{row} (peer {fmt_time(allc)} on all cores, {fmt_time(one)} on one core)"
                         for row, one, allc in found)
    text = (f"All-core child run twice: in the first run the peer was slower on all cores than on one core "
            f"(by more than {SLOWER_MARGIN:.0%}) in {rows(rerun['first'])}, the sign of a disturbed run; the table gives "
            f"the re-run.")
    if rerun["still"]:
        text += (f" Still so in the re-run: {rows(rerun['still'])}; an all-core ratio resting on a peer slower "
                 f"than its own one-core run says nothing of the work, so the table drops it where the script "
                 f"can tell the row (\"{DROPPED}\").")
    else:
        text += " In the re-run every peer was at most as slow on all cores as on one core (within the margin)."
    return text


def setup_lines(figures):
    """One line naming how each mode ran."""
    parts = []
    for mode, fig in figures.items():
        s = fig["_setup"]
        cpus = s["cpus"]
        if len(cpus) == 1:
            where, blas = f"pinned to CPU {cpus[0]} (chosen for this run)", "BLAS and OpenMP at 1 thread"
        else:
            where, blas = f"{len(cpus)} CPUs", "BLAS and OpenMP at their defaults"
        if "blas" in s:
            blas += f" (both sides' BLAS: {s['blas']})"
        if "load" in s:
            blas += f", machine load {s['load'][0]:.1f} -> {s['load'][1]:.1f} (1-minute average, {os.cpu_count()} CPUs)"
        parts.append(f"{'one core' if mode == 'one' else 'all cores'}: {where}, {s['threads']}, {blas}")
    reserved = reserved_line(with_all="all" in figures)
    rerun = rerun_lines(figures)
    return (f"Runs: CPU: {cpu_model()}; " + "; ".join(parts) + "." + ("\n" + reserved if reserved else "")
            + ("\n" + rerun if rerun else ""))


# ------------------------------------------------------------------ all-core peers at their best thread setting
#
# A peer that runs its own threads beside its BLAS's (PyTorch's OpenMP team and OpenBLAS's pthreads pool,
# or a numpy / SciPy / scikit-learn call over a threaded OpenBLAS) can lose many times its one-core time
# when the two pools fight for the processors.  A user who measures sets the threads that suit the work,
# so the all-core child times such a peer at a small set of settings and keeps the fastest.


def peer_thread_settings(torch=None):
    """The settings an all-core peer is tried at: (PyTorch threads, OpenBLAS threads) pairs, each count
    1 or every CPU of the child; PyTorch threads are None for a peer without PyTorch."""
    counts = (1, all_cores()) if all_cores() > 1 else (1,)
    return [(t, b) for t in (counts if torch is not None else (None,)) for b in counts]


def setting_text(setting):
    t, b = setting
    blas = f"OpenBLAS {b} thread{'' if b == 1 else 's'}"
    return blas if t is None else f"PyTorch {t} thread{'' if t == 1 else 's'} x {blas}"


class at_peer_setting:
    """Context: PyTorch's intra-op threads (`torch.set_num_threads`) and the BLAS threads (threadpoolctl's
    `threadpool_limits`) at `setting` for the peer's work; both restored on leaving, so our side of the
    row runs at its own defaults between the peer's calls."""

    def __init__(self, setting, torch=None):
        self.setting, self.torch = setting, torch

    def __enter__(self):
        from threadpoolctl import threadpool_limits
        t, b = self.setting
        self.before = None
        if self.torch is not None and t is not None:
            self.before = self.torch.get_num_threads()
            self.torch.set_num_threads(t)
        self.limits = threadpool_limits(limits=b, user_api="blas")
        return self

    def __exit__(self, *exc):
        self.limits.restore_original_limits()
        if self.before is not None:
            self.torch.set_num_threads(self.before)
        return False


def best_peer_setting(probe, torch=None):
    """Times `probe()` (the peer's work, or a short part of the same work) once at every setting of
    `peer_thread_settings` after one warm-up call at the first, and returns {"kept": the fastest setting,
    "tried": [[setting, seconds], ...]} (JSON-able); the row's figures are then taken at "kept"."""
    settings = peer_thread_settings(torch)
    with at_peer_setting(settings[0], torch):
        probe()
    tried = []
    for setting in settings:
        with at_peer_setting(setting, torch):
            t0 = time.perf_counter()
            probe()
            tried.append([list(setting), time.perf_counter() - t0])
    kept = min(tried, key=lambda item: item[1])[0]
    return {"kept": kept, "tried": tried}


def at_best_setting(fn, mode, found, name, torch=None):
    """`fn` (a peer's call) as it runs in the row: in the all-core child at its best thread setting, found
    here on `fn` itself and kept in `found[name]`; in the one-core child `fn` itself."""
    if mode != "all":
        return fn
    found[name] = best_peer_setting(fn, torch)

    def at_best():
        with at_peer_setting(found[name]["kept"], torch):
            return fn()
    return at_best


def peer_setting_lines(found, probe_text):
    """Table lines naming the settings an all-core peer was tried at and the one kept: `found` maps a row
    label to best_peer_setting's result (one sentence when every row kept the same setting)."""
    if not found:
        return []
    tried = [tuple(s) for s, _ in next(iter(found.values()))["tried"]]
    with_torch = tried[0][0] is not None
    counts = sorted({b for _, b in tried})
    what = (f"PyTorch threads (`torch.set_num_threads`) in {{{', '.join(map(str, counts))}}} x OpenBLAS threads "
            f"(threadpoolctl's `threadpool_limits`) in {{{', '.join(map(str, counts))}}}" if with_torch else
            f"OpenBLAS threads (threadpoolctl's `threadpool_limits`) in {{{', '.join(map(str, counts))}}}")
    head = (f"All-core peer at its best thread setting: {probe_text} timed at {what}, the fastest kept for "
            "the row's figures (ours at the package's default threads throughout).")
    kept = {label: tuple(r["kept"]) for label, r in found.items()}
    lines = ["", head, ""]
    for label, r in found.items():
        times = ", ".join(f"{setting_text(tuple(s))} {fmt_time(sec)}" for s, sec in r["tried"])
        lines.append(f"- {label}: kept {setting_text(kept[label])} (tried: {times})")
    return lines


def cpu_ranges(cpus):
    """'9-11' for [9, 10, 11], '1,3-4' for [1, 3, 4]."""
    cpus, out, i = sorted(cpus), [], 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        out.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(out)


def reserved_line(with_all=True):
    """The processors the measuring parent was confined to (`taskset -c`), when fewer than the machine's."""
    cpus = sorted(os.sched_getaffinity(0))
    total = os.cpu_count() or len(cpus)
    if len(cpus) >= total:
        return ""
    return (f"Measured under `taskset -c {cpu_ranges(cpus)}`: {len(cpus)} of the machine's {total} CPUs, "
            "which other developers' builds and tests may share (the load figures above); the one-core child "
            f"ran on one of them" + (f", the all-core child on all {len(cpus)}." if with_all else "."))
