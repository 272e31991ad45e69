"""Every extension module of the build refuses an import in an interpreter other than the main one,
at once, with an ImportError that says the package runs in the main interpreter only; the main
interpreter imports and uses the module as before, whether it had imported it first or not.

pybind11 sets up its data for the whole process through the GIL state API, which in a
subinterpreter waits for the GIL that the importing thread already holds through the
subinterpreter's thread state: a first import there waited in the module's PyInit_ for ever, deaf
to Ctrl-C (as in an embedder that gives each application a subinterpreter of its own), and one of
a module that the main interpreter had made handed the subinterpreter the main interpreter's
objects.  Each batch of modules runs in a fresh interpreter, one new subinterpreter per module; the
timeout only ends a child that hangs, and the failure then names the module it hung on.
"""
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import zentra_ts_libs
from program_modules import RUN_ON_IMPORT

PYTHON_ROOT = Path(zentra_ts_libs.__file__).resolve().parents[1]
SUPPORT = Path(__file__).resolve().parent / "support"
# the error as it reaches the main interpreter: RunFailedError, its text the type's and the message's
REFUSAL = re.compile(r"\bImportError\b\W*: zentra_ts_libs runs in the main interpreter only: (\S+) cannot be "
                     r"imported in a subinterpreter$")
BATCH = 30
GUARD = 900  # seconds: a hang guard only


def extension_modules():
    """The dotted names of the build's extension modules: the package's and those of its stand-ins
    for outside libraries (build/python, the package's shared libraries aside)."""
    names = []
    for path in PYTHON_ROOT.rglob("*.so"):
        parts = path.relative_to(PYTHON_ROOT).parts
        if "_lib" in parts:
            continue
        names.append(".".join(parts[:-1] + (path.name.split(".")[0],)))
    return sorted(names)


MODULES = extension_modules()
BATCHES = [MODULES[i:i + BATCH] for i in range(0, len(MODULES), BATCH)]

# argv: the modules, whether the main interpreter imports them first, the modules whose body is a
# program (never imported in the main interpreter), the folder of module_members.  One line of JSON
# per step, flushed, so that a child ended by the guard still tells where it was.
CHILD = """
import importlib, json, sys, warnings
import _xxsubinterpreters as si
names, main_first, programs = json.loads(sys.argv[1]), sys.argv[2] == "1", set(json.loads(sys.argv[3]))
sys.path.insert(0, sys.argv[4])
from module_members import members
warnings.simplefilter("ignore")

def say(*line):
    print(json.dumps(line), flush=True)

def public(module):
    return sorted(n for n in members(module) if not n.startswith("__"))

before = {}
if main_first:
    for name in names:
        if name not in programs:
            before[name] = public(importlib.import_module(name))
for name in names:
    say("importing", name)
    interpreter = si.create()
    try:
        si.run_string(interpreter, f"import {name}")
        error = None
    except si.RunFailedError as e:
        error = str(e)
    finally:
        si.destroy(interpreter)
    say("refused", name, error)
for name in names:
    if name not in programs:
        say("main", name, public(importlib.import_module(name)), before.get(name))
"""


def run_child(names, main_first):
    """The child's lines, and what is wrong with its run (None when it ran to its end)."""
    command = [sys.executable, "-c", CHILD, json.dumps(names), "1" if main_first else "0",
               json.dumps(sorted(RUN_ON_IMPORT)), str(SUPPORT)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=GUARD)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        lines = [json.loads(line) for line in out.splitlines() if line.startswith("[")]
        stuck = [line[1] for line in lines if line[0] == "importing"][-1:]
        return lines, f"hung importing {stuck} in a subinterpreter"
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]
    return lines, None if done.returncode == 0 else f"exit {done.returncode}: {done.stderr[-3000:]}"


@pytest.mark.parametrize("main_first", [False, True], ids=["not imported in main", "imported in main first"])
@pytest.mark.parametrize("names", BATCHES, ids=[f"{b[0]}+{len(b) - 1}" for b in BATCHES])
def test_every_module_refuses_a_subinterpreter_and_serves_the_main_one(names, main_first):
    lines, fault = run_child(names, main_first)
    assert fault is None
    refused = {line[1]: line[2] for line in lines if line[0] == "refused"}
    assert sorted(refused) == sorted(names)
    wrong = {}
    for name, error in refused.items():
        found = REFUSAL.search(error or "")
        # a package above the module whose body imports an extension module refuses through that one
        if not found or found.group(1) not in (name, *MODULES):
            wrong[name] = error
    assert wrong == {}
    used = {line[1]: line[2:] for line in lines if line[0] == "main"}
    assert sorted(used) == sorted(set(names) - RUN_ON_IMPORT)
    if main_first:  # the refusals left the module as it was
        after = {name: names_after for name, (names_after, _) in used.items()}
        assert after == {name: names_before for name, (_, names_before) in used.items()}


def test_the_walk_sees_the_package_its_runtime_and_the_stand_ins():
    for name in ("zentra_ts_libs._runtime", "zentra_ts_libs.fenna.graph_lasso_detector_op", "fenna.operators",
                 "mmd"):
        assert name in MODULES


# The fault as it was met: a detector operator imported in a subinterpreter, and again there after
# its refusal; then fitted in the main interpreter.
FAULT = """
import json
import _xxsubinterpreters as si
import numpy as np
NAME = "zentra_ts_libs.fenna.graph_lasso_detector_op"
errors = []
interpreter = si.create()
for _ in range(2):
    try:
        si.run_string(interpreter, "import " + NAME)
        errors.append(None)
    except si.RunFailedError as e:
        errors.append(str(e))
si.destroy(interpreter)
import zentra_ts_libs.fenna.graph_lasso_detector_op as m
rng = np.random.default_rng(0)
base = rng.normal(size=200)
X = np.column_stack([base, base + 0.05 * rng.normal(size=200)])
test = X.copy()
test[150, 1] = -base[150] + 6.0
trained = m.UnivariateGraphLassoAD(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=3).fit(X)
print(json.dumps([errors, np.asarray(trained.predict(test)).tolist()]))
"""


def test_the_detector_operator_refuses_a_subinterpreter_twice_and_fits_in_the_main_one():
    try:
        done = subprocess.run([sys.executable, "-c", FAULT], capture_output=True, text=True, timeout=GUARD)
    except subprocess.TimeoutExpired:
        pytest.fail("the import hung in a subinterpreter")
    assert done.returncode == 0, done.stderr[-3000:]
    errors, labels = json.loads(done.stdout.splitlines()[-1])
    assert [REFUSAL.search(e or "").group(1) for e in errors] == ["zentra_ts_libs.fenna.graph_lasso_detector_op"] * 2
    assert labels and set(labels) <= {-1, 1}
