from zentra_ts_libs._runtime import _import_from

_import_from(__name__, "._engine", "_get_context")
_import_from(__name__, ".time_series", "time_series")
_import_from(__name__, ".multi_time_series", "multi_time_series")
_import_from(__name__, "._others", "builder")
_import_from(__name__, ".", "forecasters")
del _import_from
