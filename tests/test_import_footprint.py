"""Importing a module loads no heavy library it only needs on first use.

Each module below makes its library classes, the classes derived from them and its tables on
their first read.  In a fresh interpreter (numpy and sklearn.base already imported, as a user's
program would have them), importing the module must not bring in the libraries listed, and
reading the name made on first read must give the module's own class or table, which pickles by
reference (so stored objects load again).
"""
import os
import subprocess
import sys

import pytest

import zentra_ts_libs

PKG = "zentra_ts_libs."
ML = PKG + "deps.morva.ml.causal_modeling."
AD = PKG + "anomaly_detection.estimators.ombra_ts."

HEAVY = ("torch", "xgboost", "imblearn", "pandas", "sklearn.ensemble")

# (module, name made on first read, libraries the import must not load)
CASES = [
    (ML + "models.SruRecurrentNet", "SruRecurrentNet", HEAVY),
    (ML + "algorithms.sru", "SruRecurrentNet", HEAVY),
    (PKG + "deps.drell.utils.classifier_stage_graph", "auto_imbalanced_classifier_stage_graph", HEAVY),
    (PKG + "deps.drell.utils.classifier_preparation", "auto_classifier_stage_graph", HEAVY),
    (PKG + "deps.drell.utils.detector_stage_graph", "extended_detector_stage_graph",
     HEAVY + ("sklearn.svm", "sklearn.covariance")),
    (AD + "pred_ad._xgb_detect", "XGBAD", HEAVY + ("sklearn.multioutput",)),
    (AD + "pred_ad._random_forest_detect", "RandomForestAD", HEAVY),
    (AD + "pred_ad._bagging_detect", "BaggingAD", HEAVY),
    (AD + "window_ad._windowed_isolation_extended", "DSExtendedWindowedIsolationForest", HEAVY),
    (AD + "window_ad._extended_windowed_svm", "ExtendedWindowedOneClassSVM", HEAVY + ("sklearn.svm",)),
    (PKG + "deps.drell.imputation.model_based_imputer", "PredictiveImputer", HEAVY + ("sklearn.impute",)),
    (PKG + "deps.drell.imputation.window_flat_imputers", "FlattenKNNImputer", HEAVY + ("sklearn.impute",)),
    (PKG + "drell.imputers.window_flat_imputers", "FlattenIterativeImputer", HEAVY + ("sklearn.impute",)),
    (PKG + "deps.drell.anomaly_detection.algorithms.quic_solver", "GraphQUIC", HEAVY),
    # the job driver, whose command line's --help reads the options' enumerations only
    (PKG + "deps.drell.time_series.anomaly_run_driver", "DeepAD",
     HEAVY + ("statsmodels", "scipy.signal", "sklearn.model_selection")),
]

PROBE = r"""
import importlib, pickle, sys
import numpy, sklearn.base
name, attr, heavy = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
module = importlib.import_module(name)
loaded = [lib for lib in heavy if lib in sys.modules]
assert not loaded, f"importing {name} loaded {loaded}"
assert attr in dir(module) and attr not in vars(module)
value = getattr(module, attr)
assert vars(module)[attr] is value and getattr(module, attr) is value
if isinstance(value, type):
    assert pickle.loads(pickle.dumps(value)) is value
else:
    assert value, f"{attr} is empty"
"""


def _env():
    env = dict(os.environ)
    tree = os.path.dirname(os.path.dirname(os.path.abspath(zentra_ts_libs.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (tree, env.get("PYTHONPATH", "")) if p)
    return env


@pytest.mark.parametrize("module, attr, heavy", CASES, ids=[c[0].rsplit(".", 1)[1] for c in CASES])
def test_import_loads_no_heavy_library(module, attr, heavy):
    run = subprocess.run([sys.executable, "-c", PROBE, module, attr, ",".join(heavy)], capture_output=True,
                         text=True, env=_env())
    assert run.returncode == 0, run.stderr[-3000:]


THREADS = r"""
import importlib, sys, threading
import numpy, sklearn.base
module = importlib.import_module(sys.argv[1])
start, seen = threading.Barrier(8), []
def read():
    start.wait()
    seen.append(getattr(module, sys.argv[2]))
threads = [threading.Thread(target=read) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert len(seen) == 8 and all(v is module.__dict__[sys.argv[2]] for v in seen), set(map(id, seen))
"""


@pytest.mark.parametrize("module, attr", [(AD + "pred_ad._bagging_detect", "BaggingAD"),
                                          (PKG + "deps.drell.utils.detector_stage_graph", "detector_stage_graph")])
def test_threads_reading_a_name_first_get_one_object(module, attr):
    run = subprocess.run([sys.executable, "-c", THREADS, module, attr], capture_output=True, text=True, env=_env())
    assert run.returncode == 0, run.stderr[-3000:]
