"""Our side of the network and detector tables at the package's default thread count against the same
work at one package thread, each setting in fresh processes on every CPU the parent may use.

The other tables pair a one-core child (pinned to one CPU, BLAS and OpenMP at one thread) with an
all-core child, run one after the other. Here the two settings differ by the package's thread count
alone, and each is what a user gets who starts a process with it:

- every row is measured in rounds; a round starts two fresh processes one after the other, the order
  turned round every round: one at the package's default (the thread settings of the parent's
  environment removed, BLAS and OpenMP at their defaults) and one started with
  `ZENTRA_NUM_THREADS=1` (the package's pool, LibTorch's intra-op threads and OpenBLAS's threads at
  one from the import on), both unpinned on the parent's CPUs;
- each process builds the row's work, runs it once untimed (the warm-up), then times one run after an
  untimed pause (`SETTLE`), wall time and the process's CPU time;
- the figures are the medians of each setting's runs over `--rounds` rounds, the speed-up the median of
  the rounds' own ratios (a round's one-thread time over its default time), beside the lowest and
  highest of them and the count of rounds below 1. (Not both settings in one process: the thread
  settings a process starts with, and what its set-up leaves behind, are part of what is measured;
  two processes of the same setting run the same work several per cent apart for their whole lives,
  which the rounds' spread shows.)

The rows are the ours-side work of the tables named in the first column, at their sizes unless the row
says otherwise (`_thread_cases_networks.py`, `_thread_cases_detectors.py`).  Options: `--rounds R` (7),
`--only TEXT` (the rows whose table or label holds TEXT; printed, the file left as it is),
`--networks` (re-makes the network rows of the results file only, the detector rows kept as they are).

`--graphquic` (with `--rounds R`) re-makes the GraphQUIC block at the end of the results file instead
(the main table left as it is; a run without it keeps the block as it is): GraphQUIC fits of 500 rows at p = 30 to 800, in fresh processes, the
package's default (a child started with the thread settings of the parent's environment removed)
against `ZENTRA_NUM_THREADS=1` (the same, with that variable set), the two one after the other each
round, the order turned round every round; once without and once beside the busy neighbour
(`_neighbour.py`).  Each child fits every order once untimed, then times `GRAPHQUIC_CALLS` fits after
an untimed pause (`SETTLE`), then counts the process's CPU time over a further `SPIN_WINDOW` seconds
of sleep: the BLAS's threads left spinning after the fit.
"""
import contextlib
import json
import os
import statistics
import subprocess
import sys
import time

import _harness as H
import _neighbour as N

ROUNDS = 7
SETTLE = H.SETTLE  # seconds before every timed run


def network_cases():
    import _thread_cases_networks
    return list(_thread_cases_networks.CASES)


def cases():
    import _thread_cases_detectors
    return network_cases() + list(_thread_cases_detectors.CASES)


def row_child(index):
    """One fresh process: row `index` built, run once untimed, then timed once; prints the figures."""
    H.use_build_tree()
    H.quiet()
    _, _, setup = cases()[index]
    run = setup()
    run()
    time.sleep(SETTLE)
    c0, t0 = time.process_time(), time.perf_counter()
    run()
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    from zentra_ts_libs import _runtime
    figures = {"wall": wall, "cpu": cpu, "cap": _runtime.get_num_threads(), "blas": H.blas_info()}
    sys.stdout.write(H.MARKER + json.dumps(figures) + "\n")


def child_figures(args, one_thread, what):
    """The figures a fresh process of this script run with `args` reports, at the package's default
    or started with ZENTRA_NUM_THREADS=1."""
    env = H.child_env("all")
    if one_thread:
        env["ZENTRA_NUM_THREADS"] = "1"
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), *args], env=env, stdout=subprocess.PIPE,
                          text=True)
    tail = proc.stdout.rpartition(H.MARKER)[2]
    if proc.returncode != 0 or not tail:
        raise SystemExit(f"default_threads_vs_one_thread.py: {what} failed (exit {proc.returncode})")
    return json.loads(tail)


def row_process(index, one_thread):
    return child_figures(["--row-child", str(index)], one_thread, f"the child of row {index}")


