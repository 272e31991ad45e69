"""Import time of every module of the package, beyond `import numpy, sklearn.base`.

Every module of the package on the path (the build named by PYTHONPATH, else build/python) is
imported in a fresh interpreter that has imported
numpy and sklearn.base first; the time of `import <module>` (time.perf_counter around
importlib.import_module: the module, its parent packages and whatever they load) is the
median of RUNS interpreters.  A shared machine's load slows every import alike, so each
module's figure is also given relative to the baseline measured beside it, in the same
interpreter just before: the import of numpy and sklearn.base (median of the per-interpreter
ratios).  The table is sorted by that ratio and flags modules above FLAG_RATIO of the baseline
(150 ms beside the 535 ms that baseline took on a quiet machine); it also names the libraries
outside the standard library that the import loaded.

The modules are read off the package's directory tree (every folder with an __init__.py is a
package, every extension module or .py file in one is a module), not found by importing the
packages: pkgutil.walk_packages drops the whole subtree of a package whose import fails in
the walking process, so the table would silently lose modules.  A module that fails to import
is listed as such.
"""
import importlib.machinery
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import _harness as H

RUNS = 3
# the flag, relative to the baseline beside each import: 150 ms beside the 535 ms the baseline
# took on a quiet machine
FLAG_RATIO = 0.28
# Private modules that no import loads: a public module loads them on first use (their time is
# the first use's, not an import's).  Listed with their time, not flagged.
ON_FIRST_USE = {
    "zentra_ts_libs._sru_net": "the LibTorch half of `SruRecurrentNet`, loaded on the first read of its class "
                               "or the first call of its functions (it maps LibTorch)",
}
WORKERS = 6

PROBE = r"""
import importlib, json, sys, time
t0 = time.perf_counter()
import numpy, sklearn.base
base = time.perf_counter() - t0
before = set(sys.modules)
t0 = time.perf_counter()
importlib.import_module(sys.argv[1])
cost = time.perf_counter() - t0
std = set(sys.stdlib_module_names)
new = sorted({m.split('.')[0] for m in set(sys.modules) - before} - std - {'zentra_ts_libs'})
print(json.dumps([cost, base, new]))
"""


def walk_tree(root, package):
    """Dotted names of the package at `root` and of every module and package below it."""
    names = [package]
    suffixes = sorted(importlib.machinery.all_suffixes(), key=len, reverse=True)
    for entry in sorted(os.listdir(root)):
        path = os.path.join(root, entry)
        if os.path.isdir(path):
            if "." not in entry and os.path.isfile(os.path.join(path, "__init__.py")):
                names += walk_tree(path, f"{package}.{entry}")
            continue
        for suffix in suffixes:
            if entry.endswith(suffix):
                stem = entry[:-len(suffix)]
                if stem and stem != "__init__" and "." not in stem:
                    names.append(f"{package}.{stem}")
                break
    return names


def modules():
    H.use_build_tree()
    found = importlib.util.find_spec("zentra_ts_libs")
    root = list(found.submodule_search_locations)[0]
    names = walk_tree(root, "zentra_ts_libs")
    # modules whose body is a program (loading one runs it) are left out, as the tests do
    sys.path.insert(0, os.path.join(H.ROOT, "tests", "support"))
    from program_modules import RUN_ON_IMPORT
    names = [n for n in names if n not in RUN_ON_IMPORT]
    return sorted(set(names)), os.path.dirname(root)


def env_for(tree):
    env = H.child_env("one")
    paths = env.get("PYTHONPATH", "")
    if tree not in paths.split(os.pathsep):
        env["PYTHONPATH"] = os.pathsep.join(p for p in (tree, paths) if p)
    return env


