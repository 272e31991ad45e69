from zentra_ts_libs._runtime import _import_from

_import_from(__name__, ".graphical_model_detector", "GaussianGraphicalModel")
del _import_from
