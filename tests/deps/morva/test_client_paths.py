"""Every client path of the analytics types imports in a fresh interpreter, with the
names the callers take from it."""
import subprocess
import sys

PATHS = {
    "zentra_ts_libs.deps.morva": ["_get_context", "time_series", "multi_time_series", "builder", "forecasters"],
    "zentra_ts_libs.deps.morva._others": ["builder"],
    "zentra_ts_libs.deps.morva.dtypes": [],
    "zentra_ts_libs.deps.morva.exceptions": ["TSError", "TSErrorWithMessage"],
    "zentra_ts_libs.deps.morva.time_series": ["time_series"],
    "zentra_ts_libs.deps.morva.multi_time_series": ["multi_time_series"],
    "zentra_ts_libs.deps.morva.functions.interpolators": ["linear", "nearest", "cubic", "prev", "next", "fill"],
    "zentra_ts_libs.deps.morva.functions.transformers": ["awgn", "mwgn", "difference", "z_score"],
    "zentra_ts_libs.deps.morva.functions.reducers": ["average", "standard_deviation"],
    "zentra_ts_libs.deps.morva.functions.expressions": ["id"],
    "zentra_ts_libs.deps.morva.data_structures": ["BoundTimeSeries", "Observation"],
    "zentra_ts_libs.deps.morva.data_structures.context": ["get_or_create"],
    "zentra_ts_libs.deps.morva.data_structures.time_series.TimeSeries": ["TimeSeries"],
    "zentra_ts_libs.deps.morva.data_structures.observations.ObservationCollection": ["ObservationCollection"],
    "zentra_ts_libs.deps.morva.data_structures.observations.BoundTimeSeries": ["BoundTimeSeries"],
    "zentra_ts_libs.deps.morva.data_structures.observations.Observation": ["Observation"],
    "zentra_ts_libs.deps.morva.data_structures.cross_language.PythonObservationCollection":
        ["PythonObservationCollection"],
    "zentra_ts_libs.deps.morva.data_structures.ml.data_preparation": ["FeatureVectors"],
    "zentra_ts_libs.deps.morva.ml.feature_vectors": ["prepare_predictions"],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.util": ["numpy_to_dataframe", "timeseries_to_numpy"],
}


def test_every_path_imports_fresh_with_its_names():
    lines = ["import importlib"]
    for path, names in PATHS.items():
        lines.append(f"m = importlib.import_module({path!r})")
        lines += [f"getattr(m, {n!r})" for n in names]
    lines += [
        "from zentra_ts_libs.deps.morva.time_series import time_series",
        "from zentra_ts_libs.deps.morva.ml import feature_vectors",
        "import zentra_ts_libs.deps.morva as morva",
        "from zentra_ts_libs.deps.morva.data_structures.observations.BoundTimeSeries import BoundTimeSeries",
        "from zentra_ts_libs.deps.morva.data_structures.observations.ObservationCollection import ObservationCollection",
        "assert morva.data_structures.time_series.TimeSeries.TimeSeries.__name__ == 'TimeSeries'",
        "assert morva.time_series is time_series and callable(morva.multi_time_series)",
        "assert morva.data_structures.BoundTimeSeries is BoundTimeSeries",
        "assert issubclass(BoundTimeSeries, ObservationCollection)",
        "ctx = morva._get_context()",
        "print(ctx.packages.time_series.core.timeseries.BoundTimeSeries.__name__)",
    ]
    done = subprocess.run([sys.executable, "-c", "\n".join(lines)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["EngineBoundTimeSeries"]
