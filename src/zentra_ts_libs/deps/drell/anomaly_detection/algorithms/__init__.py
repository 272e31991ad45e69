from zentra_ts_libs._runtime import _import_from

_import_from(__name__, ".pgscps_solver", "GraphPgscps")
del _import_from
