"""scikit-learn's own estimator checks on input validation and on what fit may change, run on the
detectors and transformers whose fit validates its input the scikit-learn way.

Only the checks that do not assume rows are exchangeable are run: a windowed estimator reads the
rows in time order, so sample-order, subset and batch invariance do not hold for it by design.
EXCLUDED names every check of the list that one of the classes does not take, with the reason.
"""
import importlib
import warnings

import pytest
from sklearn.utils import estimator_checks as ec

P = "zentra_ts_libs."
CLASSES = {
    "HBOS": P + "deps.drell.anomaly_detection.algorithms.hbos",
    "ExtendedIsolationForest": P + "deps.drell.anomaly_detection.algorithms.extended_isolation_forest",
    "RandomPartitionForest": P + "deps.drell.anomaly_detection.algorithms.partition_forest_detector",
    "PreMLImputer": P + "drell.imputers.interpolators",
    "GMMOutlier": P + "deps.drell.anomaly_detection.algorithms.mixture_outlier",
    "Flatten": P + "deps.drell.preprocessing.window_tensor_transforms",
    "DAMP": P + "deps.drell.anomaly_detection.algorithms.damp",
}

CHECKS = [
    "check_fit2d_1sample",
    "check_fit2d_1feature",
    "check_fit1d",
    "check_estimators_empty_data_messages",
    "check_estimators_nan_inf",
    "check_complex_data",
    "check_estimators_dtypes",
    "check_dtype_object",
    "check_dont_overwrite_parameters",
    "check_estimators_overwrite_params",
    "check_dict_unchanged",
    "check_fit_check_is_fitted",
    "check_fit_score_takes_y",
    "check_fit_idempotent",
    "check_get_params_invariance",
    "check_set_params",
    "check_parameters_default_constructible",
    "check_no_attributes_set_in_init",
    "check_estimators_pickle",
]

NO_LABELS = "predict gives no labels (None): the check compares its outputs"
EXCLUDED = {
    ("DAMP", "check_estimators_nan_inf"):
        "NaN and infinite points belong to the discord search: their subsequences score infinity",
    ("DAMP", "check_dtype_object"):
        "a series shorter than 5 * lookback_win is passed over unsearched, whatever its element type",
    ("DAMP", "check_fit1d"): "it searches a one-dimensional series",
    ("DAMP", "check_fit_idempotent"): NO_LABELS,
    ("DAMP", "check_estimators_pickle"): NO_LABELS,
    ("RandomPartitionForest", "check_dont_overwrite_parameters"):
        "fit sets Trees and featureDistrib, the attribute names its scoring and its callers read",
    ("RandomPartitionForest", "check_dict_unchanged"):
        "scoring keeps its per-row matrices LD, LF and LDF and XtestSize on the instance",
    ("RandomPartitionForest", "check_fit_idempotent"):
        "no seed parameter: every fit draws new sub-samples from the process-wide generators",
    ("PreMLImputer", "check_estimators_nan_inf"): "missing cells (NaN) are what it fills",
    ("PreMLImputer", "check_fit1d"): "a one-dimensional series is taken as a one-column table",
    ("PreMLImputer", "check_no_attributes_set_in_init"):
        "the constructor sets selected_options to None, which get_best_imputer reads before any transform",
    ("PreMLImputer", "check_dont_overwrite_parameters"):
        "fit sets default_options, the candidate list its callers also set and read",
    ("PreMLImputer", "check_dict_unchanged"):
        "transform records options_score and selected_options (and the rows of a fractional random_sample_size)",
    ("PreMLImputer", "check_fit_check_is_fitted"):
        "fit only prepares the candidates; the selection, and with it the fitted state, is made by transform",
    ("GMMOutlier", "check_no_attributes_set_in_init"):
        "the constructor sets allowed_methods, the list that fit's method check and its message read",
    ("Flatten", "check_fit2d_1sample"):
        "a table shorter than one window raises the catalogue's general Exception naming the window sizes",
    ("Flatten", "check_estimators_empty_data_messages"):
        "a table without rows is shorter than one window: the catalogue's general Exception, as for any short table",
    ("Flatten", "check_dtype_object"):
        "classification-mode tables carry text id columns: cells are not converted to numbers",
    ("Flatten", "check_fit_idempotent"): "transform returns the pair (windows, targets), not one array",
    ("Flatten", "check_parameters_default_constructible"):
        "its column-list defaults are lists made afresh for every instance, which the check refuses by type",
}


def estimator(name):
    return getattr(importlib.import_module(CLASSES[name]), name)()


CASES = [(n, c) for n in CLASSES for c in CHECKS if (n, c) not in EXCLUDED]


@pytest.mark.parametrize("name, check", CASES, ids=[f"{n}-{c}" for n, c in CASES])
def test_scikit_learn_check(name, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        getattr(ec, check)(name, estimator(name))


def test_exclusions_name_listed_classes_and_checks():
    assert all(n in CLASSES and c in CHECKS and reason for (n, c), reason in EXCLUDED.items())
