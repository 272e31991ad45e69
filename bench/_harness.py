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
"""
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
    # detection, stay as the machine set them: both sides' BLAS reads them alike.
    if mode == "one":
        env["ZENTRA_NUM_THREADS"] = "1"
    else:
        env.pop("ZENTRA_NUM_THREADS", None)
    return env


def set_package_threads(mode):
    """The package's thread cap: 1 in the one-core mode (when the build has the setter), the
    default otherwise; returns the cap in force, as text."""
    try:
        from zentra_ts_libs import _runtime
    except ImportError:
        return "no _runtime"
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
                     f"{i.get('architecture')} kernels, {i.get('num_threads')} thread"
                     f"{'' if i.get('num_threads') == 1 else 's'})" for i in found)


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


def median_times(fns, runs):
    """{name: median seconds} of the callables in `fns`, timed in interleaved rounds (each round
    calls every one once, after one warm-up round), so drifting machine conditions (memory,
    other processes) fall on all sides alike."""
    times = {name: [] for name in fns}
    for round_ in range(runs + 1):
        for name, fn in fns.items():
            t0 = time.perf_counter()
            result = fn()
            elapsed = time.perf_counter() - t0
            del result
            if round_:
                times[name].append(elapsed)
    return {name: statistics.median(v) for name, v in times.items()}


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


def run(script, measure, report, modes=("one", "all"), argv=None):
    """Entry point of a benchmark script.

    `measure(mode, args)` runs in a child and returns JSON-able figures; `report(figures,
    args)` (figures: mode -> result) returns (file name, markdown lines)."""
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
    figures = {}
    for mode in modes:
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
        figures[mode] = json.loads(tail)
        print(f"[{os.path.basename(script)}] mode {mode}: {time.perf_counter() - start:.1f} s, "
              f"cpus {len(figures[mode]['_setup']['cpus'])}, {figures[mode]['_setup']['threads']}", flush=True)
    name, lines = report(figures, argv)
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, name), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines), flush=True)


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
    return "Runs: " + "; ".join(parts) + "."
