"""What an importer is told when a library that a lazy name needs is missing or broken.

The relationship preset `UnivariateGraphLassoAD` is made on its first read, from components whose
modules load scikit-learn, numpy and scipy.  Whatever way the name is reached (an attribute read, the
package's import, `from <module> import` it, a module body that takes it), the library's own error
(its module and its words) is in the chain (`__cause__` / `__context__`) of what the importer gets,
under the texts the paths always gave.  Each case runs in a fresh interpreter whose library was made
missing or broken before any module of the package loaded.
"""
import json
import subprocess
import sys
import textwrap

import pytest

PACKAGE = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad"
MODULE = PACKAGE + "._univariate_graph_lasso_detect"
# an operator module whose body takes the preset from the package
OPERATOR = "zentra_ts_libs.fenna.graph_lasso_detector_op"
NAME = "UnivariateGraphLassoAD"

# A finder in front of the import system's own that refuses one module with the error `make` makes.
REFUSE = """
class Refuse:
    def __init__(self, name, make):
        self.name, self.make = name, make
    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise self.make()
        return None
"""

# How the child makes the library missing or broken, and the error (class, text) the library raises.
LIBRARIES = {
    "sklearn.base missing": (
        REFUSE + """sys.meta_path.insert(0, Refuse("sklearn.base", lambda: ModuleNotFoundError(
            "No module named 'sklearn.base'", name="sklearn.base")))""",
        ["ModuleNotFoundError", "No module named 'sklearn.base'"]),
    "numpy missing": (
        REFUSE + """sys.meta_path.insert(0, Refuse("numpy", lambda: ModuleNotFoundError(
            "No module named 'numpy'", name="numpy")))""",
        ["ModuleNotFoundError", "No module named 'numpy'"]),
    "scipy.stats broken": (
        REFUSE + """sys.meta_path.insert(0, Refuse("scipy.stats", lambda: RuntimeError("scipy.stats is broken here")))""",
        ["RuntimeError", "scipy.stats is broken here"]),
    "sklearn.base refused by __import__": (
        """
import builtins
_import = builtins.__import__
def refusing_import(name, *args, **kwargs):
    if name == "sklearn.base":
        raise ModuleNotFoundError("the import hook refuses 'sklearn.base'", name=name)
    return _import(name, *args, **kwargs)
builtins.__import__ = refusing_import
""",
        ["ModuleNotFoundError", "the import hook refuses 'sklearn.base'"]),
    # what an interrupted first import leaves: the module in sys.modules without its names
    "numpy half made": (
        """
import numpy
del numpy.ndarray
""",
        ["AttributeError", "module 'numpy' has no attribute 'ndarray'"]),
}

# The package's import fails where the name cannot be made; its module stays in sys.modules, as after
# any failed import of the package, and is read from there.
FIRST_IMPORT = f"""
try:
    importlib.import_module({PACKAGE!r})
except ImportError:
    pass
else:
    raise SystemExit("the package imported")
"""

# Each path to the name, and what the importer gets at the top: its class and text (None: any text).
PATHS = {
    "attribute read": (FIRST_IMPORT + f"importlib.import_module({MODULE!r}).{NAME}", "AttributeError", None),
    "package statement": (f"from {PACKAGE} import {NAME}", "ImportError",
                          f"cannot import name {NAME!r} from {MODULE!r}"),
    "module statement": (FIRST_IMPORT + f"from {MODULE} import {NAME}", "ImportError",
                         f"cannot import name {NAME!r} from {MODULE!r} ({{file}})"),
    # the operator's body takes the name as the package statement does: its error names the operator
    # and says what its body met
    "module body": (f"importlib.import_module({OPERATOR!r})", "ImportError",
                    f"cannot import {OPERATOR}: cannot import name {NAME!r} from {MODULE!r}"),
}

CHILD = """
import importlib, json, sys
{library}
try:
{path}
except BaseException as error:
    chain, seen = [], error
    while seen is not None:
        chain.append([type(seen).__name__, str(seen)])
        seen = seen.__cause__ or seen.__context__
    module = sys.modules.get({module!r})
    print(json.dumps({{"chain": chain, "name": getattr(error, "name", None), "path": getattr(error, "path", None),
                      "file": getattr(module, "__file__", None)}}))
else:
    print(json.dumps({{"result": globals().get("result")}}))
"""