def measure(chosen):
    """{"rows": [...], "default": cap, "blas": ..., "load": [before, after]} of the rows `chosen`
    ((index, source, label) each)."""
    load = os.getloadavg()[0]
    rows, cap, blas = [], None, None
    for index, source, label in chosen:
        runs = {"one": [], "default": []}
        for round_ in range(ROUNDS):
            for key in (("one", "default") if round_ % 2 else ("default", "one")):
                figures = row_process(index, key == "one")
                runs[key].append([figures["wall"], figures["cpu"]])
                if key == "default":
                    cap, blas = figures["cap"], figures["blas"]
        paired = [o[0] / d[0] for o, d in zip(runs["one"], runs["default"])]
        row = {"source": source, "label": label, "paired": paired,
               "one thread": [statistics.median(r[0] for r in runs["one"]), statistics.median(r[1] for r in runs["one"])],
               "default": [statistics.median(r[0] for r in runs["default"]),
                           statistics.median(r[1] / r[0] for r in runs["default"])]}
        rows.append(row)
        print(f"[default_threads_vs_one_thread.py] {source}: {label}: one thread "
              f"{H.fmt_time(row['one thread'][0])}, default {H.fmt_time(row['default'][0])}, "
              f"{statistics.median(paired):.2f}x", file=sys.stderr, flush=True)
    return {"rows": rows, "default": cap, "blas": blas, "load": [load, os.getloadavg()[0]]}


def options(argv):
    global ROUNDS
    argv = [a for a in argv if a != "--networks"]
    opts = dict(zip(argv[::2], argv[1::2]))
    ROUNDS = int(opts.get("--rounds", ROUNDS))
    return opts.get("--only")


HEADER = "| table | row | one thread | default threads | speed-up | per round | rounds below 1 | CPU / wall (default) |"


def row_line(r):
    one, dflt, paired = r["one thread"], r["default"], r["paired"]
    return (f"| {r['source']} | {r['label']} | {H.fmt_time(one[0])} | {H.fmt_time(dflt[0])} | "
            f"{statistics.median(paired):.2f}x | {min(paired):.2f}x - {max(paired):.2f}x | "
            f"{sum(x < 1 for x in paired)} of {len(paired)} | {dflt[1]:.2f} |")


def report(figures, kept=None):
    """The main table's lines; `kept`: {(table, row): line} of rows not measured now, put in their places."""
    kept = kept or {}
    lines = ["# Default threads against one package thread, in fresh processes", "",
             f"Our side of the network and detector tables on {H.all_cores()} CPUs, unpinned: every row in "
             f"{ROUNDS} rounds, each round a fresh process at the package's default (cap {figures['default']}; "
             "the thread settings of the parent's environment removed, BLAS and OpenMP at their defaults) and "
             "one started with `ZENTRA_NUM_THREADS=1`, one after the other, the order turned round every round. "
             f"Each process builds the row's work, runs it once untimed, then times one run after an untimed "
             f"pause of {SETTLE} s. One thread / default threads: medians over the rounds. Speed-up: the median "
             "over the rounds of the round's one-thread time over its default time (at least 1: the default is "
             "as fast or faster); per round: the lowest and highest of those, and the rounds below 1 (two "
             "processes of the same setting run the same work several per cent apart for their whole lives: "
             "a row whose default runs the one-thread code scatters around 1). CPU / wall: the median of the "
             "default process's CPU time over its wall time in the timed run (1.00: the default ran the row on "
             "one thread; above 1: threads at work beside the caller's).", "",
             HEADER, "|---|---|---|---|---|---|---|---|"]
    measured = {(r["source"], r["label"]): row_line(r) for r in figures["rows"]}
    earlier = False
    for source, label, _ in cases():
        line = measured.get((source, label))
        if line is None and (source, label) in kept:
            line = kept[(source, label)]
            cells = line.strip().strip("|").split("|")
            if len(cells) == 7:  # a row of the earlier table, both settings in one process
                line = "|" + "|".join(cells[:6] + [" in one process "] + cells[6:]) + "|"
                earlier = True
        if line:
            lines.append(line)
    if earlier:
        lines += ["", "Rows with \"in one process\" are kept from an earlier run of the table, which took both settings "
                  "in one process (one build of the work, run in rounds at one package thread and at the default, "
                  "`_runtime.set_num_threads`; 7 rounds): `--networks` re-made the network rows only."]
    cpus = sorted(os.sched_getaffinity(0))
    load = figures["load"]
    lines += ["", f"Runs: CPU: {H.cpu_model()}; {len(cpus)} CPUs; BLAS: {figures['blas']}; machine load "
              f"{load[0]:.1f} -> {load[1]:.1f} (1-minute average, {os.cpu_count()} CPUs)."]
    reserved = H.reserved_line(with_all=False)
    if reserved:
        lines.append(reserved.split("; the one-core child")[0] + "; the processes ran on all of them.")
    return lines