def probe(name, env, cpu):
    out = []
    for _ in range(RUNS):
        proc = subprocess.run([sys.executable, "-c", PROBE, name], env=env, capture_output=True, text=True,
                              preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        if proc.returncode != 0:
            last = (proc.stderr.strip().splitlines() or ["?"])[-1]
            return {"name": name, "error": last}
        out.append(json.loads(proc.stdout.strip().splitlines()[-1]))
    return {"name": name, "ms": 1e3 * statistics.median(o[0] for o in out),
            "base_ms": 1e3 * statistics.median(o[1] for o in out),
            "ratio": statistics.median(o[0] / o[1] for o in out), "loads": out[-1][2]}


def main():
    start = time.perf_counter()
    names, tree = modules()
    env = env_for(tree)
    allowed = sorted(os.sched_getaffinity(0))
    # Worker k always runs on the same CPU; CPU 0 is left to the one-core benchmarks' habits.
    cpus = (allowed[1:] or allowed)[:WORKERS]
    with ThreadPoolExecutor(max_workers=len(cpus)) as pool:
        futures = [pool.submit(probe, name, env, cpus[i % len(cpus)]) for i, name in enumerate(names)]
        results = [f.result() for f in futures]
    ok = sorted((r for r in results if "ms" in r), key=lambda r: -r["ratio"])
    bad = [r for r in results if "error" in r]
    bases = sorted(r["base_ms"] for r in ok)
    base = statistics.median(bases) if ok else float("nan")
    spread = f"{bases[0]:.0f} to {bases[-1]:.0f} ms" if ok else "-"
    flagged = [r for r in ok if r["ratio"] > FLAG_RATIO and r["name"] not in ON_FIRST_USE]
    load = os.getloadavg()[0]
    shown = os.path.relpath(tree, H.ROOT) if tree.startswith(H.ROOT) else tree
    lines = [
        "# Import time of every module",
        "",
        f"{len(names)} modules (every module and package of the package tree under `{shown}`). "
        f"Each is imported in a fresh `{os.path.basename(sys.executable)}` that has imported `numpy` and "
        f"`sklearn.base` first: that import is the baseline, measured beside every module in the same "
        f"interpreter (median {base:.0f} ms, {spread} over the modules' interpreters as the machine's load "
        f"moved). The figures are the time of `import <module>` alone (perf_counter around "
        f"importlib.import_module, parent packages included) and, the headline, that time relative to its "
        f"interpreter's baseline: medians of {RUNS} interpreters, each pinned to one CPU, {len(cpus)} at a "
        f"time, BLAS and OpenMP at 1 thread. The ratio holds on a busy machine where the milliseconds do not: "
        f"load slows both alike. Flagged: above {FLAG_RATIO:g} of the baseline (150 ms beside the 535 ms "
        "the baseline took on a quiet machine). 'Loads' names the libraries outside the standard library the import brought in.",
        "",
        f"{len(flagged)} module(s) above {FLAG_RATIO:g} of the baseline; total run "
        f"{time.perf_counter() - start:.0f} s; machine load {load:.1f} at the end (1-minute average, "
        f"{os.cpu_count()} CPUs).",
        "",
        f"Runs: CPU: {H.cpu_model()}; {len(cpus)} interpreters at a time, each pinned to one CPU of "
        f"{H.cpu_ranges(cpus)} (of the {len(allowed)} this run may use, {os.cpu_count()} on the machine), BLAS "
        f"and OpenMP at 1 thread.",
        "",
        *[f"Loaded on first use, not by an import: `{name}`, {why}." for name, why in ON_FIRST_USE.items()],
        "",
        "| Module | Relative to the baseline | Import time | Baseline beside it | Flag | Loads |",
        "|---|---|---|---|---|---|",
    ]
    for r in ok:
        flag = ("first use" if r["name"] in ON_FIRST_USE else
                f"> {FLAG_RATIO:g}" if r["ratio"] > FLAG_RATIO else "")
        lines.append(f"| `{r['name']}` | {r['ratio']:.3f} | {r['ms']:.1f} ms | {r['base_ms']:.0f} ms | {flag} "
                     f"| {', '.join(r['loads'])} |")
    if bad:
        lines += ["", "Modules that failed to import:", ""]
        lines += [f"- `{r['name']}`: {r['error']}" for r in bad]
    os.makedirs(H.RESULTS, exist_ok=True)
    with open(os.path.join(H.RESULTS, "import_time.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines[:8] + lines[8:8 + 25]), flush=True)


if __name__ == "__main__":
    main()