def run(library, path):
    code = CHILD.format(library=textwrap.dedent(library), path=textwrap.indent(path, "    "), module=MODULE)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("library", LIBRARIES)
def test_the_library_error_is_in_the_chain_of_what_the_importer_gets(library, path):
    setup, library_error = LIBRARIES[library]
    code, top_class, top_text = PATHS[path]
    found = run(setup, code)
    assert "chain" in found, "the name was made"
    chain = found["chain"]
    assert chain[0][0] == top_class, chain
    if top_text is not None:
        assert chain[0][1] == top_text.format(file=found["file"]), chain
    assert library_error in chain, chain
    if path == "module statement":  # as the interpreter's own statement sets them
        assert (found["name"], found["path"]) == (MODULE, found["file"])
    if path == "module body":
        assert found["name"] == OPERATOR


# A module whose body fails, straight away or through the bodies of the modules it imports, with a
# library missing: the library's words in the text of what the importer gets (the error of each body
# on the way names its module and says the same), and `name` the module's.
XGBOOST_MISSING = REFUSE + """sys.meta_path.insert(0, Refuse("xgboost", lambda: ModuleNotFoundError(
    "No module named 'xgboost'", name="xgboost")))"""
BODIES = {
    "its own import": "zentra_ts_libs.deps.drell.utils.regressor_stage_graph",
    "through the bodies it imports": "zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators",
}


@pytest.mark.parametrize("body", BODIES)
def test_a_failed_module_body_names_its_module_and_what_went_wrong(body):
    module = BODIES[body]
    found = run(XGBOOST_MISSING, f"importlib.import_module({module!r})")
    chain = found["chain"]
    library = chain.index(["ModuleNotFoundError", "No module named 'xgboost'"])
    assert chain[0] == ["ImportError", f"cannot import {module}: No module named 'xgboost'"], chain
    assert found["name"] == module
    assert library >= 1 and all(kind == "ImportError" and text.startswith("cannot import zentra_ts_libs.")
                                and text.endswith(": No module named 'xgboost'") for kind, text in chain[:library]), chain


def test_a_name_whose_library_is_missing_answers_hasattr_with_false():
    setup, _ = LIBRARIES["sklearn.base missing"]
    found = run(setup, FIRST_IMPORT + f"""
module = importlib.import_module({MODULE!r})
result = [hasattr(module, {NAME!r}), getattr(module, {NAME!r}, "default")]""")
    assert found == {"result": [False, "default"]}


def test_a_name_that_a_maker_reads_is_not_taken_for_the_statements_own():
    # the module's `GraphQUIC` is the solver module's lazy `GraphQUIC`, whose class cannot be made once
    # scikit-learn's covariance module lacks its base class; the statement names the module it reads
    # from, and the failure under it is the library's, not an import of the solver module
    setup = """
import importlib, sklearn.covariance
importlib.import_module("zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver")
del sklearn.covariance.EmpiricalCovariance
"""
    found = run(setup, FIRST_IMPORT + f"from {MODULE} import GraphQUIC")
    assert found["chain"][:2] == [
        ["ImportError", f"cannot import name 'GraphQUIC' from {MODULE!r} ({found['file']})"],
        ["AttributeError", "module 'sklearn.covariance' has no attribute 'EmpiricalCovariance'"]]


@pytest.mark.parametrize("name", [NAME, "extra"])
def test_the_statement_still_takes_a_submodule_that_sys_modules_holds(name):
    # a lazy name that cannot be made, and a name the module does not list
    setup, _ = LIBRARIES["sklearn.base missing"]
    found = run(setup, FIRST_IMPORT + f"""
import types
sys.modules[{MODULE!r} + "." + {name!r}] = types.ModuleType("stand-in")
from {MODULE} import {name}
result = {name}.__name__""")
    assert found == {"result": "stand-in"}


# A module of the caller's whose attribute hook reads the package's module: its `from` statement reads
# from that module, not from the package's.
SHIM = """
import functools, sys, types
class Block:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "statsmodels":
            raise ImportError("no statsmodels")
import zentra_ts_libs.deps.drell.utils.series_analysis_tools as sat
sys.meta_path.insert(0, Block())
shim = types.ModuleType("shim")
shim.__file__ = "/x/shim.py"
shim.__getattr__ = functools.partial(getattr, sat)
sys.modules["shim"] = shim
sys.modules["shim.adfuller"] = types.ModuleType("shim.adfuller")
"""
TOOLS = "zentra_ts_libs.deps.drell.utils.series_analysis_tools"