def kept_rows(main):
    """{(table, row): line} of the rows of the results file's main table."""
    out = {}
    for line in main:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| ") and len(cells) >= 2 and not line.startswith("| table "):
            out[(cells[0], cells[1])] = line
    return out


# ---------------------------------------------------------------- the GraphQUIC block, fresh processes

GRAPHQUIC_ROWS = 500
# order: fits timed together in a child (each run at least about 20 ms at one thread)
GRAPHQUIC_CALLS = {30: 10, 100: 3, 200: 1, 320: 1, 400: 1, 600: 1, 800: 1}
SPIN_WINDOW = 0.5  # seconds of sleep after the timed fits, over which the process's CPU time is counted
BLOCK_START = "The GraphQUIC rows"  # the first line of the block in the results file


def graphquic_child():
    """One fresh process: every order's fits, timed; prints {p: [wall, CPU, CPU while asleep after]}."""
    H.use_build_tree()
    H.quiet()
    import sparse_precision_vs_sklearn as SP
    from zentra_ts_libs import _runtime
    from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver import GraphQUIC
    out = {}
    for p, calls in GRAPHQUIC_CALLS.items():
        X = SP.sparse_gaussian(p, n=GRAPHQUIC_ROWS)
        GraphQUIC(regularize_param=SP.ALPHA, **SP.OURS).fit(X)
        time.sleep(SETTLE)
        c0, t0 = time.process_time(), time.perf_counter()
        for _ in range(calls):
            GraphQUIC(regularize_param=SP.ALPHA, **SP.OURS).fit(X)
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        c1 = time.process_time()
        time.sleep(SPIN_WINDOW)
        out[p] = [wall / calls, cpu / calls, time.process_time() - c1]
        del X
    figures = {"fits": out, "cap": _runtime.get_num_threads(), "blas": H.blas_info()}
    sys.stdout.write(H.MARKER + json.dumps(figures) + "\n")


def graphquic_process(one_thread):
    return child_figures(["--graphquic-child"], one_thread, "a GraphQUIC child")


def graphquic_rounds(busy):
    """{"rounds": [{"one": figures, "default": figures}], "load": [before, after]} of one condition."""
    load = os.getloadavg()[0]
    rounds = []
    with (N.busy_neighbour() if busy else contextlib.nullcontext()):
        for round_ in range(ROUNDS):
            this_round = {}
            for key in (("one", "default") if round_ % 2 else ("default", "one")):
                this_round[key] = graphquic_process(key == "one")
            rounds.append(this_round)
            where = "beside the busy neighbour" if busy else "quiet"
            print(f"[default_threads_vs_one_thread.py] GraphQUIC, {where}, round {round_ + 1} of {ROUNDS}: " +
                  ", ".join(f"p = {p}: {this_round['one']['fits'][p][0] / this_round['default']['fits'][p][0]:.2f}x"
                            for p in this_round["one"]["fits"]), file=sys.stderr, flush=True)
    return {"rounds": rounds, "load": [load, os.getloadavg()[0]]}


