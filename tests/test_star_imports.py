"""What `from module import *` gives: the same names every time, whatever was read before.

A module that makes names on their first read (a module `__getattr__`) has its `__all__` fixed
once its body has run, so a star import neither grows once a job has read a name nor depends on
which names other code read.  The job driver's star import gives its stages, bound on first read,
as the very objects of the modules that define them; a stage module that is not there makes the
driver's load fail, and a name whose module cannot be imported answers hasattr with False.
"""
import json
import subprocess
import sys
import textwrap

import pytest
from star_import_names import STAR_IMPORT_NAMES

DRIVER = "zentra_ts_libs.deps.drell.time_series.anomaly_run_driver"

# The names the driver's star import gives, and where each of its stages comes from.
STAGES = {
    "intelligent_lookback_window": "zentra_ts_libs.deps.drell.time_series.utils.lookback",
    "get_windowad_anomaly_estimator": "zentra_ts_libs.deps.drell.time_series.utils.window_detector_catalog",
    "generate_tsp_models": "zentra_ts_libs.deps.drell.time_series.utils.prediction_detector_catalog",
    "get_reconstructad_anomaly_estimator": "zentra_ts_libs.deps.drell.time_series.utils.reconstruction_detector_catalog",
    "get_relationshipad_anomaly_estimator": "zentra_ts_libs.deps.drell.time_series.utils.relationship_detector_catalog",
    "is_present": "zentra_ts_libs.deps.drell.utils.data_split_tools",
    "Translation_residual_detector":
        "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.translation_residual_detector",
    "PredAD": "zentra_ts_libs.deps.drell.time_series.pipeline",
    "DeepAD": "zentra_ts_libs.deps.drell.time_series.pipeline",
    "DataStationarizer": "zentra_ts_libs.deps.drell.preprocessing.transformer",
    "train_test_split": "sklearn.model_selection",
}
DRIVER_NAMES = sorted(set(STAGES) | {
    "AnomalyAlgoAction", "AnomalyAlgorithmType", "AnomalyEstimatorAction", "AnomalyExecutionModeAction",
    "AnomalyExecutionModeType", "AnomalyScoringAlgoAction", "AnomalyScoringAlgorithmType",
    "AnomalyScoringPredictionType", "Counter", "DEFAULT_TIME_FORMAT", "DagAction", "MAX_COLUMN_SIZE",
    "MAX_DATA_SIZE", "MAX_MISSING_VALUES_RATIO", "MIN_DATA_SIZE", "OBSERVATION_WINDOW_SIZE", "PredTypeAction",
    "ReconstructADAlgorithmType", "RelationshipADAlgorithmType", "TSPDAGType", "UNIFORM_SAMPLING_THRESHOLD",
    "WindowADAlgorithmType", "anomaly_run_driver", "anomaly_run_driver_wrapper", "get_sklearn_str_repr",
    "lookback_win_type", "main", "run_timeseries_deepad", "run_timeseries_reconstructAD",
    "run_timeseries_relationshipAD", "run_timeseries_windowad"})

# A finder in front of the import system's own that refuses one module, as if it were not installed.
HIDE = """
import sys
class Hide:
    def __init__(self, name):
        self.name = name
    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
        return None
"""


def python(code):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


# Every module of the package that loads (an optional library's module that cannot is reported by the
# protocol test), but the modules whose body is a program; run in the test's fresh interpreter.
WALK = """
import importlib, pkgutil
def loaded_modules():
    import zentra_ts_libs
    from program_modules import RUN_ON_IMPORT
    for info in pkgutil.walk_packages(zentra_ts_libs.__path__, "zentra_ts_libs."):
        if info.name in RUN_ON_IMPORT:
            continue
        try:
            yield info, importlib.import_module(info.name)
        except ImportError:
            continue
"""


def test_every_module_gives_the_same_star_import_before_and_after_its_names_are_read():
    # a fresh interpreter: nothing read yet
    changed = python(WALK + textwrap.dedent("""
        import importlib, json, pkgutil, sys, warnings
        sys.path.insert(0, %r)
        import zentra_ts_libs
        from module_members import members
        from program_modules import RUN_ON_IMPORT
        warnings.simplefilter("ignore")
        def star(module):
            ns = {}
            exec(f"from {module.__name__} import *", ns)
            return sorted(n for n in ns if n != "__builtins__")
        changed = {}
        for info, module in loaded_modules():
            before = star(module)
            members(module)  # every name made on first read is made now
            after = star(module)
            if before != after:
                changed[info.name] = sorted(set(before) ^ set(after))
        print(json.dumps(changed))
    """ % str(__import__("pathlib").Path(__file__).parent / "support")))
    assert changed == {}


