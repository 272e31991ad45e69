"""Our side of the network and detector tables at the package's default thread count against the same
work at one package thread, in the same process on every CPU the parent may use.

The other tables pair a one-core child (pinned to one CPU, BLAS and OpenMP at one thread) with an
all-core child, run one after the other: a row whose work runs on one thread either way differs there
by where the scheduler puts the unpinned thread, by what the machine did meanwhile and by the process
itself (two processes at one thread each, timed in turn, run the same work up to 8 % apart for their
whole lives).  Here the two settings differ by the package's thread count alone:

- one child on those CPUs, unpinned, BLAS and OpenMP at their defaults (the thread settings of the
  parent's environment removed);
- every row builds its work once, then runs it in rounds, each round once at one package thread
  (`_runtime.set_num_threads(1)`: the package's pool, LibTorch's intra-op threads and OpenBLAS's
  threads follow it) and once at the package's default (the cap the child started with), the order
  turned round every round, each run after an untimed pause (`SETTLE`), so neither is timed beside the
  helper threads the other left spinning;
- the figures are the medians of each setting's runs over `--rounds` rounds after a warm-up round,
  wall time and the process's CPU time, and the speed-up the median of the rounds' own ratios (a
  round's one-thread time over its default time, the two runs taken one after the other).

The rows are the ours-side work of the tables named in the first column, at their sizes unless the row
says otherwise (`_thread_cases_networks.py`, `_thread_cases_detectors.py`).  Options: `--rounds R` (7),
`--only TEXT` (the rows whose table or label holds TEXT).
"""
import json
import os
import statistics
import sys
import time

import _harness as H

ROUNDS = 7
SETTLE = H.SETTLE  # seconds before every timed run


def cases():
    import _thread_cases_detectors
    import _thread_cases_networks
    return list(_thread_cases_networks.CASES) + list(_thread_cases_detectors.CASES)


def child(only):
    """Measures every chosen row and prints the figures as JSON."""
    H.use_build_tree()
    H.quiet()
    from zentra_ts_libs import _runtime
    default = _runtime.get_num_threads()
    load = os.getloadavg()[0]
    rows = []
    for source, label, setup in cases():
        if only and only not in source and only not in label:
            continue
        run = setup()
        times = {n: [] for n in (1, default)}
        paired = []
        for round_ in range(ROUNDS + 1):
            this_round = {}
            for n in ((1, default) if round_ % 2 else (default, 1)):
                _runtime.set_num_threads(n)
                time.sleep(SETTLE)
                c0 = time.process_time()
                t0 = time.perf_counter()
                run()
                this_round[n] = (time.perf_counter() - t0, time.process_time() - c0)
            _runtime.set_num_threads(default)
            if round_:
                for n, wall_cpu in this_round.items():
                    times[n].append(wall_cpu)
                paired.append(this_round[1][0] / this_round[default][0])
        del run
        row = {"source": source, "label": label, "paired": paired}
        for key, n in (("one thread", 1), ("default", default)):
            row[key] = [statistics.median(t[0] for t in times[n]), statistics.median(t[1] for t in times[n])]
        rows.append(row)
        print(f"[default_threads_vs_one_thread.py] {source}: {label}: one thread "
              f"{H.fmt_time(row['one thread'][0])}, default {H.fmt_time(row['default'][0])}", file=sys.stderr,
              flush=True)
    out = {"rows": rows, "default": default, "blas": H.blas_info(), "load": [load, os.getloadavg()[0]],
           "_setup": {"cpus": sorted(os.sched_getaffinity(0)), "threads": f"package thread cap {default}"}}
    sys.stdout.write(H.MARKER + json.dumps(out) + "\n")


def options(argv):
    global ROUNDS
    opts = dict(zip(argv[::2], argv[1::2]))
    ROUNDS = int(opts.get("--rounds", ROUNDS))
    return opts.get("--only")


def report(figures):
    lines = ["# Default threads against one package thread, in the same process", "",
             f"Our side of the network and detector tables: each row's work built once in one process on "
             f"{H.all_cores()} CPUs, unpinned, BLAS and OpenMP at their defaults, then run in rounds, once at one "
             f"package thread (`_runtime.set_num_threads(1)`) and once at the package's default (cap "
             f"{figures['default']}) a round, the order turned round every round; medians of {ROUNDS} rounds "
             f"after a warm-up round, every run after an untimed pause of {SETTLE} s. (Not two processes: two "
             "processes at one thread each, timed in turn, run the same work up to 8 % apart for their whole "
             "lives.) Speed-up: the median over the rounds of the round's one-thread time over its default "
             "time (at least 1: the default is as fast or faster); per round: the lowest and highest of those, "
             "the spread of runs of the same work here. CPU / wall: the process's CPU time over its wall time "
             "at the default (1.00: the default ran the row on one thread, the same code as at one thread, "
             "the speed-up then the spread alone; above 1: threads at work beside the caller's).", "",
             "| table | row | one thread | default threads | speed-up | per round | CPU / wall (default) |",
             "|---|---|---|---|---|---|---|"]
    for r in figures["rows"]:
        one, dflt = r["one thread"], r["default"]
        lines.append(f"| {r['source']} | {r['label']} | {H.fmt_time(one[0])} | {H.fmt_time(dflt[0])} | "
                     f"{statistics.median(r['paired']):.2f}x | {min(r['paired']):.2f}x - {max(r['paired']):.2f}x | "
                     f"{dflt[1] / dflt[0]:.2f} |")
    cpus = sorted(os.sched_getaffinity(0))
    load = figures["load"]
    lines += ["", f"Runs: CPU: {H.cpu_model()}; {len(cpus)} CPUs; BLAS: {figures['blas']}; machine load "
              f"{load[0]:.1f} -> {load[1]:.1f} (1-minute average, {os.cpu_count()} CPUs)."]
    reserved = H.reserved_line(with_all=False)
    if reserved:
        lines.append(reserved.split("; the one-core child")[0] + "; the process ran on all of them.")
    return lines


def main(argv):
    if argv[:1] == ["--child"]:  # as _harness starts a child: --child <mode> <options>
        child(options(argv[2:]))
        return
    only = options(argv)
    lines = report(H._child(__file__, "all", argv))
    if only:
        print("\n".join(lines), flush=True)
        return
    os.makedirs(H.RESULTS, exist_ok=True)
    with open(os.path.join(H.RESULTS, "default_threads_vs_one_thread.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
