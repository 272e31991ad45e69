"""Two threads that import modules of the package for the first time at once, or read the job
driver's names for the first time at once, both get whole modules.

The import system takes a module's lock before it looks at the packages above it, and does not wait
for a package whose body another thread is running.  So a first import of a library's submodule
(scikit-learn's `sklearn.metrics._scorer`) in one thread, while another thread runs the body of that
submodule's package (`sklearn.metrics`, which imports it), left one of them with a module only half
made.  The forced form holds the second thread inside `sklearn.metrics`'s body until the first has
either reached the submodule or waits for an import lock, which is where the two met.
"""
import json
import subprocess
import sys
import textwrap

import pytest

PIPELINE = "zentra_ts_libs.deps.drell.time_series.pipeline"
LOOKBACK = "zentra_ts_libs.deps.drell.time_series.utils.lookback"
DRIVER = "zentra_ts_libs.deps.drell.time_series.anomaly_run_driver"

# the scripts' shared readers: an error's chain, and whether a thread waits for an import lock
WAITS = """
def chain_of(e):
    # an error and those it was raised from, as "Type: text"
    chain = []
    while e is not None:
        chain.append(f"{type(e).__name__}: {e}")
        e = e.__cause__ or e.__context__
    return chain

import import_lock_probe  # imports nothing: the interpreter stays fresh

def waits_for_an_import_lock(thread):
    # the import system's lock of a module, or the package's lock of the libraries' first imports
    if import_lock_probe.waits(thread.ident):
        return True
    frame = sys._current_frames().get(thread.ident)
    while frame is not None:
        code = frame.f_code
        if code.co_filename == "<frozen importlib._bootstrap>" and code.co_name == "acquire":
            return True
        frame = frame.f_back
    return False
"""

SCRIPT = """
import importlib, importlib.machinery, json, sys, threading, time, warnings
import import_lock_probe  # before the hold (it imports nothing)
warnings.simplefilter("ignore")
FORM, FORCED = sys.argv[1], sys.argv[2] == "1"
PACKAGE_BODY = "sklearn.metrics._ranking"     # imported by sklearn.metrics's body, before its scorers
SUBMODULE = "sklearn.metrics._scorer"
inside, release, reached = threading.Event(), threading.Event(), threading.Event()

class Hold:
    # find_spec runs under the import system's global lock: the hold is in the module's loading,
    # where only the module's own lock is held
    def find_spec(self, fullname, path=None, target=None):
        name = threading.current_thread().name
        if fullname == SUBMODULE and name == "first":
            reached.set()
        if fullname != PACKAGE_BODY or name != "second" or not FORCED:
            return None
        found = importlib.machinery.PathFinder.find_spec(fullname, path)
        load = found.loader.exec_module
        def exec_module(module):
            inside.set()
            release.wait(300)
            load(module)
        found.loader.exec_module = exec_module
        return found

sys.meta_path.insert(0, Hold())

%(waits)s
if FORM == "imports":
    work = {"first": lambda: importlib.import_module(%(pipeline)r),
            "second": lambda: importlib.import_module(%(lookback)r)}
else:
    driver = importlib.import_module(%(driver)r)
    work = {"first": lambda: driver.PredAD, "second": lambda: driver.intelligent_lookback_window}
errors = []

def run(name):
    try:
        work[name]()
    except BaseException as e:
        errors.append([name, chain_of(e)])

threads = {name: threading.Thread(target=run, args=(name,), name=name) for name in ("second", "first")}
threads["second"].start()
if FORCED:
    inside.wait(300)
threads["first"].start()
if FORCED:
    first = threads["first"]
    while not (reached.is_set() or waits_for_an_import_lock(first) or not first.is_alive()):
        time.sleep(0.001)
    release.set()
for thread in threads.values():
    thread.join()
print(json.dumps(errors))
""" % {"pipeline": PIPELINE, "lookback": LOOKBACK, "driver": DRIVER, "waits": WAITS}


