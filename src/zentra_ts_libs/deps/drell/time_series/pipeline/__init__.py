from zentra_ts_libs._runtime import _import_from

_import_from(__name__, "._forecaster", "Forecaster")
_import_from(__name__, "._classifier", "Classifier")
_import_from(__name__, "._window_detect", "WindowAD")
_import_from(__name__, "._pred_detect", "PredAD")
_import_from(__name__, "._deep_detect", "DeepAD")
_import_from(__name__, "._reconstruct_detect", "ReconstructAD")
_import_from(__name__, "._relationship_detect", "RelationshipAD")
del _import_from
