"""Column positions: one rule at every entry point that takes them.

A bool is no column position, Python's (`[True]`) nor numpy's (`[np.True_]`, which numpy reads as 1
with a warning), and so a boolean mask (`np.array([True, False, True])`, whose entries are numpy
bools) names no columns either.  Every entry point reads positions through src/zentra/py/columns.*,
so numpy's bools are refused exactly where, and as, Python's are.

The entry points are found by walking the built package (as tests/support/package_fuzz.py does):
every public class or function with a parameter named feature_columns, target_columns or
lookahead_columns, so that one added later is covered as soon as it is in the package.  A class is
built from its recipe in tests/test_protocol.py (else from its defaults) with the value under test,
fitted on the recipe's table and asked for its first output; a function is called with the value
and guesses for its other required arguments.  Each value holding numpy bools must meet the same
answer as the same value written with Python's bools: the same exception type, and the same text
once the value's own text is put in place of its twin's.
"""
import importlib
import inspect
import warnings

import numpy as np
import pytest

import package_fuzz as pf

PARAMS = ("feature_columns", "target_columns", "lookahead_columns")

# (id, the value, its twin written with Python's bools)
ROWS = (
    ("np_true", lambda: [np.True_], lambda: [True]),
    ("np_false", lambda: [0, np.False_], lambda: [0, False]),
    ("mask", lambda: np.array([True, False, True]), lambda: [True, False, True]),
)


def _entries():
    names, failed = pf.module_names()
    out, seen = [], set()
    for module_name in names:
        for name, obj in pf.public_callables(importlib.import_module(module_name)):
            sig = pf._signature(obj.__init__ if isinstance(obj, type) else obj)
            for p in pf._named(sig, skip_self=isinstance(obj, type)):
                if p.name in PARAMS and p.kind != p.POSITIONAL_ONLY and (id(obj), p.name) not in seen:
                    seen.add((id(obj), p.name))
                    out.append((module_name, name, p.name))
    return out, failed


pf.load_recipes()
ENTRIES, IMPORT_FAILURES = _entries()


def _call(module_name, name, param, value):
    obj = getattr(importlib.import_module(module_name), name)
    if not isinstance(obj, type):
        args, kwargs = pf._required_others(pf._signature(obj), param)
        return obj(*args, **kwargs, **{param: value})
    params = pf._recipe(obj)["params"]()
    params[param] = value
    est = obj(**params)
    X = pf._fit(est, obj)
    for method in pf.OUTPUTS:
        if callable(getattr(est, method, None)):
            return getattr(est, method)(X)
    return None


def _outcome(entry, value):
    """"ok", or (exception type name, text with the value's own texts put as `<columns>`)."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            _call(*entry, value)
        except Exception as e:  # noqa: BLE001 - the answer is what is compared
            text = str(e)
            for shown in {repr(value), str(value)}:
                text = text.replace(shown, "<columns>")
            return type(e).__name__, text
    return "ok"


def test_entry_points_found():
    assert not IMPORT_FAILURES
    found = {(m.rsplit(".", 1)[-1], n, p) for m, n, p in ENTRIES}
    # one of each kind of reader: a window transformer, the look-back function, the exogenous
    # transformer, a flatten ensembler, a forecaster that hands the positions to numpy
    assert {("window_tensor_transforms", "Flatten", "feature_columns"),
            ("lookback", "intelligent_lookback_window", "target_columns"),
            ("compact_window_transformers", "SmallDataWindowExogenousTransformer", "lookahead_columns"),
            ("flatten_ensemble_estimators", "FlattenAutoEnsembler", "target_columns"),
            ("TrendToResidualForecaster", "TrendToResidualForecaster", "target_columns")} <= found


@pytest.mark.parametrize("entry", ENTRIES, ids=[f"{m.removeprefix('zentra_ts_libs.')}.{n}:{p}" for m, n, p in ENTRIES])
def test_numpy_bools_refused_as_python_bools(entry):
    for row, value, twin in ROWS:
        expected, got = _outcome(entry, twin()), _outcome(entry, value())
        if row == "mask" and got != expected:
            # an entry that takes no array refuses the mask as it refuses an array of positions
            assert got == _outcome(entry, np.arange(3)) != "ok", row
        else:
            assert got == expected, row


# Readers of each kind, with what a bool meets there: numpy's IndexError text where the positions
# are numpy's to read, the entry point's own refusal where it has one.
NUMPY_TEXT = ("IndexError", "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or "
              "boolean arrays are valid indices")
REFUSALS = [
    (("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten", "feature_columns"), NUMPY_TEXT),
    (("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "RandomTimeTensorTransformer",
      "target_columns"), NUMPY_TEXT),
    (("zentra_ts_libs.sklearn.compact_window_transformers", "SmallDataWindowExogenousTransformer",
      "lookahead_columns"), NUMPY_TEXT),
    (("zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators", "FlattenAutoEnsembler",
      "target_columns"), NUMPY_TEXT),
    (("zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._windowed_detectors", "WindowedIsolationForest",
      "feature_columns"), NUMPY_TEXT),
    (("zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster", "TrendToResidualForecaster",
      "target_columns"), NUMPY_TEXT),
    (("zentra_ts_libs.deps.drell.time_series.models.mean", "MeanModel", "target_columns"), NUMPY_TEXT),
    (("zentra_ts_libs.deps.drell.time_series.pipeline._forecaster", "Forecaster", "target_columns"), NUMPY_TEXT),
    (("zentra_ts_libs.deps.drell.preprocessing.column_window_transformer", "TSColumnTransformer", "feature_columns"),
     NUMPY_TEXT),
    (("zentra_ts_libs.deps.drell.time_series.utils.lookback", "intelligent_lookback_window", "feature_columns"),
     ("IndexValueError", "intelligent_lookback_window(): argument 'feature_columns' must be column positions of X "
                         "(integers), not <columns>")),
    (("zentra_ts_libs.deps.drell.preprocessing.transformer", "TSMinMaxScaler", "feature_columns"),
     ("TypeError", "feature_columns must hold column positions, got ")),
    (("zentra_ts_libs.drell.estimators.time_series.models.MultiTrendToResidualForecaster",
      "MultiTrendToResidualForecaster", "target_columns"),
     ("ValueError", "The 'target_columns' parameter of MultiTrendToResidualForecaster must be a list of int column "
                    "positions. Got <columns> instead.")),
]


@pytest.mark.parametrize("entry, refusal", REFUSALS, ids=[f"{n}:{p}" for (_, n, p), _ in REFUSALS])
def test_bools_refused(entry, refusal):
    """Where the table above would pass with no refusal at all (both rows accepted), this fails.
    The texts are compared up to their length (a refusal that shows the entry goes on with it)."""
    assert entry in ENTRIES
    assert _outcome(entry, [0]) == "ok"
    for row, value, twin in ROWS:
        for columns in (value(), twin()):
            outcome = _outcome(entry, columns)
            assert outcome != "ok" and outcome[0] == refusal[0] and outcome[1].startswith(refusal[1]), (row, outcome)
