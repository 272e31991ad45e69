"""Relationship anomaly presets."""
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad._univariate_graph_lasso_detect import (
    UnivariateGraphLassoAD,
)

__all__ = ["UnivariateGraphLassoAD"]