@pytest.mark.parametrize("forced", [True, False], ids=["forced", "as it comes"])
@pytest.mark.parametrize("form", ["imports", "driver names"])
def test_two_threads_first_imports_give_whole_modules(form, forced):
    for _ in range(3):  # each in a fresh interpreter: nothing of the package or scikit-learn loaded
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), form.split()[0], "1" if forced else "0"],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        assert json.loads(done.stdout.splitlines()[-1]) == []


# ---- first imports of the package's own modules in several threads at once
#
# A thread importing `a.b.c` takes the import locks of `a.b.c` and `a.b` before it imports the
# package `a`, and waits for `a` while another thread makes it; a body of `a` (or of a module it
# imports) that then needs `a.b` met the lock of the first thread ("deadlock detected").  And a
# module body that waited for a whole package while it ran inside the import of one of that
# package's modules waited for a body that waited for it.  The forced forms hold one thread where
# the window is (a package made but not yet in sys.modules, or a package's body about to run) until
# every other thread waits for an import lock or has ended.

MORVA = "zentra_ts_libs.deps.morva"
PAIR = [f"{MORVA}.forecasters", f"{MORVA}.data_structures.forecasting"]

THREADS = """
import importlib, importlib.machinery, json, sys, threading, time, warnings
import import_lock_probe  # before the holds (it imports nothing)
warnings.simplefilter("ignore")
MODULES, HOLDS = json.loads(sys.argv[1]), json.loads(sys.argv[2])
names = [f"t{k}" for k in range(len(MODULES))]
held, holding, holds_made = {}, set(), []

def ours_above(fullname, target):
    return target.startswith(fullname + ".") and fullname.startswith("zentra_ts_libs")

class Hold:
    # find_spec runs under the import system's global lock: the hold is in the module's making
    # (`create`: its lock held, not yet in sys.modules) or at the start of its body (`exec`)
    def find_spec(self, fullname, path=None, target=None):
        me = threading.current_thread().name
        for who, module, phase in HOLDS:
            if who not in (me, "*") or (who, module, phase, me) in holding:
                continue
            if module != fullname and not (module == "*" and ours_above(fullname, MODULES[names.index(me)])):
                continue
            found = importlib.machinery.PathFinder.find_spec(fullname, path)
            if found is None or found.loader is None:
                return found
            if who != "*":
                holding.add((who, module, phase, me))  # a named hold holds once
            method = "create_module" if phase == "create" else "exec_module"
            step = getattr(found.loader, method)
            def held_step(*args, step=step, me=me):
                held[me] = threading.Event()
                holds_made.append(me)
                held[me].wait(300)
                return step(*args)
            setattr(found.loader, method, held_step)
            return found
        return None

sys.meta_path.insert(0, Hold())

""" + WAITS + """
errors = []
# a thread named by a hold starts first, the others once it is held; else all start at once
named = [who for who, _, _ in HOLDS if who != "*"]
start = threading.Barrier(len(MODULES) - len(named))

def run(module):
    if threading.current_thread().name not in named:
        start.wait(300)
    try:
        importlib.import_module(module)
    except BaseException as e:
        errors.append([module, chain_of(e)])

threads = [threading.Thread(target=run, args=(m,), name=n) for m, n in zip(MODULES, names)]
for thread in sorted(threads, key=lambda t: t.name not in named):
    thread.start()
    while thread.name in named and thread.is_alive() and thread.name not in held:
        time.sleep(0.001)
# release a held thread once every other one waits for an import lock, is held, or has ended
while any(thread.is_alive() for thread in threads):
    waiting = [name for name, event in held.items() if not event.is_set()]
    if waiting and all(not t.is_alive() or t.name in waiting or waits_for_an_import_lock(t) for t in threads):
        for name in waiting:
            held[name].set()
    time.sleep(0.001)
# every module whole: its names are there and it is the module sys.modules holds
partial = [m for m in MODULES if m in sys.modules and getattr(getattr(sys.modules[m], "__spec__", None),
                                                               "_initializing", False)]
print(json.dumps([errors, partial, len(holds_made)]))
"""


