"""Relationship anomaly presets."""
from zentra_ts_libs._runtime import _import_from

_import_from(__name__, "._univariate_graph_lasso_detect", "UnivariateGraphLassoAD")
del _import_from

__all__ = ["UnivariateGraphLassoAD"]
