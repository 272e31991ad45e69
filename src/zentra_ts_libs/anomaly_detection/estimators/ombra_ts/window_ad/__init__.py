from zentra_ts_libs._runtime import _import_from

_import_from(__name__, "._windowed_detectors", "WindowedIsolationForest", "WindowedNN")
del _import_from