def test_every_module_with_lazy_names_gives_its_listed_names_on_a_fresh_star_import():
    # each module in an interpreter of its own, nothing of the package imported before; the table is
    # the names each gave before its __all__ was fixed (its body's names and imports, and what its
    # package's reads bind), the job driver's stages included
    found = python(WALK + textwrap.dedent("""
        import concurrent.futures, importlib, json, pkgutil, subprocess, sys, warnings
        warnings.simplefilter("ignore")
        import zentra_ts_libs
        sys.path.insert(0, %r)
        from program_modules import RUN_ON_IMPORT
        STAR = ("import json, sys, warnings; warnings.simplefilter('ignore'); ns = {}; "
                "exec(f'from {sys.argv[1]} import *', ns); "
                "print(json.dumps(sorted(n for n in ns if n != '__builtins__')))")
        lazy = []
        for info, module in loaded_modules():
            hook = vars(module).get("__getattr__")
            if hook is not None and "first read" in (hook.__doc__ or ""):
                lazy.append(info.name)
        def star(name):
            done = subprocess.run([sys.executable, "-c", STAR, name], capture_output=True, text=True)
            return name, json.loads(done.stdout.splitlines()[-1]) if done.returncode == 0 else done.stderr[-2000:]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            print(json.dumps(dict(pool.map(star, lazy))))
    """ % str(__import__("pathlib").Path(__file__).parent / "support")))
    assert sorted(found) == sorted(STAR_IMPORT_NAMES), "the modules with lazy names are not those of the table"
    wrong = {name: names for name, names in found.items() if names != STAR_IMPORT_NAMES[name]}
    assert wrong == {}


def test_the_job_drivers_star_import_gives_its_stages_themselves_every_time():
    found = python(f"""
        import importlib, json
        STAGES = {STAGES!r}
        def star():
            ns = {{}}
            exec("from {DRIVER} import *", ns)
            ns.pop("__builtins__")
            return ns
        first = star()
        import {DRIVER} as driver
        driver.run_timeseries_windowad  # a job's own reads change nothing
        again = star()
        same = all(first[name] is importlib.import_module(module).__dict__[name] for name, module in STAGES.items())
        print(json.dumps([sorted(first), sorted(again), same, sorted(driver.__all__) == sorted(first)]))
    """)
    assert found == [DRIVER_NAMES, DRIVER_NAMES, True, True]


@pytest.mark.parametrize("missing", [STAGES["PredAD"], STAGES["intelligent_lookback_window"], "sklearn.model_selection",
                                     "pandas.api.types"])
def test_a_stage_module_that_is_not_there_makes_the_drivers_load_fail(missing):
    found = python(HIDE + f"""
import json
sys.meta_path.insert(0, Hide({missing!r}))
try:
    import {DRIVER}
except ImportError as e:
    chain, cause = [], e
    while cause is not None:
        chain.append(str(cause))
        cause = cause.__cause__ or cause.__context__
    print(json.dumps(chain))
else:
    print(json.dumps(None))
""")
    assert found is not None, "the driver loaded"
    assert any(repr(missing) in text for text in found), found


def test_a_stage_name_whose_module_cannot_be_imported_is_an_attribute_error_naming_it():
    missing = STAGES["get_windowad_anomaly_estimator"]
    found = python(HIDE + f"""
import json
import {DRIVER} as driver
sys.meta_path.insert(0, Hide({missing!r}))
answer = hasattr(driver, "get_windowad_anomaly_estimator")
try:
    driver.get_windowad_anomaly_estimator
except AttributeError as e:
    print(json.dumps([answer, str(e), type(e.__cause__).__name__]))
""")
    assert found[0] is False
    assert repr(missing) in found[1] and "get_windowad_anomaly_estimator" in found[1]
    assert found[2] == "ModuleNotFoundError"