# an import hook that hands `shim` over for its own name, which sys.modules does not hold
HANDS_SHIM_OVER = ("import builtins\nhooked = builtins.__import__\ndel sys.modules['shim']\n"
                   "builtins.__import__ = lambda name, *a, **k: shim if name == 'shim' else hooked(name, *a, **k)\n")


# reads_from: the module whose ImportError the statement gets ("cannot import name 'adfuller' from
# ...", the library's error in its chain for the package's module), None where it takes the submodule
# `shim.adfuller`
@pytest.mark.parametrize("statement, reads_from", [
    # another module's statement: the AttributeError goes back to the interpreter, which takes the
    # submodule sys.modules holds
    ("from shim import adfuller\nresult = adfuller.__name__", None),
    ("import shim.adfuller as taken\nresult = taken.__name__", None),
    # the package's module under another name in sys.modules: still its statement
    ("sys.modules['alias'] = sat\nfrom alias import adfuller", TOOLS),
    (f"from {TOOLS} import adfuller", TOOLS),
    # the module imported anew (a test's fresh import: a new module object, its namespace a copy)
    (f"del sys.modules[{TOOLS!r}]\nimportlib.import_module({TOOLS!r})\nfrom {TOOLS} import adfuller", TOOLS),
    # an import hook that hands the module over for another name
    ("import builtins\nhooked = builtins.__import__\n"
     "builtins.__import__ = lambda name, *a, **k: sat if name == 'fakemod' else hooked(name, *a, **k)\n"
     "from fakemod import adfuller", TOOLS),
    # a module of its own name that holds the module's very hook (it passes the module's lazy names
    # on): its statement takes its submodule, and without one names it, as the interpreter does
    ("shim.__getattr__ = sat.__getattr__\nfrom shim import adfuller\nresult = adfuller.__name__", None),
    ("shim.__getattr__ = sat.__getattr__\ndel sys.modules['shim.adfuller']\nfrom shim import adfuller", "shim"),
    # the module that passes its reads on, handed over by an import hook: its submodule
    (HANDS_SHIM_OVER + "from shim import adfuller\nresult = adfuller.__name__", None),
])
def test_the_statements_error_only_for_a_statement_that_reads_from_the_module(statement, reads_from):
    found = run(SHIM, statement)
    if reads_from is None:
        assert found == {"result": "shim.adfuller"}
        return
    chain = found["chain"]
    assert chain[0][0] == "ImportError" and chain[0][1].startswith(f"cannot import name 'adfuller' from {reads_from!r}"), chain
    if reads_from == TOOLS:
        assert ["ImportError", "no statsmodels"] in chain, chain


# A module list of a stage graph module, made on its first read from classes of a library that is
# missing: every way of reading it gets an error whose chain holds the library's error (a module list
# never turns it into a NameError of the class it could not make).
UTILS = "zentra_ts_libs.deps.drell.utils"
STAGE_LISTS = {
    "forecasters": ("forecaster_stage_graph", "BENCHMARK_ML_Forecaster_DAG", "sklearn.linear_model"),
    "classifiers": ("classifier_stage_graph", "auto_classifier_stage_graph", "sklearn.ensemble"),
    "detectors": ("detector_stage_graph", "detector_stage_graph", "sklearn.ensemble"),
    "regressors": ("regressor_stage_graph", "flat_reg_dag", "sklearn.ensemble"),
}
LIST_READS = {
    "attribute": "importlib.import_module({module!r}).{name}",
    "from statement": "from {module} import {name}",
    "getattr": "getattr(importlib.import_module({module!r}), {name!r})",
}


@pytest.mark.parametrize("read", LIST_READS)
@pytest.mark.parametrize("stage_list", STAGE_LISTS)
def test_a_module_list_whose_library_is_missing_keeps_the_library_error(stage_list, read):
    module, name, library = STAGE_LISTS[stage_list]
    setup = REFUSE + f"""sys.meta_path.insert(0, Refuse({library!r}, lambda: ModuleNotFoundError(
        "No module named {library!r}", name={library!r})))"""
    found = run(setup, LIST_READS[read].format(module=f"{UTILS}.{module}", name=name))
    chain = found["chain"]
    assert chain[0][0] != "NameError", chain
    assert ["ModuleNotFoundError", f"No module named {library!r}"] in chain, chain
