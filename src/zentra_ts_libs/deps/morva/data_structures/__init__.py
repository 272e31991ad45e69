from zentra_ts_libs._runtime import _import_from

_import_from(__name__, ".observations.BoundTimeSeries", "BoundTimeSeries")
_import_from(__name__, ".observations.Observation", "Observation")
del _import_from
