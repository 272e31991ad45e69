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

SCRIPT = """
import importlib, importlib.machinery, json, sys, threading, time, warnings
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

def waits_for_an_import_lock(thread):
    frame = sys._current_frames().get(thread.ident)
    while frame is not None:
        code = frame.f_code
        if code.co_filename == "<frozen importlib._bootstrap>" and code.co_name == "acquire":
            return True
        frame = frame.f_back
    return False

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
        chain = []
        while e is not None:
            chain.append(f"{type(e).__name__}: {e}")
            e = e.__cause__ or e.__context__
        errors.append([name, chain])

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
""" % {"pipeline": PIPELINE, "lookback": LOOKBACK, "driver": DRIVER}


@pytest.mark.parametrize("forced", [True, False], ids=["forced", "as it comes"])
@pytest.mark.parametrize("form", ["imports", "driver names"])
def test_two_threads_first_imports_give_whole_modules(form, forced):
    for _ in range(3):  # each in a fresh interpreter: nothing of the package or scikit-learn loaded
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), form.split()[0], "1" if forced else "0"],
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        assert json.loads(done.stdout.splitlines()[-1]) == []


# ---- every import of the package's C++ goes through zp::import_module

SRC = __import__("pathlib").Path(__file__).resolve().parents[1] / "src"
# import calls that take a module's lock before its packages are imported
DIRECT = __import__("re").compile(r"\b(?:py|pybind11)::module_?::import\s*\(|\bPyImport_Import(?:Module)?\s*\(\s*([^)]*)\)")
ALLOWED = {
    "zentra/py/builder.cpp": "zp::import_module itself, once each package above the module is imported",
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