def graphquic_lines(figures):
    """The block: its sentences, the table and the Runs lines."""
    import sparse_precision_vs_sklearn as SP
    first = figures["quiet"]["rounds"][0]
    cap, blas = first["default"]["cap"], first["default"]["blas"]
    lines = [f"{BLOCK_START}, in fresh processes (`--graphquic`, {ROUNDS} round{'' if ROUNDS == 1 else 's'}): "
             "GraphQUIC's fit runs on one BLAS "
             "thread at every order (every factorisation of its solve, and its covariance product below 4e9 multiply-adds, as at these sizes), so at the "
             "default it runs the code it runs at one package thread. Every row: "
             f"GraphQUIC(regularize_param={SP.ALPHA}, tol={SP.OURS['tol']:g}).fit on {GRAPHQUIC_ROWS} rows of p "
             "columns "
             "(`sparse_precision_vs_sklearn.sparse_gaussian`), in a fresh process at the package's default "
             f"(cap {cap}; the thread settings of the parent's environment removed) and in one started with "
             "`ZENTRA_NUM_THREADS=1`, the two one after the other every round, the order turned round every "
             "round, once without and once beside the busy neighbour "
             f"({N.HOW}). Each process fits every order once untimed, then times the fits of the row after an "
             f"untimed pause of {SETTLE} s; one thread / default threads: medians over the rounds of the time "
             "of one fit; speed-up: the median of the rounds' own ratios (one-thread time over default time), "
             "beside the lowest and highest of them and the rounds below 1; CPU / wall: the default process's "
             f"CPU time over its wall time in the fits; after the fit: the default process's CPU time over "
             f"{SPIN_WINDOW} s of sleep after them (the BLAS's threads left spinning).", "",
             "| p | processors | one thread | default threads | speed-up | per round | rounds below 1 "
             "| CPU / wall (default) | CPU after the fit (default) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for condition, where in (("quiet", "quiet"), ("busy", "beside the busy neighbour")):
        rounds = figures[condition]["rounds"]
        for p in rounds[0]["one"]["fits"]:
            one = [r["one"]["fits"][p] for r in rounds]
            dflt = [r["default"]["fits"][p] for r in rounds]
            paired = [o[0] / d[0] for o, d in zip(one, dflt)]
            lines.append(f"| {p} | {where} | {H.fmt_time(statistics.median(o[0] for o in one))} "
                         f"| {H.fmt_time(statistics.median(d[0] for d in dflt))} | {statistics.median(paired):.2f}x "
                         f"| {min(paired):.2f}x - {max(paired):.2f}x | {sum(r < 1 for r in paired)} of {len(paired)} "
                         f"| {statistics.median(d[1] / d[0] for d in dflt):.2f} "
                         f"| {statistics.median(d[2] for d in dflt):.2f} s |")
    quiet, busy = figures["quiet"]["load"], figures["busy"]["load"]
    lines += ["", f"Runs: CPU: {H.cpu_model()}; {H.all_cores()} CPUs; BLAS: {blas}; machine load quiet "
              f"{quiet[0]:.1f} -> {quiet[1]:.1f}, beside the neighbour {busy[0]:.1f} -> {busy[1]:.1f} (1-minute "
              f"average, {os.cpu_count()} CPUs, the neighbour's spinners included)."]
    reserved = H.reserved_line(with_all=False)
    if reserved:
        lines.append(reserved.split("; the one-core child")[0] + "; the processes ran on all of them.")
    return lines


RESULT = os.path.join(H.RESULTS, "default_threads_vs_one_thread.md")


def results_parts():
    """(the main table's lines, the GraphQUIC block's lines) of the results file, empty where missing."""
    try:
        with open(RESULT, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return [], []
    starts = [i for i, line in enumerate(lines) if line.startswith(BLOCK_START)]
    main, block = (lines[:starts[0]], lines[starts[0]:]) if starts else (lines, [])
    for part in (main, block):
        while part and not part[-1].strip():
            part.pop()
    return main, block


def write_results(main, block):
    os.makedirs(H.RESULTS, exist_ok=True)
    with open(RESULT, "w", encoding="utf-8") as f:
        f.write("\n".join(main + ([""] + block if block else [])) + "\n")


def remake_graphquic_block():
    figures = {"quiet": graphquic_rounds(False), "busy": graphquic_rounds(True)}
    block = graphquic_lines(figures)
    write_results(results_parts()[0], block)
    print("\n".join(block), flush=True)


def main(argv):
    if argv[:1] == ["--row-child"]:
        row_child(int(argv[1]))
        return
    if argv[:1] == ["--graphquic-child"]:
        graphquic_child()
        return
    if "--graphquic" in argv:
        options([a for a in argv if a != "--graphquic"])
        remake_graphquic_block()
        return
    only = options(argv)
    networks = "--networks" in argv
    chosen = [(i, source, label) for i, (source, label, _) in enumerate(cases())
              if (not only or only in source or only in label) and (not networks or i < len(network_cases()))]
    figures = measure(chosen)
    if only:
        print("\n".join(report(figures)), flush=True)
        return
    main_lines, block = results_parts()
    if networks:
        kept = kept_rows(main_lines)
        missing = [label for source, label, _ in cases()[len(network_cases()):] if (source, label) not in kept]
        if missing:
            raise SystemExit("default_threads_vs_one_thread.py: --networks keeps the detector rows of the results "
                             f"file, which lacks {len(missing)} of them: run it without --networks")
        lines = report(figures, kept)
    else:
        lines = report(figures)
    write_results(lines, block)  # the GraphQUIC block kept (`--graphquic` re-makes it)
    print("\n".join(lines), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