def first_imports(modules, holds, runs=3):
    for _ in range(runs):  # each in a fresh interpreter: nothing of the package loaded
        done = subprocess.run([sys.executable, "-c", THREADS, json.dumps(modules), json.dumps(holds)],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        errors, partial, held = json.loads(done.stdout.splitlines()[-1])
        assert errors == [] and partial == []
        # the forced forms did hold a thread where they meant to
        assert held == len(holds) if all(who != "*" for who, _, _ in holds) else held >= 1


PAIR_HOLDS = {
    "as it comes": [],
    # the first thread has taken the package's lock and not yet put it in sys.modules when the
    # second takes the locks of its subpackages and waits for it
    "package made, not yet in sys.modules": [["t0", MORVA, "create"]],
    # the second thread runs the subpackage's body while the first runs the package's
    "subpackage body": [["t1", f"{MORVA}.data_structures", "exec"]],
}


@pytest.mark.parametrize("holds", PAIR_HOLDS.values(), ids=PAIR_HOLDS.keys())
def test_two_threads_first_imports_of_a_module_and_of_a_subpackage_give_whole_modules(holds):
    first_imports(PAIR, holds)


# Two threads that meet in a library's package: the first makes scikit-learn's `sklearn.metrics` for
# the classifier stages (its lock taken, not yet in sys.modules) while the second, importing the
# covariance solver, takes the lock of `sklearn.metrics.pairwise` and waits for that package, whose
# body then imports `pairwise` and meets the second thread's lock ("deadlock detected").
LIBRARY_PAIR = ["zentra_ts_libs.deps.drell.time_series.pipeline._classifier",
                "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.pgscps_solver"]


@pytest.mark.parametrize("holds", [[], [["t0", "sklearn.metrics", "create"]]],
                         ids=["as it comes", "library package made, not yet in sys.modules"])
def test_two_threads_that_meet_in_a_librarys_package_give_whole_modules(holds):
    first_imports(LIBRARY_PAIR, holds)


def package_modules():
    import importlib.util
    import pathlib

    from program_modules import RUN_ON_IMPORT
    root = pathlib.Path(importlib.util.find_spec("zentra_ts_libs").submodule_search_locations[0]).parent
    names = set()
    for path in (root / "zentra_ts_libs").rglob("*"):
        parts = path.relative_to(root).parts
        if "_lib" in parts or not (path.name == "__init__.py" or path.name.endswith(".so")):
            continue
        names.add(".".join(parts[:-1] + (() if path.name == "__init__.py" else (path.name.split(".")[0],))))
    return sorted(names - RUN_ON_IMPORT)


RANDOM_HOLDS = {
    "as it comes": [],
    # each thread held at each package of ours above its module that it makes, before the package
    # is in sys.modules, and at the start of each such package's body
    "each package made": [["*", "*", "create"]],
    "each package body": [["*", "*", "exec"]],
}


@pytest.mark.parametrize("holds", RANDOM_HOLDS.values(), ids=RANDOM_HOLDS.keys())
@pytest.mark.parametrize("seed", range(12))
def test_four_threads_first_imports_of_random_modules_give_whole_modules(seed, holds):
    # from the two libraries whose packages' bodies import their modules, so that the threads meet
    modules = __import__("random").Random(seed).sample(
        [m for m in package_modules() if m.startswith((MORVA, "zentra_ts_libs.deps.drell"))], 4)
    first_imports(modules, holds, runs=2)



# ---- every import of the package's C++ goes through zp::import_module

SRC = __import__("pathlib").Path(__file__).resolve().parents[1] / "src"
# import calls that take a module's lock before its packages are imported
DIRECT = __import__("re").compile(r"\b(?:py|pybind11)::module_?::import\s*\(|\bPyImport_Import(?:Module)?\s*\(\s*([^)]*)\)")
ALLOWED = {
    "zentra/py/builder.cpp": "zp::import_module itself, once each package above the module is imported",
    "zentra/py/imports.cpp": "zp::import_module's import of a module that sys.modules holds whole, the "
                             "interpreter's own way where no Python frame runs",
    "zentra/py/runtime.cpp": "the handle of zentra_ts_libs._runtime, read through the C API without exceptions; "
                             "its package's body is empty",
}


def direct_imports():
    found = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or str(path.relative_to(SRC)) in ALLOWED:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            code = line.split("//")[0]
            for match in DIRECT.finditer(code):
                argument = (match.group(1) or "").strip()
                # a top-level module (no package above it) by its literal name
                if argument.startswith('"') and "." not in argument:
                    continue
                found.append(f"{path.relative_to(SRC)}:{number}: {line.strip()}")
    return found


def test_every_import_goes_through_the_vocabularys_import():
    assert direct_imports() == [], "import through zp::import_module (builder.hpp), which imports the packages first"


def test_the_allowed_files_still_import_directly():
    for rel in ALLOWED:
        assert DIRECT.search((SRC / rel).read_text(encoding="utf-8")), rel


# ---- a module of a package that another thread is making
#
# A thread that imports `pkg._x` while another runs the body of `pkg` finds `pkg` in sys.modules and
# began `_x`'s body at once; when that body read a name of `pkg` it waited for the package, whose
# body then imported `_x` to hand on its name and was given `_x` half made (the import system's
# rule for two imports that wait on each other): "cannot import name 'DeepAD' from '..._deep_detect'",
# the package's body failed and left sys.modules, and `_x`'s body, waking, found no package there
# (KeyError).  The forced forms hold the package's thread at the start of its body until the other
# thread waits for an import lock.

PIPELINE_HOLD = [["t0", PIPELINE, "exec"]]
MORVA_HOLD = [["t0", MORVA, "exec"]]
PACKAGE_BEING_MADE = {
    # the module's body reads a name the package's body binds before it imports the module
    "pipeline, _deep_detect": ([f"{PIPELINE}._reconstruct_detect", f"{PIPELINE}._deep_detect"], PIPELINE_HOLD),
    "pipeline, _pred_detect": ([f"{PIPELINE}._window_detect", f"{PIPELINE}._pred_detect"], PIPELINE_HOLD),
    # and a later line of the package's body needs the module whole: `_deep_detect` takes `PredAD`
    "pipeline, _pred_detect then _deep_detect": ([f"{PIPELINE}._deep_detect", f"{PIPELINE}._pred_detect"],
                                                 PIPELINE_HOLD),
    # the package's first line takes `_get_context` from the engine module, whose body waits for
    # the package
    "morva, _engine": ([f"{MORVA}.exceptions", f"{MORVA}._engine"], MORVA_HOLD),
}


@pytest.mark.parametrize("modules, holds", PACKAGE_BEING_MADE.values(), ids=PACKAGE_BEING_MADE.keys())
def test_a_module_imported_while_another_thread_makes_its_package_gives_whole_modules(modules, holds):
    first_imports(modules, holds)


# ... and the body of such a module, taken over by the thread that makes the package, ended by an
# interrupt partway (its logger made, nothing of its classes yet): the package's import fails there,
# the thread that waited for the module meets that failure as the import system's other thread
# would, and neither leaves anything half made in sys.modules or in the package; the next import
# makes both whole.
INTERRUPTED_BODY = THREADS.replace("errors = []\n", """errors = []
import logging
BROKEN, _get_logger, broken = json.loads(sys.argv[3]), logging.getLogger, []

def get_logger(name=None):
    if name == BROKEN and threading.current_thread().name == "t0" and not broken:
        broken.append(name)
        raise KeyboardInterrupt
    return _get_logger(name)

logging.getLogger = get_logger
""", 1) + """
logging.getLogger = _get_logger
left = sorted(m for m, module in list(sys.modules.items()) if m.startswith("zentra_ts_libs")
              and getattr(getattr(module, "__spec__", None), "_initializing", False))
package, name = BROKEN.rsplit(".", 1)
in_package = package in sys.modules and name in vars(sys.modules[package]) and BROKEN not in sys.modules
again = []
for m in MODULES + [package]:
    try:
        importlib.import_module(m)
    except BaseException as e:
        again.append([m, chain_of(e)])
whole = {"DeepAD", "LOGGER", "PredAD"} <= set(dir(importlib.import_module(BROKEN)))
print(json.dumps([broken, errors, left, in_package, again, whole]))
"""


def test_a_taken_over_body_ended_by_an_interrupt_leaves_the_next_import_whole():
    modules = [f"{PIPELINE}._reconstruct_detect", f"{PIPELINE}._deep_detect"]
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", INTERRUPTED_BODY, json.dumps(modules), json.dumps(PIPELINE_HOLD),
                               json.dumps(f"{PIPELINE}._deep_detect")], capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        broken, errors, left, in_package, again, whole = json.loads(done.stdout.splitlines()[-1])
        assert broken == [f"{PIPELINE}._deep_detect"], "the body was not taken over and interrupted"
        # the thread that made the package took the interrupt
        assert [m for m, chain in errors if chain[0].startswith("KeyboardInterrupt")] == [modules[0]]
        assert left == [] and not in_package
        assert again == [] and whole


