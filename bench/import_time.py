"""Import time of every module of the package, beyond `import numpy, sklearn.base`.

Every module of the package on the path (the build named by PYTHONPATH, else build/python) is
imported in a fresh interpreter that has imported
numpy and sklearn.base first; the time of `import <module>` (time.perf_counter around
importlib.import_module: the module, its parent packages and whatever they load) is the
median of RUNS interpreters.  The table is sorted by cost and flags modules above 150 ms;
it also names the libraries outside the standard library that the import loaded.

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
FLAG_MS = 150.0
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
            "base_ms": 1e3 * statistics.median(o[1] for o in out), "loads": out[-1][2]}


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
    ok = sorted((r for r in results if "ms" in r), key=lambda r: -r["ms"])
    bad = [r for r in results if "error" in r]
    base = statistics.median(r["base_ms"] for r in ok) if ok else float("nan")
    flagged = [r for r in ok if r["ms"] > FLAG_MS and r["name"] not in ON_FIRST_USE]
    shown = os.path.relpath(tree, H.ROOT) if tree.startswith(H.ROOT) else tree
    lines = [
        "# Import time of every module",
        "",
        f"{len(names)} modules (every module and package of the package tree under `{shown}`). "
        f"Each is imported in a fresh `{os.path.basename(sys.executable)}` that has imported `numpy` and "
        f"`sklearn.base` first (those took {base:.0f} ms, median); the figure is the time of `import <module>` "
        f"alone (perf_counter around importlib.import_module, parent packages included), median of {RUNS} "
        f"interpreters, each pinned to one CPU, {len(cpus)} at a time. Flagged: above {FLAG_MS:.0f} ms. "
        "'Loads' names the libraries outside the standard library the import brought in.",
        "",
        f"{len(flagged)} module(s) above {FLAG_MS:.0f} ms; total run {time.perf_counter() - start:.0f} s.",
        "",
        *[f"Loaded on first use, not by an import: `{name}`, {why}." for name, why in ON_FIRST_USE.items()],
        "",
        "| Module | Import time | Flag | Loads |",
        "|---|---|---|---|",
    ]
    for r in ok:
        flag = ("first use" if r["name"] in ON_FIRST_USE else
                f"> {FLAG_MS:.0f} ms" if r["ms"] > FLAG_MS else "")
        lines.append(f"| `{r['name']}` | {r['ms']:.1f} ms | {flag} | {', '.join(r['loads'])} |")
    if bad:
        lines += ["", "Modules that failed to import:", ""]
        lines += [f"- `{r['name']}`: {r['error']}" for r in bad]
    os.makedirs(H.RESULTS, exist_ok=True)
    with open(os.path.join(H.RESULTS, "import_time.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines[:8] + lines[8:8 + 25]), flush=True)


if __name__ == "__main__":
    main()
