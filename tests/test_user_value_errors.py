"""User values of the wrong type or size: every public entry point answers with a Python error that
names the function (or class), the parameter and the value, never pybind11's generic cast error."""
import pickle
import random

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import Ridge
from sklearn.preprocessing import StandardScaler

from sklearn.exceptions import NotFittedError

from zentra_ts_libs._runtime import TypeValueError
from zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._xgb_detect import XGBAD
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.damp import DAMP
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.extended_isolation_forest import ExtendedIsolationForest
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mSSA import Mssa
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mSSA_sliding_window import MssaMw
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.sampled_svdd import SampleSVDD
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.sparse_structure_detector import SparseStructureLearning
from zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector import GaussianGraphicalModel
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mixture_outlier import GMMOutlier
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.partition_forest_detector import (
    RandomPartitionForest, getSplit, obtainFeatureWeight)
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.negative_sampling_detector import NSA
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neural_negative_sampling import NeuralNetworkNSA
from zentra_ts_libs.deps.drell.failure_prediction.preprocessing import generate_failure_targets
from zentra_ts_libs.deps.drell.feature_engineering.feature_engineering import MovingAverage
from zentra_ts_libs.deps.drell.pipeline.execution_types import (bayesian_model_selection as bayes,
                                                               drell_dummy_search as dummy,
                                                               drell_single_node_search as single,
                                                               evolutionary_model_selection as evo)
from zentra_ts_libs.deps.drell.pipeline.execution_types.exploration import drell_single_node_transform as explore
from zentra_ts_libs.deps.drell.pipeline.search_pipeline_core import DRELLPipeline
from zentra_ts_libs.deps.drell.preprocessing.robust_principal_components import RobustPCA
from zentra_ts_libs.deps.drell.preprocessing.timeseries.piecewise_aggregate_approximation import (
    PiecewiseAggregateApproximation)
from zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms import RandomTimeSeriesFeatures
from zentra_ts_libs.deps.drell.time_series.models.arima import ARIMAModel
from zentra_ts_libs.deps.drell.time_series.models.EchoStateForecaster import EchoStateForecaster
from zentra_ts_libs.deps.drell.time_series.models.MultiTrendToResidualForecaster import (
    MultiTrendToResidualForecaster as FirstTreeMultiTrendToResidual)
from zentra_ts_libs.deps.drell.time_series.models.sarima import SARIMAModel
from zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster import PolyEstimator
from zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster import (
    TrendToResidualForecaster as FirstTreeTrendToResidual)
from zentra_ts_libs.deps.drell.time_series.utils.lookback import intelligent_lookback_window
from zentra_ts_libs.deps.morva.functions import interpolators
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters import timeEquidistantToWindowed
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.mmpc_phases import mmpcBase
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.PartialCorrelationTest import PartialCorrelationTest
from zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru import SRU
from zentra_ts_libs.deps.morva.ml.dl.RecurrentSequenceEstimator import RecurrentSequenceEstimator
from zentra_ts_libs.drell.estimators.time_series.models import season_period_estimation as spe
from zentra_ts_libs.drell.estimators.time_series.models.MultiTrendToResidualForecaster import (
    MultiTrendToResidualForecaster)
from zentra_ts_libs.drell.estimators.time_series.models.TrendToResidualForecaster import TrendToResidualForecaster
from zentra_ts_libs.sklearn.row_centering_transformers import StandardRowMeanCenterMTS
from zentra_ts_libs.tarvo.engine_interpolator import TarvoInterpolator
from zentra_ts_libs.deps.drell.utils import data_split_tools as split
from zentra_ts_libs.deps.drell.utils.matrix_plotting import plot_matrix
from zentra_ts_libs.deps.drell.utils import series_analysis_tools as sat
from zentra_ts_libs.deps.drell.utils import window_metric_tools as wmt
from zentra_ts_libs.transforms import imputers as catalogue
from zentra_ts_libs.utils.dataset_preparer import DataProcessor

from isolated_calls import raised_in_child

RNG = np.random.default_rng(0)
TABLE = RNG.normal(size=(30, 3))
TARGET = TABLE @ np.array([1.0, 0.5, -0.2])
GAPPY = TABLE.copy()
GAPPY[3, 1] = np.nan
SERIES = np.sin(np.arange(300) / 5.0)
PAGES = np.column_stack([np.sin(np.arange(600) / 7.0), np.cos(np.arange(600) / 5.0)])
PATHS = [[("sc", StandardScaler()), ("ridge", Ridge())]]
BIG = 2 ** 64
NAN, INF = float("nan"), float("inf")
POINTS = pd.DataFrame({"asset_id": [1, 1], "datetime": pd.to_datetime(["2021-01-01", "2021-01-02"])})
FAILURES = pd.DataFrame({"a": [1], "ft": pd.to_datetime(["2021-01-02 03:00"]), "kind": ["F1"]})
KPSS_TEXT = "must be a series of finite values (a NaN or an infinity leaves the KPSS test no lag count), not "
KPSS_SHORT = ("must be a series of two or more finite values (one value or none leaves the KPSS test no lag count), "
              "not ")
XGB_COLUMNS = "must be a list naming at least one column, or None (column 0). Got "
LABELS = [0, 1, 0, 1]


class Queue:
    def __init__(self):
        self.items = []

    def put(self, item):
        self.items.append(item)


def search_call(module, name, **kwargs):
    return lambda: getattr(module, name)(TABLE, TARGET, paths=PATHS, cv=2, **kwargs)