# The two threads of the forced forms below: the package's thread "t0" importing OTHER, then, once
# the event named has come, "t1" importing MODULE; and the modules left initialising after them.
TWO_THREADS = """errors = []

def run(module):
    try:
        importlib.import_module(module)
    except BaseException as e:
        errors.append([module, chain_of(e)])

threads = [threading.Thread(target=run, args=(m,), name=n) for m, n in ((OTHER, "t0"), (MODULE, "t1"))]
threads[0].start()
%s.wait(300)
threads[1].start()
for thread in threads:
    thread.join()
"""
STILL_MAKING = """partial = [m for m in (PACKAGE, MODULE, OTHER) if getattr(getattr(sys.modules.get(m), "__spec__", None),
                                                           "_initializing", False)]
"""

# ... and such a module that the other thread puts in sys.modules just after the thread making the
# package looked there: the other thread, holding the module's lock, made it, put it in sys.modules
# and waited for the package, and the package's thread was either handed the module empty by the
# import system ("cannot import name 'GaussianGraphicalModel'") or met the other thread's lock in
# its own import of the module ("deadlock detected"), where it has to run the body itself.  The
# forced forms hold the package's thread, until the other thread waits, at its look at the
# module's lock record (the other thread holding the module's lock), or as its import of the module
# takes the module's lock (the other thread taking it just before).
DRELL_AD = "zentra_ts_libs.deps.drell.anomaly_detection"
PUT_IN_MEANWHILE = """
import _frozen_importlib, importlib, importlib.machinery, json, sys, threading, time, warnings
import import_lock_probe
warnings.simplefilter("ignore")
PACKAGE, MODULE, OTHER, STEP = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
package_held, module_held, make_module = threading.Event(), threading.Event(), threading.Event()

class Hold:
    # the package's thread at the start of the package's body until the other thread is held; the
    # other thread before it makes the module (its lock held: "look"), until the package's thread looks
    def find_spec(self, fullname, path=None, target=None):
        me = threading.current_thread().name
        if (fullname, me) not in ((PACKAGE, "t0"), (MODULE, "t1")) or (me, STEP) == ("t1", "lock"):
            return None
        found = importlib.machinery.PathFinder.find_spec(fullname, path)
        method = "exec_module" if me == "t0" else "create_module"
        step = getattr(found.loader, method)
        def held(*args):
            if me == "t0":
                package_held.set()
                module_held.wait(300)
            else:
                module_held.set()
                make_module.wait(300)
            return step(*args)
        setattr(found.loader, method, held)
        return found

sys.meta_path.insert(0, Hold())
""" + WAITS + """
owner = {"look": _frozen_importlib._ModuleLock, "lock": _frozen_importlib._ModuleLockManager}[STEP]
method = {"look": "has_deadlock", "lock": "__enter__"}[STEP]
step, looked = getattr(owner, method), []

def held_step(self):
    name, me = self.name if STEP == "look" else self._name, threading.current_thread().name
    if name == MODULE and me == "t1" and STEP == "lock" and not make_module.is_set():
        # the other thread before it takes the module's lock ("lock"), until the package's thread is
        # about to take it
        module_held.set()
        make_module.wait(300)
    if name == MODULE and me == "t0" and not looked:
        looked.append(MODULE)
        make_module.set()
        deadline = time.monotonic() + 300
        while threads[1].is_alive() and not waits_for_an_import_lock(threads[1]) and time.monotonic() < deadline:
            time.sleep(0.001)
    return step(self)

setattr(owner, method, held_step)
""" + TWO_THREADS % "package_held" + """setattr(owner, method, step)
""" + STILL_MAKING + """print(json.dumps([looked, errors, partial]))
"""


@pytest.mark.parametrize("step", ["look", "lock"])
def test_a_module_put_in_sys_modules_just_after_the_package_looked_is_made_by_the_package(step):
    module = f"{DRELL_AD}.graphical_model_detector"
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", PUT_IN_MEANWHILE, DRELL_AD, module,
                               f"{DRELL_AD}.algorithms.negative_sampling_detector", step],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        looked, errors, partial = json.loads(done.stdout.splitlines()[-1])
        assert looked == [module], "the package's thread never looked at the module's lock"
        assert errors == [] and partial == []


# ... and a module whose lock the other thread took before the package was in sys.modules: that
# thread is on its way to wait for the package; the package's thread, finding the module's lock
# held, waited on it, and the other thread's wait for the package then met the import system's
# deadlock error ("deadlock detected by _ModuleLock('...anomaly_detection')").  The forced form
# holds the package's thread before the package is in sys.modules until the other thread holds the
# module's lock and is about to take the package's, and holds that thread there until the package's
# thread has looked at the module's lock.
ON_ITS_WAY = """
import _frozen_importlib, importlib, importlib.machinery, json, sys, threading, time, warnings
import import_lock_probe
warnings.simplefilter("ignore")
PACKAGE, MODULE, OTHER = sys.argv[1], sys.argv[2], sys.argv[3]
package_made, at_the_package, looked = threading.Event(), threading.Event(), []

class Hold:
    # the package's thread as it makes the package (its lock taken, not yet in sys.modules)
    def find_spec(self, fullname, path=None, target=None):
        if fullname != PACKAGE or threading.current_thread().name != "t0":
            return None
        found = importlib.machinery.PathFinder.find_spec(fullname, path)
        create = found.loader.create_module
        def held(*args):
            package_made.set()
            at_the_package.wait(300)
            return create(*args)
        found.loader.create_module = held
        return found

sys.meta_path.insert(0, Hold())
""" + WAITS + """
enter, has_deadlock = _frozen_importlib._ModuleLockManager.__enter__, _frozen_importlib._ModuleLock.has_deadlock

def take(manager):
    # the other thread, the module's lock held, about to take the package's
    if manager._name == PACKAGE and threading.current_thread().name == "t1" and not at_the_package.is_set():
        at_the_package.set()
        deadline = time.monotonic() + 300
        while (threads[0].is_alive() and len(looked) < 2 and not waits_for_an_import_lock(threads[0])
               and time.monotonic() < deadline):
            time.sleep(0.001)
    return enter(manager)

def look(lock):
    if lock.name == MODULE and threading.current_thread().name == "t0":
        looked.append(MODULE)
    return has_deadlock(lock)

_frozen_importlib._ModuleLockManager.__enter__ = take
_frozen_importlib._ModuleLock.has_deadlock = look
""" + TWO_THREADS % "package_made" + """_frozen_importlib._ModuleLockManager.__enter__ = enter
_frozen_importlib._ModuleLock.has_deadlock = has_deadlock
""" + STILL_MAKING + """print(json.dumps([bool(looked), errors, partial]))
"""