CASES = [
    ("RobustPCA max_iter array", lambda: RobustPCA(max_iter=np.arange(3)).transform(TABLE), TypeError,
     "The 'max_iter' parameter of RobustPCA must be int. Got array([0, 1, 2]) instead."),
    ("RobustPCA max_iter beyond 64 bits", lambda: RobustPCA(max_iter=BIG).transform(TABLE), OverflowError,
     f"The 'max_iter' parameter of RobustPCA must be an int that fits in 64 bits. Got {BIG} instead."),
    ("RobustPCA tolerance text", lambda: RobustPCA(tolerance="small").transform(TABLE), TypeError,
     "The 'tolerance' parameter of RobustPCA must be float. Got 'small' instead."),
    ("NSA sample_ratio NaN", lambda: NSA(sample_ratio=float("nan")).fit(TABLE), ValueError,
     "The 'sample_ratio' parameter of NSA must be a finite float. Got nan instead."),
    ("NSA sample_ratio too large", lambda: NSA(sample_ratio=1e30).fit(TABLE), ValueError,
     "The 'sample_ratio' parameter of NSA must be a ratio giving fewer than 2**63 synthetic rows for 30 rows. "
     "Got 1e+30 instead."),
    ("NSA sample_ratio text", lambda: NSA(sample_ratio="half").fit(TABLE), TypeError,
     "The 'sample_ratio' parameter of NSA must be float. Got 'half' instead."),
    ("NSA sample_delta array", lambda: NSA(sample_delta=np.ones(2)).fit(TABLE), TypeError,
     "The 'sample_delta' parameter of NSA must be float. Got array([1., 1.]) instead."),
    ("TarvoInterpolator ts_icol_loc text", lambda: TarvoInterpolator(ts_icol_loc="str").transform(GAPPY), TypeError,
     "The 'ts_icol_loc' parameter of TarvoInterpolator must be -1 or a list holding one int position. "
     "Got 'str' instead."),
    ("TarvoInterpolator ts_icol_loc entry", lambda: TarvoInterpolator(ts_icol_loc=["a"]).transform(GAPPY), TypeError,
     "The 'ts_icol_loc[0]' parameter of TarvoInterpolator must be int. Got 'a' instead."),
    ("fill ts_ocol_loc text", lambda: catalogue.fill(ts_ocol_loc="str").transform(GAPPY), TypeError,
     "The 'ts_ocol_loc' parameter of fill must be -1 or a list holding one int position. Got 'str' instead."),
    ("DAMP lookback_win beyond 64 bits", lambda: DAMP(lookback_win=2 ** 63).fit(SERIES), OverflowError,
     f"The 'lookback_win' parameter of DAMP must be an int that fits in 64 bits. Got {2 ** 63} instead."),
    ("DAMP lookback_win text", lambda: DAMP(lookback_win="long").fit(SERIES), TypeError,
     "The 'lookback_win' parameter of DAMP must be int. Got 'long' instead."),
    ("fit_median_trend period 2**62", lambda: spe.fit_median_trend(SERIES, 2 ** 62), OverflowError,
     f"fit_median_trend(): argument 'period' must be a number of magnitude below 2**62, not {2 ** 62}"),
    ("median_outlier_filter window beyond 64 bits", lambda: spe.median_outlier_filter(SERIES, BIG), OverflowError,
     f"median_outlier_filter(): argument 'window' must be an int that fits in 64 bits, not {BIG}"),
    ("pipeline_graph_result_analysis array", lambda: DRELLPipeline().pipeline_graph_result_analysis(np.arange(2)),
     TypeError, "DRELLPipeline.pipeline_graph_result_analysis(): argument 'top_k' must be int, not ndarray"),
    ("single node n_jobs array", search_call(single, "drell_single_node_search", n_jobs=np.arange(2)), TypeError,
     "drell_single_node_search(): argument 'n_jobs' must be int or None, not ndarray"),
    ("single node budget text", search_call(single, "drell_single_node_search", total_execution_time="soon"),
     TypeError, "drell_single_node_search(): argument 'total_execution_time' must be float or None, not str"),
    ("single node budget NaN", search_call(single, "drell_single_node_search", total_execution_time=float("nan")),
     ValueError, "drell_single_node_search(): argument 'total_execution_time' must be a number of minutes, not nan"),
    ("dummy budget list", search_call(dummy, "drell_dummy_search", total_execution_time=[1]), TypeError,
     "drell_dummy_search(): argument 'total_execution_time' must be float or None, not list"),
    ("dummy async budget text", search_call(dummy, "drell_dummy_search_async", total_execution_time="1"), TypeError,
     "drell_dummy_search_async(): argument 'total_execution_time' must be float or None, not str"),
    ("bayesian n_jobs text", search_call(bayes, "bayesian_search", n_jobs="4"), TypeError,
     "bayesian_search(): argument 'n_jobs' must be int or None, not str"),
    ("bayesian eval budget array", search_call(bayes, "bayesian_search", max_eval_time_minute=np.ones(2)), TypeError,
     "bayesian_search(): argument 'max_eval_time_minute' must be float or None, not ndarray"),
    ("evolutionary n_jobs array", search_call(evo, "evolutionary_search", n_jobs=np.arange(2)), TypeError,
     "evolutionary_search(): argument 'n_jobs' must be int or None, not ndarray"),
    ("evolutionary async n_jobs text", search_call(evo, "evolutionary_search_async", n_jobs="2"), TypeError,
     "evolutionary_search_async(): argument 'n_jobs' must be int or None, not str"),
    ("transform budget text", lambda: explore.drell_single_node_transform(TABLE, PATHS, total_execution_time="1"),
     TypeError, "drell_single_node_transform(): argument 'total_execution_time' must be float or None, not str"),
    ("ExtendedIsolationForest trees beyond memory", lambda: ExtendedIsolationForest(n_estimators=10 ** 11).fit(TABLE),
     ValueError, "The 'n_estimators' parameter of ExtendedIsolationForest must be a number of trees whose forest fits "
     "in memory. Got 100000000000 instead."),
    ("PAA segments beyond memory",
     lambda: PiecewiseAggregateApproximation(n_segments=10 ** 15).fit(TABLE).transform(TABLE), ValueError,
     "The 'n_segments' parameter of PiecewiseAggregateApproximation must be a number of segments whose reduced "
     "table fits in memory. Got 1000000000000000 instead."),
    ("DAMP lookahead_factor NaN", lambda: DAMP(lookahead_factor=float("nan")).fit(SERIES), ValueError,
     "The 'lookahead_factor' parameter of DAMP must be a number whose product with lookback_win is positive and "
     "finite. Got nan instead."),
    ("DAMP lookaback_factor negative", lambda: DAMP(lookaback_factor=-1).fit(SERIES), ValueError,
     "The 'lookaback_factor' parameter of DAMP must be a number whose product with lookback_win is positive and "
     "finite. Got -1 instead."),
    ("train_test_split test_rows NaN", lambda: split.train_test_split(TABLE, test_rows=float("nan")), ValueError,
     "train_test_split(): argument 'test_rows' must be a number giving a finite row count, not nan"),
    ("Mssa window_size NaN", lambda: Mssa(window_size=float("nan")).fit(PAGES).predict(), ValueError,
     "The 'window_size' parameter of Mssa must be a finite number of samples below 2**62. Got nan instead."),
    ("Mssa training_ratio NaN", lambda: Mssa(training_ratio=float("nan")).fit(PAGES).predict(), ValueError,
     "The 'training_ratio' parameter of Mssa must be a finite float. Got nan instead."),
    ("lookback_feature_importance lookback beyond 64 bits",
     lambda: sat.lookback_feature_importance(SERIES, lookback=BIG), OverflowError,
     f"lookback_feature_importance(): argument 'lookback' must be an int that fits in 64 bits, not {BIG}"),
    ("GaussianGraphicalModel window beyond the table",
     lambda: GaussianGraphicalModel(sliding_window_size=float("inf")).fit(TABLE).predict(TABLE), Exception,
     "Sliding Window should be less than the number of samples"),
    ("SparseStructureLearning scored unfitted", lambda: SparseStructureLearning().anomaly_score(TABLE),
     NotFittedError, "This SparseStructureLearning instance is not fitted yet. Call 'fit' with appropriate arguments "
     "before using this estimator."),
    ("GaussianGraphicalModel scored unfitted", lambda: GaussianGraphicalModel().anomaly_score(TABLE), NotFittedError,
     "This GaussianGraphicalModel instance is not fitted yet"),
    ("PAA inverse unfitted", lambda: PiecewiseAggregateApproximation().inverse_transform(TABLE), NotFittedError,
     "This PiecewiseAggregateApproximation instance is not fitted yet. Call 'fit' with appropriate arguments before "
     "using this estimator."),
    ("transform async budget array",
     lambda: explore.drell_single_node_transform_async(TABLE, PATHS, total_execution_time=np.ones(2)), TypeError,
     "drell_single_node_transform_async(): argument 'total_execution_time' must be float or None, not ndarray"),
    ("obtainFeatureWeight bins beyond memory", lambda: obtainFeatureWeight(TABLE, 2 ** 62), ValueError,
     "obtainFeatureWeight(): argument 'nbins' must be a number of bins whose histogram fits in memory, not "
     f"{2 ** 62}"),
    ("RandomPartitionForest trees beyond memory", lambda: RandomPartitionForest(n_estimators=2 ** 62).fit(TABLE),
     ValueError, "The 'n_estimators' parameter of RandomPartitionForest must be a number of trees whose forest "
     f"fits in memory. Got {2 ** 62} instead."),
    ("RandomPartitionForest trees beyond 64 bits", lambda: RandomPartitionForest(n_estimators=BIG).fit(TABLE),
     ValueError, "The 'n_estimators' parameter of RandomPartitionForest must be a number of trees whose forest "
     f"fits in memory. Got {BIG} instead."),
    ("RandomPartitionForest trees NaN", lambda: RandomPartitionForest(n_estimators=float("nan")).fit(TABLE),
     ValueError, "The 'n_estimators' parameter of RandomPartitionForest must be a number of trees whose forest "
     "fits in memory. Got nan instead."),
    ("RandomPartitionForest scored with a negative tree count",
     lambda: RandomPartitionForest(n_estimators=-5).fit(TABLE).anomaly_score(TABLE), ValueError,
     "The 'n_estimators' parameter of RandomPartitionForest must be a number of trees of at least 0. Got -5 "
     "instead."),
    ("RandomPartitionForest negative max_samples", lambda: RandomPartitionForest(max_samples=-2 ** 62).fit(TABLE),
     ValueError, "The 'max_samples' parameter of RandomPartitionForest must be \"auto\", a count of rows of at "
     f"least 0 or a fraction in (0, 1]. Got {-2 ** 62} instead."),
    ("intelligent_lookback_window target_columns NaN",
     lambda: intelligent_lookback_window(TABLE, target_columns=[float("nan")]), ValueError,
     "intelligent_lookback_window(): argument 'target_columns' must be column positions of X (integers), not [nan]"),
    ("intelligent_lookback_window pred_win beyond 64 bits", lambda: intelligent_lookback_window(TABLE, pred_win=BIG),
     OverflowError, f"intelligent_lookback_window(): argument 'pred_win' must be an int that fits in 64 bits, not {BIG}"),
    ("GMMOutlier.sample NaN", lambda: GMMOutlier().fit(TABLE).sample(float("nan")), ValueError,
     "GMMOutlier.sample(): argument 'n_samples' must be a number of samples that fits in memory, not nan"),
    ("GMMOutlier.sample beyond memory", lambda: GMMOutlier().fit(TABLE).sample(2 ** 62), ValueError,
     f"GMMOutlier.sample(): argument 'n_samples' must be a number of samples that fits in memory, not {2 ** 62}"),
    ("TrendToResidualForecaster horizon beyond memory",
     lambda: TrendToResidualForecaster(prediction_win=2 ** 62).fit(TABLE), ValueError,
     "The 'prediction_win' parameter of TrendToResidualForecaster must be a number of steps whose forecasts fit in "
     f"memory. Got {2 ** 62} instead."),
    ("TrendToResidualForecaster sliding horizon beyond memory",
     lambda: TrendToResidualForecaster().fit(TABLE).predict_multi_step_sliding_window(TABLE[:5], 10 ** 10),
     ValueError, "TrendToResidualForecaster.predict_multi_step_sliding_window(): argument 'prediction_win' must be a "
     "number of steps whose forecasts fit in memory, not 10000000000"),
    ("first-tree TrendToResidualForecaster horizon beyond memory",
     lambda: FirstTreeTrendToResidual(pred_win=2 ** 62).fit(TABLE), ValueError,
     "The 'pred_win' parameter of TrendToResidualForecaster must be a number of steps whose forecasts fit in "
     f"memory. Got {2 ** 62} instead."),
    ("first-tree TrendToResidualForecaster predict horizon beyond 64 bits",
     lambda: FirstTreeTrendToResidual().fit(TABLE).predict(pred_win=BIG), ValueError,
     "TrendToResidualForecaster.predict(): argument 'pred_win' must be a number of steps whose forecasts fit in "
     f"memory, not {BIG}"),
    ("first-tree TrendToResidualForecaster interval horizon beyond memory",
     lambda: FirstTreeTrendToResidual().fit(TABLE).predict_interval(pred_win=2 ** 62), ValueError,
     "TrendToResidualForecaster.predict_interval(): argument 'pred_win' must be a number of steps whose forecasts "
     f"fit in memory, not {2 ** 62}"),
    ("first-tree TrendToResidualForecaster look-back beyond 64 bits",
     lambda: FirstTreeTrendToResidual(lookback_win=BIG).fit(TABLE), ValueError,
     f"lookback_win of {BIG} leaves no row to fit the residual model: it must be less than the 30 rows of X"),
    ("PolyEstimator degree NaN", lambda: PolyEstimator(degree=float("nan")).fit(TABLE[:, :1], TARGET), ValueError,
     "The 'degree' parameter of PolyEstimator must be a degree whose least-squares system fits in memory. Got nan "
     "instead."),
    ("PolyEstimator degree beyond memory", lambda: PolyEstimator(degree=2 ** 62).fit(TABLE[:, :1], TARGET),
     ValueError, "The 'degree' parameter of PolyEstimator must be a degree whose least-squares system fits in "
     f"memory. Got {2 ** 62} instead."),
    ("ARIMAModel order NaN", lambda: ARIMAModel(q=float("nan")).fit(TABLE), ValueError,
     "The 'q' parameter of ARIMAModel must be a finite order that fits in 64 bits and whose state fits in memory. "
     "Got nan instead."),
    ("ARIMAModel order beyond memory", lambda: ARIMAModel(p=2 ** 63 - 1).fit(TABLE), ValueError,
     "The 'p' parameter of ARIMAModel must be a finite order that fits in 64 bits and whose state fits in memory. "
     f"Got {2 ** 63 - 1} instead."),
    ("SARIMAModel season beyond memory", lambda: SARIMAModel(s=10 ** 10).fit(TABLE), ValueError,
     "The 's' parameter of SARIMAModel must be a finite season that fits in 64 bits and whose state fits in memory. "
     "Got 10000000000 instead."),
    ("SARIMAModel seasonal lags beyond memory", lambda: SARIMAModel(P=10 ** 5, s=4).fit(TABLE), ValueError,
     "The 'P' parameter of SARIMAModel must be a finite seasonal order that fits in 64 bits and whose state (the "
     "order times s lags) fits in memory. Got 100000 instead."),
    ("SARIMAModel seasonal order NaN", lambda: SARIMAModel(D=NAN, s=4).fit(TABLE), ValueError,
     "The 'D' parameter of SARIMAModel must be a finite seasonal order that fits in 64 bits and whose state (the "
     "order times s lags) fits in memory. Got nan instead."),
    ("timeEquidistantToWindowed step NaN", lambda: timeEquidistantToWindowed(3, step=float("nan")).fit(SERIES),
     ValueError, "The 'step' parameter of timeEquidistantToWindowed must be a finite window step of at least 1. Got "
     "nan instead."),
    ("RandomTimeSeriesFeatures n_jobs fraction", lambda: RandomTimeSeriesFeatures(n_jobs=2.5).fit(TABLE), ValueError,
     "The 'n_jobs' parameter of RandomTimeSeriesFeatures must be an int that fits in 64 bits (a count of workers, "
     "negative counting back from every processor) or None. Got 2.5 instead."),
    ("RandomTimeSeriesFeatures n_jobs empty array",
     lambda: RandomTimeSeriesFeatures(n_jobs=np.empty((0, 3))).fit(TABLE), TypeValueError,
     "The 'n_jobs' parameter of RandomTimeSeriesFeatures must be an int that fits in 64 bits (a count of workers, "
     "negative counting back from every processor) or None. Got array([], shape=(0, 3), dtype=float64) instead."),
    ("RandomTimeSeriesFeatures n_jobs array at transform",
     lambda: RandomTimeSeriesFeatures().fit(TABLE).set_params(n_jobs=np.arange(2)).transform(TABLE), TypeValueError,
     "The 'n_jobs' parameter of RandomTimeSeriesFeatures must be an int that fits in 64 bits (a count of workers, "
     "negative counting back from every processor) or None. Got array([0, 1]) instead."),
    ("RandomTimeSeriesFeatures n_jobs NaN at transform",
     lambda: RandomTimeSeriesFeatures().fit(TABLE).set_params(n_jobs=float("nan")).transform(TABLE), ValueError,
     "The 'n_jobs' parameter of RandomTimeSeriesFeatures must be an int that fits in 64 bits (a count of workers, "
     "negative counting back from every processor) or None. Got nan instead."),
    ("MultiTrendToResidualForecaster horizon beyond memory",
     lambda: MultiTrendToResidualForecaster(prediction_win=2 ** 62).fit(TABLE), ValueError,
     "The 'prediction_win' parameter of MultiTrendToResidualForecaster must be a number of steps whose forecasts fit "
     f"in memory. Got {2 ** 62} instead."),
    ("TrendToResidualForecaster horizon below 64 bits",
     lambda: TrendToResidualForecaster(prediction_win=-2 ** 70).fit(TABLE), ValueError,
     "The 'prediction_win' parameter of TrendToResidualForecaster must be a number of steps whose forecasts fit in "
     f"memory. Got {-2 ** 70} instead."),
    ("MultiTrendToResidualForecaster horizon below 64 bits",
     lambda: MultiTrendToResidualForecaster(prediction_win=-2 ** 70).fit(TABLE), ValueError,
     "The 'prediction_win' parameter of MultiTrendToResidualForecaster must be a number of steps whose forecasts fit "
     f"in memory. Got {-2 ** 70} instead."),
    ("first-tree TrendToResidualForecaster predict horizon below 64 bits",
     lambda: FirstTreeTrendToResidual().fit(TABLE).predict(pred_win=-BIG), ValueError,
     "TrendToResidualForecaster.predict(): argument 'pred_win' must be a number of steps whose forecasts fit in "
     f"memory, not {-BIG}"),
    ("MultiTrendToResidualForecaster target column beyond 64 bits",
     lambda: MultiTrendToResidualForecaster(target_columns=[BIG]).fit(TABLE), ValueError,
     "The 'target_columns' parameter of MultiTrendToResidualForecaster must be a list of int column positions that "
     f"fit in 64 bits. Got [{BIG}] instead."),
    ("MultiTrendToResidualForecaster target column below 64 bits",
     lambda: MultiTrendToResidualForecaster(target_columns=[0, -BIG]).fit(TABLE), ValueError,
     "The 'target_columns' parameter of MultiTrendToResidualForecaster must be a list of int column positions that "
     f"fit in 64 bits. Got [0, {-BIG}] instead."),
    ("MultiTrendToResidualForecaster feature column beyond 64 bits",
     lambda: MultiTrendToResidualForecaster(feature_columns=[0, BIG]).fit(TABLE), ValueError,
     "The 'feature_columns' parameter of MultiTrendToResidualForecaster must be a list of int column positions that "
     f"fit in 64 bits. Got [0, {BIG}] instead."),
    ("NeuralNetworkNSA sample_ratio too large", lambda: NeuralNetworkNSA(True, 1e30, 0.05).fit(TABLE), ValueError,
     "The 'sample_ratio' parameter of NeuralNetworkNSA must be a ratio giving fewer than 2**63 synthetic rows for 30 "
     "rows. Got 1e+30 instead."),
    ("MultiTrendToResidualForecaster float target columns",
     lambda: MultiTrendToResidualForecaster(target_columns=np.array([0.0, 1.0]), n_jobs=2).fit(TABLE), ValueError,
     "The 'target_columns' parameter of MultiTrendToResidualForecaster must be a list of int column positions. Got "
     "array([0., 1.]) instead."),
    ("first-tree MultiTrendToResidualForecaster horizon beyond memory",
     lambda: FirstTreeMultiTrendToResidual(pred_win=2 ** 62).fit(TABLE), ValueError,
     "The 'pred_win' parameter of MultiTrendToResidualForecaster must be a number of steps whose forecasts fit in "
     f"memory. Got {2 ** 62} instead."),
    ("first-tree TrendToResidualForecaster sliding horizon beyond memory",
     lambda: FirstTreeTrendToResidual().fit(TABLE).update_multiple_observations(TABLE[:5], 2 ** 62), ValueError,
     "TrendToResidualForecaster.update_multiple_observations(): argument 'pred_horizon' must be a number of steps "
     f"whose forecasts fit in memory, not {2 ** 62}"),
    # a NaN that int() would have met raw
    ("NeuralNetworkNSA sample_ratio NaN", lambda: NeuralNetworkNSA(True, NAN, 0.05).fit(TABLE), ValueError,
     "The 'sample_ratio' parameter of NeuralNetworkNSA must be a finite float. Got nan instead."),
    ("generate_failure_targets window NaN",
     lambda: generate_failure_targets(FAILURES, POINTS, NAN, "a", "ft", "kind"), ValueError,
     "generate_failure_targets(): argument 'failure_detection_window' must be a time span such as \"4D\", not nan"),
    ("MovingAverage min_periods NaN", lambda: MovingAverage(3, NAN).transform(TABLE), ValueError,
     "The 'min_periods' parameter of MovingAverage must be a finite count of present values that fits in 64 bits, "
     "or None. Got nan instead."),
    ("EchoStateForecaster connectivity NaN", lambda: EchoStateForecaster(connectivity=NAN).fit(TABLE), ValueError,
     "The 'connectivity' parameter of EchoStateForecaster must be a fraction in [0, 1] of nonzero reservoir "
     "entries. Got nan instead."),
    ("random_train_test_split test_size NaN", lambda: split.random_train_test_split(TABLE, test_size=NAN),
     ValueError, "random_train_test_split(): argument 'test_size' must be a fraction of the rows in [0, 1], not nan"),
    ("plot_matrix num_plots_row NaN", lambda: plot_matrix(TABLE.T, NAN), ValueError,
     "plot_matrix(): argument 'num_plots_row' must be a finite number of plots per grid row (an integer from 1 to "
     "7), not nan"),
    ("kpss_stationarity_test series with a NaN", lambda: sat.kpss_stationarity_test([0.5, NAN, 1.5, 0.2], 0.05),
     ValueError, "kpss_stationarity_test(): argument 'series' " + KPSS_TEXT + "[0.5, nan, 1.5, 0.2]"),
    ("stationarity_test series with an infinity", lambda: sat.stationarity_test([0.5, INF, 1.5, 0.2], 0.05),
     ValueError, "stationarity_test(): argument 'series' " + KPSS_TEXT + "[0.5, inf, 1.5, 0.2]"),
    # one value or none: the KPSS test's lag count is NaN
    ("kpss_stationarity_test of a number", lambda: sat.kpss_stationarity_test(-5, 0.05), ValueError,
     "kpss_stationarity_test(): argument 'series' " + KPSS_SHORT + "-5"),
    ("kpss_stationarity_test of an empty frame", lambda: sat.kpss_stationarity_test(pd.DataFrame(), 0.05),
     ValueError, "kpss_stationarity_test(): argument 'series' " + KPSS_SHORT + repr(pd.DataFrame())),
    ("kpss_stationarity_test of one value", lambda: sat.kpss_stationarity_test([1.5], 0.05), ValueError,
     "kpss_stationarity_test(): argument 'series' " + KPSS_SHORT + "[1.5]"),
    ("stationarity_test of a number", lambda: sat.stationarity_test(-5, 0.05), ValueError,
     "stationarity_test(): argument 'series' " + KPSS_SHORT + "-5"),
    ("recommend_ndiffs series with a NaN", lambda: sat.recommend_ndiffs([0.5, 2.0, NAN, 0.2]), ValueError,
     "recommend_ndiffs(): argument 'x' " + KPSS_TEXT + "[0.5, 2.0, nan, 0.2]"),
    ("mmpcBase subsample NaN", lambda: mmpcBase(np.zeros((10, 2)), PartialCorrelationTest(), subsample=NAN),
     ValueError, "The 'subsample' parameter of mmpcBase must be a share of the row positions to keep (a number, "
     "not NaN). Got nan instead."),
    ("SRU batch_size NaN", lambda: SRU(2, 2, batch_size=NAN).fit(TABLE), ValueError,
     "The 'batch_size' parameter of SRU must be a finite number of time steps per batch. Got nan instead."),
    ("SRU batch_size 0", lambda: SRU(2, 2, batch_size=0).fit(TABLE), ValueError,
     "The 'batch_size' parameter of SRU must be a finite number of time steps per batch other than 0. Got 0 instead."),
    ("fit_median_trend period NaN", lambda: spe.fit_median_trend(SERIES, NAN), ValueError,
     "fit_median_trend(): argument 'period' must be a finite number of magnitude below 2**62, not nan"),
    ("periodogram max_period NaN", lambda: spe.periodogram(SERIES, max_period=NAN), ValueError,
     "periodogram(): argument 'max_period' must be a longest period (a number other than NaN and -inf) or None, "
     "not nan"),
    ("periodogram min_fft_cycles NaN", lambda: spe.periodogram(SERIES, min_fft_cycles=NAN), ValueError,
     "periodogram(): argument 'min_fft_cycles' must be a number of cycles other than NaN, not nan"),
    ("periodogram_peaks max_period NaN", lambda: spe.periodogram_peaks(SERIES, max_period=np.float32("nan")),
     ValueError, "periodogram_peaks(): argument 'max_period' must be a longest period (a number other than NaN and "
     "-inf) or None, not nan"),
    ("periodogram max_fft_period NaN", lambda: spe.periodogram(SERIES, max_fft_period=NAN), ValueError,
     "periodogram(): argument 'max_fft_period' must be a longest period of the spectrum (a number other than NaN and "
     "-inf), not nan"),
    # a window beyond 64 bits
    ("get_window_accuracy window beyond 64 bits", lambda: wmt.get_window_accuracy(LABELS, LABELS, window=BIG),
     OverflowError, f"get_window_accuracy(): argument 'window' must be an int that fits in 64 bits, not {BIG}"),
    ("get_window_precision window beyond 64 bits", lambda: wmt.get_window_precision(LABELS, LABELS, window=BIG),
     OverflowError, f"get_window_precision(): argument 'window' must be an int that fits in 64 bits, not {BIG}"),
    ("get_window_recall window below 64 bits", lambda: wmt.get_window_recall(LABELS, LABELS, window=-BIG),
     OverflowError, f"get_window_recall(): argument 'window' must be an int that fits in 64 bits, not {-BIG}"),
    ("get_window_f1_score window beyond 64 bits", lambda: wmt.get_window_f1_score(LABELS, LABELS, window=BIG),
     OverflowError, f"get_window_f1_score(): argument 'window' must be an int that fits in 64 bits, not {BIG}"),
    # the shared integer reader: an int beyond 64 bits named, as a whole float beyond them was
    ("RecurrentSequenceEstimator seq_len beyond 64 bits",
     lambda: RecurrentSequenceEstimator(2, 1, interpolators.linear(), BIG, None).fit(None), OverflowError,
     f"seq_len must be an integer that fits in 64 bits, got int {BIG}"),
    # XGBoost would be handed no column (or no look-back row) and fail in its own C++ check
    ("XGBAD feature_columns empty", lambda: XGBAD(feature_columns=[]).fit(TABLE), ValueError,
     "The 'feature_columns' parameter of XGBAD " + XGB_COLUMNS + "[] instead."),
    ("XGBAD feature_columns empty text", lambda: XGBAD(feature_columns="").fit(TABLE), ValueError,
     "The 'feature_columns' parameter of XGBAD " + XGB_COLUMNS + "'' instead."),
    ("XGBAD target_columns empty text", lambda: XGBAD(target_columns="").fit(TABLE), ValueError,
     "The 'target_columns' parameter of XGBAD " + XGB_COLUMNS + "'' instead."),
    ("XGBAD lookback_win empty", lambda: XGBAD(lookback_win=[]).fit(TABLE), ValueError,
     "The 'lookback_win' parameter of XGBAD must be a number of rows or a list of look-backs that is not empty. "
     "Got [] instead."),
    # values numpy cannot convert to numbers, named as the caller gave them
    ("MssaMw scored on texts and None", lambda: MssaMw().anomaly_score([1, "a", None]), ValueError,
     "MssaMw.anomaly_score(): argument 'X' must be a series or a table of numbers, not [1, 'a', None]"),
    # fit stores any series; what no scan can read is refused where it is scanned, a TypeError that is also a
    # ValueError (the class of the scan's refusal of a value that is no table)
    ("Mssa scored on a dict", lambda: Mssa().anomaly_score([[{}, 1.0]]), TypeValueError,
     "Mssa.anomaly_score(): argument 'X' must be a series or a table of numbers, not [[{}, 1.0]]"),
    ("MssaMw fit_predict on texts", lambda: MssaMw().fit_predict(pd.DataFrame({"a": ["x", "y"]})), ValueError,
     "MssaMw.fit_predict(): argument 'signal' must be a series or a table of numbers, not    a\n0  x\n1  y"),
]