def test_a_module_whose_lock_a_thread_on_its_way_to_the_package_holds_is_made_by_the_package():
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", ON_ITS_WAY, DRELL_AD, f"{DRELL_AD}.graphical_model_detector",
                               f"{DRELL_AD}.algorithms.negative_sampling_detector"],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        looked, errors, partial = json.loads(done.stdout.splitlines()[-1])
        assert looked, "the package's thread never looked at the module's lock"
        assert errors == [] and partial == []


# Threads that import random sets of every module of the package at once, each in a fresh
# interpreter, and read each module's names made on first read; the modules are read off the
# package's directory tree.
RANDOM_SETS = WAITS + """
import importlib, importlib.util, json, os, random, sys, threading, warnings
warnings.simplefilter("ignore")
seed, count, programs = int(sys.argv[1]), int(sys.argv[2]), set(json.loads(sys.argv[3]))
root = importlib.util.find_spec("zentra_ts_libs").submodule_search_locations[0]
names = []
for d, ds, fs in os.walk(root):
    ds[:] = sorted(x for x in ds if x not in ("_lib", "__pycache__"))
    rel = os.path.relpath(d, os.path.dirname(root)).replace(os.sep, ".")
    names += [rel if f.split(".")[0] == "__init__" else rel + "." + f.split(".")[0]
              for f in fs if f.endswith((".so", ".py"))]
names = sorted(set(names))
rng = random.Random(seed)
sets = [rng.sample(names, rng.randint(3, 25)) for _ in range(count)]
barrier, errors = threading.Barrier(count), []

def go(modules):
    barrier.wait(300)
    for m in modules:
        if m in programs:  # a module whose body is a program: it runs on the command line
            continue
        try:
            module = importlib.import_module(m)
            # and the names it makes on first read (a name of a library that is not installed aside)
            for name in sorted(set(dir(module)) - set(vars(module))):
                try:
                    getattr(module, name)
                except AttributeError as e:
                    if not isinstance(e.__cause__, ImportError):
                        raise
        except BaseException as e:
            errors.append([m, chain_of(e)])

threads = [threading.Thread(target=go, args=(s,)) for s in sets]
[t.start() for t in threads]
[t.join() for t in threads]
partial = sorted(m for m, module in list(sys.modules.items()) if m.startswith("zentra_ts_libs")
                 and getattr(getattr(module, "__spec__", None), "_initializing", False))
print(json.dumps([errors, partial]))
"""


def random_sets(seed, threads):
    from program_modules import RUN_ON_IMPORT
    done = subprocess.run([sys.executable, "-c", RANDOM_SETS, str(seed), str(threads), json.dumps(sorted(RUN_ON_IMPORT))],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


def test_four_threads_over_random_sets_of_every_module_give_whole_modules():
    # the sets of seed 17 put a module of the pipeline package in one thread while another makes
    # the package for a module of its own
    for _ in range(10):
        assert random_sets(17, 4) == [[], []]


@pytest.mark.parametrize("seed", [3, 17, 23, 29, 41, 58, 64, 77, 90])
def test_eight_threads_over_random_sets_of_every_module_give_whole_modules(seed):
    for _ in range(2):
        assert random_sets(seed, 8) == [[], []]