@pytest.mark.parametrize("call, error, text", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_wrong_values_raise_errors_naming_the_parameter(call, error, text):
    with pytest.raises(error) as got:
        call()
    assert type(got.value) is error and str(got.value) == text
    assert "Unable to cast" not in str(got.value)


# Values that would divide by zero or overflow: a ValueError naming the argument and the value, which
# is also the error the arithmetic would have raised.
ARITHMETIC_CASES = [
    ("PAA inverse of no rows", lambda: PiecewiseAggregateApproximation().fit(TABLE).inverse_transform(np.empty((0, 3))),
     ZeroDivisionError, "PiecewiseAggregateApproximation.inverse_transform(): X has no rows (shape (0, 3)); a reduced "
     "table needs at least one row"),
    ("prep_data of no rows", lambda: DataProcessor().prep_data(np.empty((0, 3))), ZeroDivisionError,
     "DataHelper.validate_input_data(): df has no rows, so the holdout fraction 0.2 gives no holdout row; give a "
     "table with rows"),
    ("periodogram min_fft_cycles 0", lambda: spe.periodogram(SERIES, min_fft_cycles=0), ZeroDivisionError,
     "periodogram(): min_fft_cycles must not be 0 when max_period is None (it divides the series length), got 0"),
    ("StandardRowMeanCenterMTS fit with lookback_window 0", lambda: StandardRowMeanCenterMTS(0).fit(TABLE),
     ZeroDivisionError, "StandardRowMeanCenterMTS: lookback_window must not be 0 (the columns are divided into "
     "series of lookback_window columns), got 0"),
    ("StandardRowMeanCenterMTS transform with lookback_window 0",
     lambda: StandardRowMeanCenterMTS(0).transform(TABLE), ZeroDivisionError,
     "StandardRowMeanCenterMTS: lookback_window must not be 0 (the columns are divided into series of "
     "lookback_window columns), got 0"),
    ("SparseStructureLearning max_iter beyond the solver's unsigned int",
     lambda: SparseStructureLearning(max_iter=10 ** 10).fit(TABLE), OverflowError,
     "The 'max_iter' parameter of SparseStructureLearning must be an int of at most 4294967295. Got 10000000000 "
     "instead."),
    ("DAMP lookahead_factor infinite", lambda: DAMP(lookahead_factor=float("inf")).fit(SERIES), OverflowError,
     "The 'lookahead_factor' parameter of DAMP must be a number whose product with lookback_win is positive and "
     "finite. Got inf instead."),
    ("DAMP lookaback_factor 0", lambda: DAMP(lookaback_factor=0).fit(SERIES), OverflowError,
     "The 'lookaback_factor' parameter of DAMP must be a number whose product with lookback_win is positive and "
     "finite. Got 0 instead."),
    ("DAMP lookback_win 0", lambda: DAMP(lookback_win=0).fit(SERIES), OverflowError,
     "The 'lookback_win' parameter of DAMP must be a positive number of points. Got 0 instead."),
    ("train_test_split test_rows infinite", lambda: split.train_test_split(TABLE, test_rows=float("inf")),
     OverflowError, "train_test_split(): argument 'test_rows' must be a number giving a finite row count, not inf"),
    ("train_test_split test_size infinite", lambda: split.train_test_split(TABLE, test_size=float("inf")),
     OverflowError, "train_test_split(): argument 'test_size' must be a number giving a finite row count, not inf"),
    ("recommend_ndiffs of two values", lambda: sat.recommend_ndiffs((1, 2)), OverflowError,
     "recommend_ndiffs(): argument 'x' must be a series the KPSS test can choose a lag count for (after 0 "
     "difference(s) its 2 values give none: too few values, or autocovariances that sum to zero), not (1, 2)"),
    ("recommend_ndiffs down to two values", lambda: sat.recommend_ndiffs([0.0, 5.0, 1.0, 7.0], max_d=3),
     OverflowError, "recommend_ndiffs(): argument 'x' must be a series the KPSS test can choose a lag count for "
     "(after 2 difference(s) its 2 values give none: too few values, or autocovariances that sum to zero), not "
     "[0.0, 5.0, 1.0, 7.0]"),
    # the mean over no values keeps the division's own short text
    ("smape of no values", lambda: sat.smape([], []), ZeroDivisionError, "float division"),
    ("frequency_spectrum fs 0", lambda: sat.frequency_spectrum(SERIES, 0), ZeroDivisionError,
     "frequency_spectrum(): argument 'fs' must be a non-zero finite sampling frequency, not 0"),
    ("frequency_spectrum fs infinite", lambda: sat.frequency_spectrum(SERIES, float("inf")), ZeroDivisionError,
     "frequency_spectrum(): argument 'fs' must be a non-zero finite sampling frequency, not inf"),
    ("Mssa rows 0", lambda: Mssa(rows=0).fit(PAGES).predict(), ZeroDivisionError,
     "The 'rows' parameter of Mssa must be a non-zero number of samples per page. Got 0 instead."),
    ("Mssa rows infinite", lambda: Mssa(rows=float("inf")).fit(PAGES).predict(), OverflowError,
     "The 'rows' parameter of Mssa must be a finite number. Got inf instead."),
    ("Mssa training_ratio infinite", lambda: Mssa(training_ratio=float("inf")).fit(PAGES).predict(), OverflowError,
     "The 'training_ratio' parameter of Mssa must be a finite float. Got inf instead."),
    ("MssaMw rows 0", lambda: MssaMw(rows=0), ZeroDivisionError,
     "The 'rows' parameter of MssaMw must be a non-zero number of samples per page. Got 0 instead."),
    ("SampleSVDD kernel_s 0", lambda: SampleSVDD(kernel_s=0).fit(TABLE), ZeroDivisionError,
     "The 'kernel_s' parameter of SampleSVDD must be a kernel width whose square is not 0 (gamma = 0.5 / "
     "kernel_s**2). Got 0 instead."),
    ("RandomPartitionForest trees infinite", lambda: RandomPartitionForest(n_estimators=float("inf")).fit(TABLE),
     OverflowError, "The 'n_estimators' parameter of RandomPartitionForest must be a number of trees whose forest "
     "fits in memory. Got inf instead."),
    ("intelligent_lookback_window second argument infinite", lambda: intelligent_lookback_window(TABLE, float("inf")),
     OverflowError, "intelligent_lookback_window(): argument 'feature_columns' must be column positions of X "
     "(integers), not inf"),
    ("intelligent_lookback_window feature_columns infinite entry",
     lambda: intelligent_lookback_window(TABLE, feature_columns=[0, float("inf")]), OverflowError,
     "intelligent_lookback_window(): argument 'feature_columns' must be column positions of X (integers), not "
     "[0, inf]"),
    ("intelligent_lookback_window feature_columns beyond 64 bits",
     lambda: intelligent_lookback_window(TABLE, feature_columns=BIG), OverflowError,
     f"intelligent_lookback_window(): argument 'feature_columns' must be column positions of X (integers), not {BIG}"),
    ("PolyEstimator degree infinite", lambda: PolyEstimator(degree=float("inf")).fit(TABLE[:, :1], TARGET),
     OverflowError, "The 'degree' parameter of PolyEstimator must be a degree whose least-squares system fits in "
     "memory. Got inf instead."),
    ("GMMOutlier.sample infinite", lambda: GMMOutlier().fit(TABLE).sample(float("inf")), OverflowError,
     "GMMOutlier.sample(): argument 'n_samples' must be a number of samples that fits in memory, not inf"),
    ("ARIMAModel d infinite", lambda: ARIMAModel(d=float("inf")).fit(TABLE), OverflowError,
     "The 'd' parameter of ARIMAModel must be a finite order that fits in 64 bits and whose state fits in memory. "
     "Got inf instead."),
    ("SARIMAModel s infinite", lambda: SARIMAModel(s=float("inf")).fit(TABLE), OverflowError,
     "The 's' parameter of SARIMAModel must be a finite season that fits in 64 bits and whose state fits in memory. "
     "Got inf instead."),
    # beyond 64 bits, where the library's conversion to a C long would have raised
    ("ARIMAModel p below 64 bits", lambda: ARIMAModel(p=-BIG).fit(TABLE), OverflowError,
     "The 'p' parameter of ARIMAModel must be a finite order that fits in 64 bits and whose state fits in memory. "
     f"Got {-BIG} instead."),
    ("ARIMAModel q float beyond 64 bits", lambda: ARIMAModel(q=1e19).fit(TABLE), OverflowError,
     "The 'q' parameter of ARIMAModel must be a finite order that fits in 64 bits and whose state fits in memory. "
     "Got 1e+19 instead."),
    ("SARIMAModel Q below 64 bits", lambda: SARIMAModel(Q=-BIG).fit(TABLE), OverflowError,
     "The 'Q' parameter of SARIMAModel must be a finite seasonal order that fits in 64 bits and whose state (the "
     f"order times s lags) fits in memory. Got {-BIG} instead."),
    ("SARIMAModel Q beyond 64 bits", lambda: SARIMAModel(Q=BIG).fit(TABLE), OverflowError,
     "The 'Q' parameter of SARIMAModel must be a finite seasonal order that fits in 64 bits and whose state (the "
     f"order times s lags) fits in memory. Got {BIG} instead."),
    ("SARIMAModel s below 64 bits", lambda: SARIMAModel(s=-BIG).fit(TABLE), OverflowError,
     "The 's' parameter of SARIMAModel must be a finite season that fits in 64 bits and whose state fits in memory. "
     f"Got {-BIG} instead."),
    ("timeEquidistantToWindowed wlen infinite", lambda: timeEquidistantToWindowed(float("inf")).fit(SERIES),
     OverflowError, "The 'wlen' parameter of timeEquidistantToWindowed must be a finite window length of at least 1. "
     "Got inf instead."),
    ("timeEquidistantToWindowed wlen minus infinity", lambda: timeEquidistantToWindowed(-float("inf")).fit(SERIES),
     OverflowError, "The 'wlen' parameter of timeEquidistantToWindowed must be a finite window length of at least 1. "
     "Got -inf instead."),
    ("single node n_jobs beyond 64 bits", search_call(single, "drell_single_node_search", n_jobs=BIG), OverflowError,
     "drell_single_node_search(): argument 'n_jobs' must be an int that fits in 64 bits (a count of workers, negative "
     f"counting back from every processor) or None, not {BIG}"),
    ("RandomTimeSeriesFeatures n_jobs infinite", lambda: RandomTimeSeriesFeatures(n_jobs=float("inf")).fit(TABLE),
     OverflowError, "The 'n_jobs' parameter of RandomTimeSeriesFeatures must be an int that fits in 64 bits (a count "
     "of workers, negative counting back from every processor) or None. Got inf instead."),
    ("TrendToResidualForecaster horizon infinite",
     lambda: TrendToResidualForecaster(prediction_win=float("inf")).fit(TABLE), OverflowError,
     "The 'prediction_win' parameter of TrendToResidualForecaster must be a number of steps whose forecasts fit in "
     "memory. Got inf instead."),
    ("MultiTrendToResidualForecaster horizon infinite",
     lambda: MultiTrendToResidualForecaster(prediction_win=float("inf")).fit(TABLE), OverflowError,
     "The 'prediction_win' parameter of MultiTrendToResidualForecaster must be a number of steps whose forecasts fit "
     "in memory. Got inf instead."),
    ("first-tree TrendToResidualForecaster horizon infinite",
     lambda: FirstTreeTrendToResidual(pred_win=float("inf")).fit(TABLE), OverflowError,
     "The 'pred_win' parameter of TrendToResidualForecaster must be a number of steps whose forecasts fit in memory. "
     "Got inf instead."),
    # an infinity that int() would have met raw (its OverflowError kept)
    ("NeuralNetworkNSA sample_ratio infinite", lambda: NeuralNetworkNSA(True, INF, 0.05).fit(TABLE), OverflowError,
     "The 'sample_ratio' parameter of NeuralNetworkNSA must be a finite float. Got inf instead."),
    # finite numbers whose product meets int() as an infinity
    ("NeuralNetworkNSA sample_ratio giving rows beyond a float", lambda: NeuralNetworkNSA(True, 1e308, 0.05).fit(TABLE),
     OverflowError, "The 'sample_ratio' parameter of NeuralNetworkNSA must be a ratio giving fewer than 2**63 "
     "synthetic rows for 30 rows. Got 1e+308 instead."),
    ("NeuralNetworkNSA sample_ratio int beyond a float", lambda: NeuralNetworkNSA(True, 10 ** 400, 0.05).fit(TABLE),
     OverflowError, "The 'sample_ratio' parameter of NeuralNetworkNSA must be a ratio giving fewer than 2**63 "
     f"synthetic rows for 30 rows. Got {10 ** 400} instead."),
    ("NSA sample_ratio giving rows beyond a float", lambda: NSA(sample_ratio=1e308).fit(TABLE), OverflowError,
     "The 'sample_ratio' parameter of NSA must be a ratio giving fewer than 2**63 synthetic rows for 30 rows. "
     "Got 1e+308 instead."),
    ("fit_median_trend period doubling beyond a float", lambda: spe.fit_median_trend(SERIES, 1e308), OverflowError,
     "fit_median_trend(): argument 'period' must be a finite number of magnitude below 2**62, not 1e+308"),
    ("generate_failure_targets window infinite",
     lambda: generate_failure_targets(FAILURES, POINTS, INF, "a", "ft", "kind"), OverflowError,
     "generate_failure_targets(): argument 'failure_detection_window' must be a time span such as \"4D\", not inf"),
    ("MovingAverage min_periods minus infinity", lambda: MovingAverage(3, -INF).transform(TABLE), OverflowError,
     "The 'min_periods' parameter of MovingAverage must be a finite count of present values that fits in 64 bits, "
     "or None. Got -inf instead."),
    ("plot_matrix num_plots_row infinite", lambda: plot_matrix(TABLE.T, INF), OverflowError,
     "plot_matrix(): argument 'num_plots_row' must be a finite number of plots per grid row (an integer from 1 to "
     "7), not inf"),
    ("SRU batch_size infinite", lambda: SRU(2, 2, batch_size=INF).fit(TABLE), OverflowError,
     "The 'batch_size' parameter of SRU must be a finite number of time steps per batch. Got inf instead."),
    ("fit_median_trend period infinite", lambda: spe.fit_median_trend(SERIES, INF), OverflowError,
     "fit_median_trend(): argument 'period' must be a finite number of magnitude below 2**62, not inf"),
    ("periodogram max_period minus infinity", lambda: spe.periodogram(SERIES, max_period=-INF), OverflowError,
     "periodogram(): argument 'max_period' must be a longest period (a number other than NaN and -inf) or None, "
     "not -inf"),
    ("getSplit NaN", lambda: getSplit(np.nan), OverflowError,
     "getSplit(): X must hold finite values spanning a finite range, got [nan, nan]"),
    ("getSplit infinite column", lambda: getSplit(np.array([1.0, np.inf])), OverflowError,
     "getSplit(): X must hold finite values spanning a finite range, got [1.0, inf]"),
    ("periodogram max_fft_period minus infinity", lambda: spe.periodogram(SERIES, max_fft_period=-INF), OverflowError,
     "periodogram(): argument 'max_fft_period' must be a longest period of the spectrum (a number other than NaN and "
     "-inf), not -inf"),
    ("intelligent_lookback_window target_columns float beyond 64 bits",
     lambda: intelligent_lookback_window(TABLE, target_columns=1e308), OverflowError,
     "intelligent_lookback_window(): argument 'target_columns' must be column positions of X (integers), not 1e+308"),
    ("intelligent_lookback_window feature_columns float below 64 bits",
     lambda: intelligent_lookback_window(TABLE, feature_columns=[0, -1e19]), OverflowError,
     "intelligent_lookback_window(): argument 'feature_columns' must be column positions of X (integers), not "
     "[0, -1e+19]"),
    # rows too few for the spreads, which divide by their count less 2
    ("TrendToResidualForecaster fit of two rows", lambda: TrendToResidualForecaster().fit(np.ones((2, 3))),
     ZeroDivisionError, "float division"),
    ("first-tree TrendToResidualForecaster fit of no rows", lambda: FirstTreeTrendToResidual().fit(np.ones((0, 1))),
     ZeroDivisionError, "TrendToResidualForecaster.fit(): X has 0 row(s) (shape (0, 1)); the spreads of the residuals "
     "divide by their count less 2, so a fit needs at least 4 rows (3 after the first lag)"),
    ("first-tree TrendToResidualForecaster look-back leaving two rows",
     lambda: FirstTreeTrendToResidual(lookback_win=28).fit(TABLE), ZeroDivisionError, "float division"),
    ("first-tree TrendToResidualForecaster look-back leaving one row",
     lambda: FirstTreeTrendToResidual(lookback_win=29).fit(TABLE), ZeroDivisionError,
     "TrendToResidualForecaster.fit(): lookback_win of 29 leaves 1 of the 30 rows of X to fit the residual model, "
     "whose spread needs at least 3: it must be at most 27"),
]


@pytest.mark.parametrize("call, kind, text", [c[1:] for c in ARITHMETIC_CASES], ids=[c[0] for c in ARITHMETIC_CASES])
def test_values_that_would_fail_the_arithmetic_raise_value_errors(call, kind, text):
    with pytest.raises(ValueError) as got:
        call()
    assert isinstance(got.value, kind) and str(got.value) == text
    again = pickle.loads(pickle.dumps(got.value))
    assert type(again) is type(got.value) and str(again) == text


@pytest.mark.parametrize("module, name", [(single, "drell_single_node_search_async"),
                                          (bayes, "bayesian_search_async")])
def test_asynchronous_searches_report_a_wrong_value_on_their_queue(module, name):
    queue = Queue()
    assert getattr(module, name)(TABLE, TARGET, paths=PATHS, cv=2, n_jobs="2", result_queue=queue) is None
    assert queue.items == [([], [], f"TypeError: {name}(): argument 'n_jobs' must be int or None, not str")]


def test_damp_window_beyond_any_series_gives_the_documented_empty_fit():
    # a series shorter than 5 * lookback_win is not searched: the sizes may exceed 64 bits
    est = DAMP(lookback_win=2 ** 62).fit(SERIES)
    assert (est.x_lag_, est.lookahead_lag_, est.sp_index_) == (2 ** 66, 2 ** 67, 2 ** 64)
    assert not est.aMP_.any() and est.PV_.all() and est.bsf_ == 0
    assert not est.anomaly_score(SERIES).any()
    # a look-back beyond 64 bits reaches the whole past: the search runs as with the longest look-back
    wide, plain = DAMP(lookback_win=10, lookaback_factor=2 ** 70), DAMP(lookback_win=10, lookaback_factor=2 ** 20)
    np.testing.assert_allclose(wide.fit(SERIES).aMP_, plain.fit(SERIES).aMP_)


def test_huge_counts_are_refused_before_any_work():
    forest = RandomPartitionForest(n_estimators=float("inf"))
    with pytest.raises(ValueError):
        forest.fit(TABLE)
    assert not hasattr(forest, "Trees") and not hasattr(forest, "max_samples_")
    fitted = RandomPartitionForest(n_estimators=2).fit(TABLE)
    fitted.set_params(n_estimators=2 ** 62)
    with pytest.raises(ValueError, match="whose forest fits in memory"):
        fitted.anomaly_score(TABLE)  # not the (rows, 2**62) matrices first
    assert not hasattr(fitted, "LD")
    for forecaster in (TrendToResidualForecaster(prediction_win=2 ** 62), FirstTreeTrendToResidual(pred_win=2 ** 62),
                       TrendToResidualForecaster(prediction_win=-2 ** 70), FirstTreeTrendToResidual(pred_win=-2 ** 70)):
        with pytest.raises(ValueError, match="whose forecasts fit in memory"):
            forecaster.fit(TABLE)
        assert not hasattr(forecaster, "model_") and not hasattr(forecaster, "X_")


def test_unusable_integer_settings_are_refused_before_any_model_or_pool():
    for model in (ARIMAModel(d=float("inf")), ARIMAModel(p=-BIG), SARIMAModel(s=10 ** 10), SARIMAModel(Q=BIG)):
        with pytest.raises(ValueError):
            model.fit(TABLE)
        assert not hasattr(model, "model_") and not hasattr(model, "fitted_model_")
    fitted = MultiTrendToResidualForecaster(n_jobs=2).fit(TABLE)
    models = list(fitted.trained_models)
    for change in ({"target_columns": np.array([0.0])}, {"prediction_win": float("inf")}):
        fitted.set_params(**change)
        for call in (lambda: fitted.fit(TABLE), fitted.predict, fitted.predict_proba):
            with pytest.raises(ValueError, match="parameter of MultiTrendToResidualForecaster"):
                call()
        assert fitted.trained_models == models  # no model refitted, no pool started
        fitted.set_params(target_columns=[0], prediction_win=12)
    windows = timeEquidistantToWindowed(float("inf"))
    with pytest.raises(ValueError):
        windows.fit(SERIES)
    assert not hasattr(windows, "_fitted_index_array")


class RecordingTester:
    def __init__(self):
        self.given = []

    def set_data(self, data):
        self.given.append(data)


def test_non_finite_settings_are_refused_before_any_work():
    np.random.seed(5)
    state = np.random.get_state()[1].copy()
    for ratio in (NAN, 1e308):  # a ratio that is no number, and one whose row count is none
        detector = NeuralNetworkNSA(True, ratio, 0.05)
        with pytest.raises(ValueError):
            detector.fit(TABLE)
        assert detector.base_model is None  # no network built
        assert (np.random.get_state()[1] == state).all()  # and the global generator not reseeded with `seed`
    sampler = NSA(scale=True, sample_ratio=1e308)
    with pytest.raises(ValueError):
        sampler.fit(TABLE)
    assert not hasattr(sampler, "data_col") and sampler.scaler is None  # no column read, no scaler fitted
    tester = RecordingTester()
    with pytest.raises(ValueError):
        mmpcBase(np.zeros((10, 2)), tester, subsample=NAN)
    assert tester.given == []
    frame = pd.DataFrame(np.random.default_rng(1).standard_normal((60, 4)),
                         columns=pd.MultiIndex.from_product([["a", "b"], ["x", "y"]]))
    sru = SRU(2, 2, dim_stats=4, batch_size=NAN, block_size=10, max_iters=2)
    with pytest.raises(ValueError):
        sru.fit(frame)
    assert sru.nodename_list is None
    reservoir = EchoStateForecaster(connectivity=NAN)
    with pytest.raises(ValueError):
        reservoir.fit(TABLE)
    assert not hasattr(reservoir, "W_in_")


def test_infinities_with_a_meaning_keep_it():
    # a share of at least 1 keeps every row position; a longest period above every period keeps them all
    every = mmpcBase(np.zeros((10, 2)), PartialCorrelationTest(), subsample=2.0).dataframe_idx
    np.testing.assert_array_equal(mmpcBase(np.zeros((10, 2)), PartialCorrelationTest(), subsample=INF).dataframe_idx,
                                  every)
    assert len(every) == 8
    assert len(mmpcBase(np.zeros((10, 2)), PartialCorrelationTest(), subsample=-INF).dataframe_idx) == 0
    for got, wide in zip(spe.periodogram(SERIES, max_period=INF), spe.periodogram(SERIES, max_period=10 ** 6)):
        np.testing.assert_array_equal(got, wide)
    assert spe.periodogram_peaks(SERIES, max_period=INF) == spe.periodogram_peaks(SERIES, max_period=10 ** 6)
    # out of range, an infinity keeps the libraries' own answers: SciPy's density check, pandas' fraction
    # check, and the spectrum's refusal of the segment length that an infinite cycle count derives
    with pytest.raises(ValueError, match="density expected to be 0 <= density <= 1"):
        EchoStateForecaster(connectivity=INF).fit(TABLE)
    with pytest.raises(ValueError, match="when upsampling"):
        split.random_train_test_split(TABLE, test_size=INF)
    with pytest.raises(ValueError, match="nperseg must be a positive integer"):
        spe.periodogram(SERIES, min_fft_cycles=INF)


def test_graphical_model_fit_transform_is_refused_before_any_fit():
    est = GaussianGraphicalModel()
    with pytest.raises(AttributeError) as got:
        est.fit_transform(TABLE)
    assert str(got.value) == ("GaussianGraphicalModel has no transform, so it has no fit_transform: fit it with fit(X), "
                              "then score with predict(X), anomaly_score(test_data), "
                              "attribute_wise_anomaly_score(test_data) or score(X, y)")
    assert est.model_train is None and est.location_ is None


# Calls that crashed, hung or ran out of memory, each run in a child interpreter under a memory cap,
# with what they raise now (None: they return).
CHILD_CASES = [
    ("forest whose trees the capped memory cannot hold", """
import numpy as np
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.extended_isolation_forest import ExtendedIsolationForest
ExtendedIsolationForest(n_estimators=5 * 10 ** 7).fit(np.ones((20, 3)))
""", ("ValueError", "The 'n_estimators' parameter of ExtendedIsolationForest must be a number of trees whose forest "
                    "fits in memory. Got 50000000 instead.")),
    ("Mssa training part wider than the window", """
import numpy as np
from zentra_ts_libs.deps.drell.anomaly_detection.algorithms.mSSA import Mssa
t = np.arange(600)
Mssa(training_ratio=10 ** 10).fit(np.column_stack([np.sin(t / 7.0), np.cos(t / 5.0)])).predict()
""", ("ValueError", "zero-size array to reduction operation maximum which has no identity")),
    ("seasonality_test season far beyond the series", """
import numpy as np
from zentra_ts_libs.deps.drell.utils import series_analysis_tools as sat
x = np.sin(np.arange(50) / 3.0)
assert sat.seasonality_test(x, 10 ** 10) == sat.seasonality_test(x, 51) == sat.seasonality_test(x, 80)
""", None),
]


@pytest.mark.parametrize("code, outcome", [c[1:] for c in CHILD_CASES], ids=[c[0] for c in CHILD_CASES])
def test_calls_that_crashed_or_hung_now_end_with_their_answer(code, outcome):
    assert raised_in_child(code, timeout=120) == outcome


def test_values_within_64_bits_are_left_to_their_receiver():
    # the refusals above reach to the 64-bit range exactly; within it the library's or numpy's own answer stays
    with pytest.raises(IndexError, match="out of bounds"):
        MultiTrendToResidualForecaster(target_columns=[2 ** 63 - 1]).fit(TABLE)
    with pytest.raises(ValueError, match="Cannot specify negative seasonal periodicity"):
        SARIMAModel(P=1, s=-5).fit(TABLE)


def test_valid_values_still_pass():
    assert DRELLPipeline().pipeline_graph_result_analysis(0) == []
    assert RobustPCA(max_iter=np.int64(3), tolerance=1e-3).transform(TABLE).shape == TABLE.shape
    out = single.drell_single_node_search(TABLE, TARGET, paths=PATHS, cv=2, n_jobs=np.int32(1),
                                          total_execution_time=None, max_eval_time_minute=5)
    assert len(out[0]) == 1 and np.isfinite(out[1][0])
    assert spe.fit_median_trend(SERIES, 7).shape == SERIES.shape
    # the bounds hold only where the computation cannot go: the largest count the solver takes, the
    # other solver mode, and counts that only a slice bound sees
    np.testing.assert_allclose(SparseStructureLearning(max_iter=2 ** 32 - 1).fit(TABLE).precision_,
                               SparseStructureLearning().fit(TABLE).precision_, rtol=1e-6)
    assert SparseStructureLearning(mode="lars", max_iter=10 ** 10).fit(TABLE).precision_.shape == (3, 3)
    train, test = split.train_test_split(TABLE, test_rows=10 ** 30)
    assert len(train) == 0 and test.shape == TABLE.shape
    assert [len(p) for p in split.train_test_split(TABLE[:10], test_rows=2.5)] == [7, 3]
    assert [len(p) for p in split.train_test_split(TABLE[:10], test_rows=-(2 ** 70))] == [10, 0]
    # counts that the bounds leave alone: a whole real number of trees, a row count above the table
    # (the forest's warning, every row), a look-back bound beyond 64 bits (it only caps the candidates)
    assert len(RandomPartitionForest(n_estimators=2.0).fit(TABLE).Trees) == 2
    with pytest.warns(UserWarning, match="max_samples will be set to n_samples"):
        assert RandomPartitionForest(n_estimators=1, max_samples=BIG).fit(TABLE).max_samples_ == 30
    assert intelligent_lookback_window(TABLE, max_lookback=BIG) == intelligent_lookback_window(TABLE, max_lookback=30)
    assert GMMOutlier().fit(TABLE).sample(np.int64(4))[0].shape == (4, 3)
    assert 0.02 <= obtainFeatureWeight(TABLE[:, 0], 10 ** 6) < 1
    assert TrendToResidualForecaster(prediction_win=3).fit(TABLE).predict().shape == (3,)
    # a whole float or a huge count of workers within 64 bits is a count (capped at the processors), not
    # joblib's error
    for n_jobs in (2.0, 2.0 ** 62, 2 ** 63 - 1):
        random.seed(0)  # the feature set comes from Python's `random`: one that every window can take
        features, _ = RandomTimeSeriesFeatures(n_jobs=n_jobs, random_state=0).fit(TABLE).transform(TABLE)
        assert features.shape[0] > 0
    # orders, seasons and windows within the series still fit
    assert SARIMAModel(P=1, s=12).fit(TABLE).predict(None).shape == (1,)
    assert ARIMAModel(d=1.0, trend="n").fit(TABLE).predict().shape == (1,)
    assert timeEquidistantToWindowed(3.0).fit(SERIES).shape == (298, 3)
