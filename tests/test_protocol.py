"""The scikit-learn estimator protocol, checked over every estimator class of the package.

The classes are found by walking the built package: every class defined in one of its modules that
derives from BaseEstimator (abstract classes and exceptions aside) is checked, so a class added
later is covered as soon as it is in the package.  RECIPES says how a class is built and fitted
where the defaults do not do; a class that needs arguments and has no recipe fails its checks
until it gets one.
"""
import copy
import importlib
import inspect
import pickle
import pkgutil

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.metrics._scorer import _BaseScorer
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import zentra_ts_libs
from module_members import members
from program_modules import RUN_ON_IMPORT

PKG = "zentra_ts_libs."
W1 = PKG + "deps.drell.preprocessing.window_tensor_transforms"
W2 = PKG + "drell.transformers.preprocessing.window_tensor_transforms"
FE = PKG + "drell.estimators.time_series.models.flatten_ensemble_estimators"
TTR = PKG + "deps.drell.time_series.models.TrendToResidualForecaster"
RS = PKG + "deps.drell.feature_engineering.timeseries.rolling_statistics_features"


# ------------------------------------------------------------------ the classes

def walk():
    failed, found = {}, []
    for info in pkgutil.walk_packages(zentra_ts_libs.__path__, PKG,
                                      onerror=lambda name: failed.setdefault(name, "package walk failed")):
        if info.name in RUN_ON_IMPORT:  # loading it runs its program
            continue
        try:
            module = importlib.import_module(info.name)
        except Exception as e:  # noqa: BLE001 - reported by test_every_module_imports
            failed[info.name] = f"{type(e).__name__}: {e}"
            continue
        try:
            namespace = members(module)  # classes made on first read included
        except Exception as e:  # noqa: BLE001 - reported by test_every_module_imports
            failed[info.name] = f"{type(e).__name__}: {e}"
            continue
        for obj in namespace.values():
            if (isinstance(obj, type) and obj.__module__ == module.__name__ and issubclass(obj, BaseEstimator)
                    and not issubclass(obj, BaseException) and not inspect.isabstract(obj)):
                found.append(obj)
    return failed, sorted(found, key=lambda c: (c.__module__, c.__name__))


IMPORT_FAILURES, CLASSES = walk()


def qualified(cls):
    return f"{cls.__module__}.{cls.__name__}"


# ------------------------------------------------------------------ data

def series_table(rows=120, seed=0):
    """Three positive columns of trend + season + noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows, dtype=float)
    return np.column_stack([10 + 0.05 * k * t + np.sin(2 * np.pi * t / (6 * k)) + 0.1 * rng.normal(size=rows)
                            for k in (1, 2, 3)])


X_TABLE = series_table()
Y_VECTOR = X_TABLE @ np.array([1.0, -0.5, 0.25]) + 0.01 * np.random.default_rng(1).normal(size=len(X_TABLE))
Y_LABELS = (Y_VECTOR > np.quantile(Y_VECTOR, 0.7)).astype(int)  # class labels for the classifiers


# ------------------------------------------------------------------ how each class is built and fitted

# A recipe: `params` (a function giving fresh constructor arguments, so two instances share no
# argument objects), `y` (fit takes the target vector), `fit_params`, `frames` (fit and predict take a
# data frame).  Looked up by "module.ClassName", then by the module (the family of its classes).

def recipe(params=dict, y=False, fit_params=None, frames=True, data=None, labels=False):
    # `data`: a function giving the input table of a class that takes its own form of input;
    # `labels`: fit takes class labels (Y_LABELS) as its target
    return dict(params=params, y=y or labels, fit_params=fit_params or {}, frames=frames, data=data, labels=labels)


def _windows(**extra):
    return lambda: dict(feature_columns=[0, 1, 2], target_columns=[0, 1, 2], lookback_win=5, pred_win=2,
                        **copy.deepcopy(extra))


def _exogenous_windows():
    # target columns fewer than the feature columns: the others are the exogenous block of each row
    return dict(feature_columns=[0, 1, 2], target_columns=[0], lookback_win=5, pred_win=2)


def _indexed_windows():
    return dict(feature_col_index=[0, 1, 2], target_col_index=[0, 1, 2], lookback_win=5, pred_win=2)


def _look_ahead_windows():
    return dict(feature_col_index=[0, 1], target_col_index=[0], lookback_win=5, pred_win=2, look_ahead_fcol_index=[2])


# A small, fast search for the ensemblers.
FAST = dict(dag_granularity="tiny", total_execution_time=0.05, execution_time_per_pipeline=0.02,
            n_leaders_for_ensemble=2, n_estimators_for_pred_interval=3)


def _forecaster():
    window = importlib.import_module(W2).Flatten(feature_col_index=[0, 1, 2], target_col_index=[0], lookback_win=5,
                                                 pred_win=2)
    return dict(steps=[("window", window), ("lr", LinearRegression())], feature_columns=[0, 1, 2], target_columns=[0],
                lookback_win=5, pred_win=2, data_transformation_scheme="log")


def _episode_frames():
    """One row per episode (ids ascending), each cell a frame of observations that already carries
    the id column, as the extractor leaves it."""
    rows = []
    for episode in (1, 2, 3):
        t = np.arange(8.0)
        rows.append({"eid": episode, "data": pd.DataFrame({"t": t, "a": X_TABLE[episode:episode + 8, 0],
                                                           "b": X_TABLE[episode:episode + 8, 1], "eid": episode})})
    return pd.DataFrame(rows)


EPISODES = recipe(lambda: dict(episode_id="eid", episode_data_column="data", time_id="t", settings="minimal"),
                  frames=False, data=_episode_frames)
EPISODE_GROUP = recipe(lambda: dict(episode_id="eid", episode_data_column="data", time_id="t"), frames=False,
                       data=_episode_frames)


def _small_window():
    return importlib.import_module(PKG + "sklearn.compact_window_transformers").SmallDataWindowTransformer(
        lookback_window=3, cache_last_window_trainset=True)


def _fresh_estimator_defaults(path):
    """Clones of the estimator-valued constructor defaults: those defaults are objects shared by every
    instance of the class, which the checks must not change."""
    def params():
        module, name = path.rsplit(".", 1)
        cls = getattr(importlib.import_module(module), name)
        return {k: clone(p.default) for k, p in inspect.signature(cls.__init__).parameters.items()
                if isinstance(p.default, BaseEstimator)}
    return recipe(params)


SHARED_DEFAULTS = [PKG + "deps.drell.imputation.matrix_factor_imputers." + c for c in (
    "PCAImputer", "KernelPCAImputer", "TruncatedSVDImputer", "NMFImputer", "IncrementalPCAImputer")] + [
    PKG + "deps.drell.imputation.window_flat_imputers." + c for c in ("FlattenIterativeImputer", "FlattenKNNImputer")
] + [PKG + "transforms.imputers." + c for c in ("pca", "kernel_pca", "truncated_svd", "incremental_pca",
                                                 "flatten_iterative", "flatten_knn", "predictive")]


def _window_pipeline():
    window = importlib.import_module(W1).Flatten()
    return dict(steps=[("window", window), ("lr", LinearRegression())], feature_columns=[0, 1, 2],
                target_columns=[0], lookback_win=5, pred_win=2)


def _pred_path():
    window = importlib.import_module(W1).Flatten()
    return dict(steps=[("window", window), ("lr", LinearRegression())], feature_columns=[0, 1, 2],
                target_columns=[0], lookback_win=5, store_lookback_history=True)


def _window_ad():
    det = PKG + "deps.drell.anomaly_detection."
    detector = importlib.import_module(det + "general_detector_wrapper").GeneralizedAnomalyModel(
        importlib.import_module(det + "algorithms.neighbour_distance_detector").NearestNeighborAnomalyModel())
    return dict(steps=[("window", importlib.import_module(W1).Flatten()), ("det", detector)], feature_columns=[0],
                target_columns=[0], lookback_win=3)


WAD = PKG + "anomaly_detection.estimators.ombra_ts.window_ad."
WINDOW_PRESETS = [WAD + "_windowed_local_outlier.WindowedLOF", WAD + "_extended_windowed_svm.ExtendedWindowedOneClassSVM",
                  WAD + "_windowed_series_isolation.WindowedTSIsolationForest",
                  WAD + "_windowed_isolation_extended.ExtendedWindowedIsolationForest",
                  WAD + "_windowed_isolation_extended.DSExtendedWindowedIsolationForest"]
PAD = PKG + "anomaly_detection.estimators.ombra_ts.pred_ad."
PRED_PRESETS = [PAD + "_xgb_detect.XGBAD", PAD + "_bagging_detect.BaggingAD",
                PAD + "_multi_trend_forecaster_detect.MultiTrendToResidualForecasterAD",
                PAD + "_random_forest_detect.RandomForestAD", PAD + "_trend_forecaster_detect.TrendToResidualForecasterAD"]
RAD = PKG + "anomaly_detection.estimators.ombra_ts.relationship_ad."


def _preset_steps(path):
    """The preset's default steps as new components: the default list itself is shared by design."""
    def params():
        module, name = path.rsplit(".", 1)
        cls = getattr(importlib.import_module(module), name)
        return dict(steps=[(n, clone(e)) for n, e in inspect.signature(cls.__init__).parameters["steps"].default])
    return recipe(params)


def _window_base_steps():
    gam = importlib.import_module(PKG + "deps.drell.anomaly_detection.general_detector_wrapper")
    return dict(steps=[("Flatten", importlib.import_module(W1).Flatten()),
                       ("IsolationForest", gam.GeneralizedAnomalyModel(
                           base_learner=importlib.import_module("sklearn.ensemble").IsolationForest(random_state=0)))],
                feature_columns=[0, 1, 2], lookback_win=3)


def _event_stream():
    """Typed events in time order under the estimator's default column names."""
    return pd.DataFrame({"timestamp": np.arange(60.0) * 1.5, "value": np.arange(60) % 3})


def _short_lookback(path, lookback):
    """The preset's default steps as new components, with a look-back the checks' 120 rows allow."""
    return recipe(lambda: dict(_preset_steps(path)["params"](), lookback_win=lookback))


CAUSAL = PKG + "deps.morva.ml.causal_modeling.algorithms."


def _causal_core():
    tester = importlib.import_module(CAUSAL + "PartialCorrelationTest").PartialCorrelationTest()
    return dict(dataset=X_TABLE.copy(), cond_ind_test=tester)


def _eight_step_windows():
    """Flat windows of eight steps: the convolutional autoencoder takes lengths that are multiples of 4."""
    return np.sin(np.arange(60 * 8, dtype=float) / 5.0).reshape(60, 8)


RECIPES = {
    PKG + "deps.morva.ml.LearnToForecast.LearnToForecastEstimator":
        recipe(lambda: dict(estimator=LinearRegression())),
    PKG + "deps.morva.ml.dl.RecurrentSequenceEstimator.RecurrentSequenceEstimator":
        recipe(lambda: dict(num_features=1, sampling_rate=1,
                            interpolator=importlib.import_module(PKG + "deps.morva.functions.interpolators").linear(),
                            seq_len=3, config=importlib.import_module(PKG + "deps.morva.ml.dl.config").Config())),
    PKG + "deps.drell.deep_learning.anomaly_detector.CNNAutoEncoder":
        recipe(lambda: dict(epochs=2), data=_eight_step_windows),
    PKG + "deps.morva.ml.causal_modeling.algorithms.l0hawkes.L0HawkesNh":
        recipe(lambda: dict(Nh=10, itr_max=5, reporting_interval=0), frames=False, data=_event_stream),
    CAUSAL + "sru.SRU": recipe(lambda: dict(num_nodes=3, num_features=1, dim_stats=4, batch_size=20, block_size=10,
                                            max_iters=3),
                               fit_params=dict(labels=["a", "b", "c"], labels_kind="single_feature")),
    PKG + "deps.drell.anomaly_detection.algorithms.univariate_hotelling_detector.UnivariateHotteling":
        recipe(lambda: dict(threshold=0.05)),
    **{path: _preset_steps(path) for path in WINDOW_PRESETS + PRED_PRESETS},
    WAD + "_windowed_principal_components.WindowedPCA": _short_lookback(
        WAD + "_windowed_principal_components.WindowedPCA", 5),
    RAD + "_univariate_graph_lasso_detect.UnivariateGraphLassoAD": _short_lookback(
        RAD + "_univariate_graph_lasso_detect.UnivariateGraphLassoAD", 3),
    RAD + "_graph_lasso_detector_op": recipe(_window_base_steps),
    PAD + "_base": recipe(lambda: dict(steps=[("flatten", importlib.import_module(W1).Flatten()),
                                              ("lr", LinearRegression())], lookback_win=3)),
    WAD + "_base": recipe(_window_base_steps),
    WAD + "_windowed_detectors": recipe(_window_base_steps),
    W1: recipe(_windows()),
    PKG + "deps.drell.time_series.pipeline._forecaster.Forecaster": recipe(_window_pipeline, frames=False),
    PKG + "deps.drell.time_series.pipeline._classifier.Classifier": recipe(_window_pipeline, frames=False),
    PKG + "deps.drell.time_series.pipeline._pred_detect.PredAD": recipe(_pred_path, frames=False),
    PKG + "deps.drell.time_series.pipeline._window_detect.WindowAD": recipe(_window_ad, frames=False),
    PKG + "deps.drell.time_series.utils.extended_window_detect.ExtendedWindowAD": recipe(_window_ad, frames=False),
    PKG + "deps.drell.time_series.pipeline._deep_detect.DeepAD": recipe(
        lambda: dict(steps=[importlib.import_module(PKG + "deps.drell.time_series.pipeline").PredAD(**_pred_path())
                            for _ in range(2)]), frames=False),
    PKG + "deps.drell.time_series.pipeline._reconstruct_detect.ReconstructAD": recipe(
        lambda: dict(steps=[("window", importlib.import_module(W1).Flatten()), ("lr", LinearRegression())],
                     feature_columns=[0, 1, 2], target_columns=[0], lookback_win=5), frames=False),
    PKG + "deps.drell.time_series.pipeline._relationship_detect.RelationshipAD": recipe(
        lambda: dict(steps=[("scaler", StandardScaler()), ("forest", importlib.import_module(
            PKG + "deps.drell.anomaly_detection.general_detector_wrapper").GeneralizedAnomalyModel(
                base_learner=importlib.import_module("sklearn.ensemble").IsolationForest(random_state=0)))],
                     lookback_win=3), frames=False),
    W1 + ".customTimeSeriesFeatures": recipe(_windows(func_list=["mean_change"], pd_func_list=["mean"])),
    W1 + ".RandomTimeTensorTransformer": recipe(_windows(random_state=0)),
    W1 + ".RandomTimeSeriesFeatures": recipe(_windows(random_state=0)),
    W1 + ".DifferenceFlattenX": recipe(_exogenous_windows),
    W1 + ".LocalizedFlattenX": recipe(_exogenous_windows),
    W1 + ".NormalizedFlattenX": recipe(_exogenous_windows),
    W2: recipe(_indexed_windows),
    W2 + ".Flatten": recipe(_look_ahead_windows),
    W2 + ".LocalizedFlattenX": recipe(_look_ahead_windows),
    W2 + ".DifferenceFlattenX": recipe(_look_ahead_windows),
    FE: recipe(lambda: dict(feature_columns=[0, 1, 2], target_columns=[0], lookback_win=6, pred_win=2, **FAST)),
    FE + ".DRELLTimeSeriesEstimator": recipe(_forecaster),
    PKG + "deps.drell.feature_engineering.model_feature_generator.ModelbasedFeatureGenerator": recipe(
        lambda: dict(estimator=LinearRegression()), y=True),
    PKG + "deps.drell.utils.function_estimator_wrappers.CustomFunctionEstimator": recipe(
        lambda: dict(custom_function=np.negative)),
    PKG + "deps.drell.utils.function_estimator_wrappers.TransformerPipelineDeployer": recipe(
        lambda: dict(sk_pipeline=Pipeline([("scale", StandardScaler())]))),
    PKG + "drell.estimators.regression.ensemble_regression.EnsembleRegressor": recipe(
        lambda: dict(cv=2, n_leaders_for_ensemble=2, n_estimators_for_pred_interval=2,
                     stages=[[("lr", LinearRegression())]], total_execution_time=0.05, execution_time_per_pipeline=0.02),
        y=True),
    PKG + "drell.estimators.regression.prediction_interval_estimation.PredictiveUncertaintyEstimator": recipe(
        lambda: dict(base_model=[LinearRegression(), Ridge()], n_estimators=3), y=True),
    # the bagging of a multi-output wrapper; a one-dimensional target reaches the base's own handling
    PKG + "drell.estimators.regression.prediction_interval_estimation._MultiOutputBaggingRegressor": recipe(
        lambda: dict(estimator=LinearRegression(), n_estimators=3, random_state=0), y=True),
    PKG + "drell.estimators.regression.stacked_regression.StackRegressor": recipe(
        lambda: dict(base_models=[LinearRegression(), Ridge()], meta_model=LinearRegression()), y=True),
    PKG + "drell.joint_optimizers.auto.automatic_regression.AutoRegression": recipe(
        lambda: dict(best_estimator_so_far=LinearRegression(), cv=2), y=True),
    PKG + "deps.drell.anomaly_detection.algorithms.neural_negative_sampling.NeuralNetworkNSA": recipe(
        lambda: dict(scale=True, sample_ratio=1.0, sample_delta=0.05, epochs=2, verbose=0, n_hidden_layers=1)),
    TTR: recipe(y=True),
    TTR + ".MeanEstimator": recipe(),
    TTR + ".FourierTermEstimator": recipe(lambda: dict(period=12)),
    TTR + ".TrendToResidualForecaster": recipe(lambda: dict(lookback_win=4), frames=False),
    PKG + "drell.estimators.time_series.models.TrendToResidualForecaster": recipe(lambda: dict(lookback_win=4),
                                                                                  frames=False),
    PKG + "drell.estimators.time_series.models.MultiTrendToResidualForecaster": recipe(
        lambda: dict(target_columns=[0, 1], lookback_win=4, n_jobs=1), frames=False),
    PKG + "deps.drell.tree.tree_of_models.ModelTree": recipe(
        lambda: dict(base_model=LinearRegression(), max_depth=2, min_samples_leaf=5), y=True, frames=False),
    PKG + "deps.drell.time_series.models.constant_rule_detector.ZeroRAnomalyDetector": recipe(
        lambda: dict(feature_columns=[0], target_columns=[0, 2]), frames=False),
    PKG + "deps.drell.anomaly_detection.algorithms.translation_residual_detector.Translation_residual_detector":
        recipe(lambda: dict(target_columns=[0, 1, 2]), frames=False),
    PKG + "deps.drell.pipeline.target_transform_pipeline.TransformedTarget": recipe(
        lambda: dict(steps=[("scale", StandardScaler()), ("lr", LinearRegression())]), y=True),
    PKG + "sklearn.forecast_pipeline_operator.ZentraTSPipeline": recipe(
        lambda: dict(steps=[("scale", StandardScaler()), ("lr", LinearRegression())]), y=True),
    PKG + "sklearn.compact_window_transformers.SmallDataWindowExogenousTransformer": recipe(
        lambda: dict(lookback_window=3, lookahead_columns=[2])),
    PKG + "sklearn.compact_window_transformers.SmallDataWindowTargetTransformer": recipe(
        lambda: dict(prediction_horizon=2)),
    PKG + "sklearn.row_centering_transformers.StandardRowMeanCenterMTS": recipe(lambda: dict(lookback_window=1)),
    PKG + "sklearn.row_centering_transformers.WindowTransformerMTS": recipe(lambda: dict(lookback_window=3)),
    PKG + "sklearn.windowed_wrapped_regressors.ZentraWindowedWrappedRegressor": recipe(
        lambda: dict(regressor=LinearRegression()), y=True),
    PKG + "anomaly_detection.estimators.tarvo.residual_window_detector": recipe(frames=False),
    PKG + "anomaly_detection.estimators.tarvo.forecast_interval_detector": recipe(frames=False),
    PKG + "sklearn.windowed_target_regressors.ZentraWindowTransformedTargetRegressor": recipe(
        lambda: dict(regressor=Pipeline([("window", _small_window()), ("impute", SimpleImputer()),
                                         ("lr", LinearRegression())]), lookback_window=6, prediction_horizon=2),
        fit_params={"y": None}, frames=False),
    RS: recipe(lambda: dict(rolling_window_size=3, sensor_feature_columns=["temp"], asset_id_column="machine",
                            sensor_datetime_column="when")),
    **{path: _fresh_estimator_defaults(path) for path in SHARED_DEFAULTS},
    PKG + "utils.forecast_series_pipe.TSPipeline": recipe(
        lambda: dict(steps=[("scale", StandardScaler()), ("lr", LinearRegression())]), y=True),
    PKG + "deps.drell.preprocessing.column_window_transformer.TSColumnUnion": recipe(
        lambda: dict(transformer_list=[("smooth", importlib.import_module(
            PKG + "deps.drell.preprocessing.column_window_transformer").ExponentialSmoothing())])),
    PKG + "deps.drell.preprocessing.column_window_transformer.ExtendedColumnTransformer": recipe(
        lambda: dict(transformers=[("scale", StandardScaler(), [0, 1])])),
    PKG + "deps.drell.preprocessing.robust_graphical_lasso.RobustGGM": recipe(lambda: dict(pho=0.1, lambda_=0.1)),
    PKG + "deps.drell.feature_engineering.timeseries.episode_features": EPISODE_GROUP,
    PKG + "deps.drell.feature_engineering.timeseries.episode_features.TSFreshFeatureExtractor": EPISODES,
    PKG + "deps.drell.utils.kpi_root_cause.RootCauseKPI": recipe(lambda: dict(column_names=["eid", "data"]),
                                                                 frames=False),
    PKG + "deps.drell.classification.sampler_based_imbalanced_classifier.ImbalancedClassifier": recipe(
        lambda: dict(base_sampler=importlib.import_module("imblearn.under_sampling").RandomUnderSampler(random_state=0),
                     base_model=LogisticRegression()), labels=True),
    **{PKG + "deps.drell.auto." + path: recipe(lambda: dict(
        stages=[[("skipscaling", importlib.import_module(PKG + "deps.drell.utils.pass_through").NoOp()),
                 ("standardscaler", StandardScaler())], [("logisticregression", LogisticRegression())]],
        cv=2, max_paths=2), labels=True)
       for path in ("auto_classification.AutoClassification",
                    "auto_imbalanced_classification.AutoImbalancedClassification")},
    CAUSAL + "mmpc_phases.mmpcBase": recipe(_causal_core),
    CAUSAL + "MMPC.MMPC": recipe(data=lambda: pd.DataFrame(X_TABLE.copy(), columns=["a", "b", "c"])),
}

def _dated_frame():
    """A time column (texts) and two event-like value columns."""
    return pd.DataFrame({"t": pd.date_range("2021-01-01", periods=12, freq="13H").astype(str),
                         "a": (X_TABLE[:12, 0] > 0).astype(float), "b": X_TABLE[:12, 1]})


def _timed_frame():
    return pd.DataFrame({"t": np.arange(12.0), "a": X_TABLE[:12, 0], "b": X_TABLE[:12, 1]})


FE_T = PKG + "deps.drell.feature_engineering."
FPA = PKG + "deps.drell.pipeline.failure_pattern_mining.FailurePatternAnalysisPipeline"
RECIPES.update({
    FE_T + "timeseries.calendar_features.DateTimeFeatureExtractor": recipe(
        lambda: dict(time_id="t", features=["Year", "Month", "Day", "Hour", "isWeekDay"]), frames=False,
        data=_dated_frame),
    FE_T + "event_counters": recipe(lambda: dict(time_column="t"), frames=False, data=_dated_frame),
    FE_T + "timeseries.feature_gap_interpolation.FeatureInterpolation": recipe(
        lambda: dict(feature_column=["a", "b"], time_id="t", interpolation_point=[0.5, 3.25, 11.5]), frames=False,
        data=_timed_frame),
    FPA: recipe(lambda: dict(asset_id_column="a", sensor_feature_columns=["b"], failure_type_column="f",
                             sensor_datetime_column="t", failure_datetime_column="t", failure_detection_window="4D",
                             sensor_datetime_format="%Y", failure_datetime_format="%Y", prediction_interval="1D")),
    **{PKG + "deps.drell.pipeline." + path: recipe(lambda: dict(feature_columns=[0, 1], target_columns=[0], pred_win=1))
       for path in ("series_prediction_pipeline.TimeSeriesPredictionPipeline",
                    "series_detection_pipeline.TimeSeriesAnomaly",
                    "series_classification_pipeline.TimeSeriesClassificationPipeline")},
    PKG + "deps.drell.classification.smart_classification.SmartClassification": recipe(
        lambda: dict(total_execution_time=0.1, cv=2), labels=True),
    PKG + "deps.drell.time_series.models.difference_ensembler_model.DifferenceFlattenAutoEnsembler": recipe(
        lambda: dict(feature_columns=[0], target_columns=[0], pred_win=1, lookback_win=3, total_execution_time=0.05,
                     execution_time_per_pipeline=0.02, n_estimators_for_pred_interval=1), frames=False),
})


# Classes that cannot be fitted here, with the reason; their checks that need no fitting still run.
NOT_FITTED = {
    PKG + "deps.morva.ml.LearnToForecast.LearnToForecastEstimator":
        "fits engine series of lists of numbers and returns None; fitted, forecast and pickled in its own tests",
    PKG + "deps.morva.ml.dl.RecurrentSequenceEstimator.RecurrentSequenceEstimator":
        "fits one engine series and returns None; fitted, forecast, cloned and pickled in its own tests",
    PKG + "deps.drell.time_series.pipeline._reconstruct_detect.ReconstructAD":
        "needs a reconstruction model as final step (none in the library yet); fitted and pickled in its own tests",
    FPA: "fit takes a sensor and a failure table after execute and returns the refitted path; fitted and "
         "pickled in its own tests",
    PKG + "deps.drell.anomaly_detection.algorithms.univariate_hotelling_detector.UnivariateHotteling":
        "charts one column; the checks' tables have three columns",
    PKG + "deps.drell.preprocessing.per_unit_scaler.AssetScaler":
        "scales data frames by an asset column; the checks' array tables have none",
    PKG + "deps.drell.anomaly_detection.conformal_score_calibration.ConformalAnomalyScore2Prob":
        "calibrates one-dimensional scores; the checks' tables have three columns",
    PKG + "deps.drell.anomaly_detection.conformal_score_calibration.VanillaAnomalyScore2Prob":
        "calibrates one-dimensional scores; the checks' tables have three columns",
    PKG + "deps.drell.feature_engineering.base.DataTransformer":
        "a base for transformers: it has no fit or transform of its own",
    PKG + "anomaly_detection.estimators.api.base.TSADEstimator":
        "a base for detectors: it has no fit or predict of its own",
    **{RS + "." + name: "transforms a sensor table (asset id, int64 or date-time dates, variables); the checks' "
                        "tables are plain numeric arrays (its own tests run it in a feature union)"
       for name in ("SimpleSummaryStats", "HigherOrderStats", "AdvanceSummaryStats")},
    TTR + ".PolyEstimator": "fits the values of a one-column time array against a target: the flattened table "
                            "holds three times as many values as the target",
    PKG + "deps.drell.time_series.models.holtwinters.HoltWinters":
        "fits a one-dimensional series and predicts a number of steps, not a table",
    PKG + "deps.drell.imputation.base.TSImputer": "a base for imputers: it has no transform of its own",
    PKG + "deps.morva.ml.causal_modeling.algorithms.estimators.CausalityEstimator":
        "a base for causal estimators: its fit raises NotImplementedError by design",
    PKG + "drell.imputers.base.TSImputer": "a base for imputers: it has no transform of its own",
    PKG + "deps.drell.preprocessing.robust_graphical_lasso.RobustGGM":
        "cleans one square, covariance-like matrix; the checks' tables are not square",
    **{PKG + "deps.drell.pipeline." + path: "a search preset is fitted through execute; its searches run in its own tests"
       for path in ("series_prediction_pipeline.TimeSeriesPredictionPipeline",
                    "series_detection_pipeline.TimeSeriesAnomaly",
                    "series_classification_pipeline.TimeSeriesClassificationPipeline")},
    PKG + "deps.drell.pipeline.search_pipeline_core.DRELLPipeline":
        "a search pipeline: fit delegates to the best estimator that a search (execute) chooses",
    PKG + "deps.drell.pipeline.anomaly_search_pipeline.AnomalyPipeline":
        "an anomaly-model search: fit delegates to the best estimator that a search (execute) chooses",
    PKG + "deps.drell.utils.kpi_root_cause.RootCauseKPI":
        "explains the predictions of a pipeline it is given; it has no fit of its own",
    **{PKG + "deps.drell.anomaly_detection.pipe_tools." + name:
       "a synthetic-anomaly validation scheme: it splits a (train, holdout) pair and is not fitted"
       for name in ("DeviationbasedExtremeOutlier", "LocalizedExtremeOutlier", "TrendOutlier", "VarianceOutlier",
                    "FlatLineOutlier", "ExtremeOutlier", "JitterOutlier", "LevelShiftOutlier")},
    **{PKG + "anomaly_detection.utils.metrics." + name: "a score function over a metric; it is called, not fitted"
       for name in ("TimeColumnScore", "PointAdjustedScore")},
}

# Parameters that get_params reports beyond the constructor's named ones; the constructor takes them
# through its keyword catch-all (so clone and set_params work), and stored callers rely on them.
EXTRA_PARAMS = {
    PKG + "drell.estimators.regression.ensemble_regression.EnsembleRegressor": {"automatic_regression"},
    PKG + "drell.joint_optimizers.auto.automatic_regression.AutoRegression": {"best_estimator_so_far"},
}

# Classes whose set_params departs from scikit-learn's by design: only their
# declared parameters are stored, any other key is ignored without a message (the filter is returned).
LENIENT_SET_PARAMS = {
    PKG + "deps.drell.preprocessing.timeseries." + path for path in (
        "gp_outlier_filter.GaussianProcessFilter", "histogram_outlier_filter.LocalHistogramFilter",
        "spectral_outlier_filter.FFTFilter", "grubbs_outlier_filter.GrubbsTestFilter",
        "median_outlier_filter.MedianFilter", "quartile_outlier_filter.IQRFilter",
        "gaussian_window_outlier_filter.GaussianWindowFilter")
} | {
    # set_params replaces the engine keywords (all_args) by exactly the given keys.
    PKG + "deps.morva.sklearn_wrappers.forecasters.engine_forecaster_wrappers.TarvoForecaster",
    PKG + "tarvo.engine_interpolator.TarvoInterpolator",
    PKG + "tarvo.engine_forecasting_pipeline.ForecastingPipeline",
    *(PKG + "transforms.imputers." + name for name in ("previous", "fill", "next")),
    # set_params forwards or applies only the keys the detector knows.
    PKG + "deps.drell.anomaly_detection.algorithms.local_outlier_detector.LOFNearestNeighborAnomalyModel",
    PKG + "deps.drell.anomaly_detection.algorithms.neighbour_distance_detector.NearestNeighborAnomalyModel",
    PKG + "deps.drell.anomaly_detection.general_detector_wrapper.GeneralizedAnomalyModel",
    PKG + "deps.drell.anomaly_detection.sliding_detector_wrapper.SlidingWindowAnomalyModel",
    PKG + "deps.drell.anomaly_detection.algorithms.pca_residual_q.AnomalyPCA_RESIDUAL_Q",
    PKG + "deps.drell.anomaly_detection.algorithms.pca_hotelling_t2.AnomalyPCA_HOTELLING_T2",
    PKG + "deps.drell.anomaly_detection.algorithms.robust_subspace_detector.AnomalyRobustPCA",
    PKG + "deps.drell.anomaly_detection.graphical_model_detector.GaussianGraphicalModel",
}

# Classes whose set_params keeps a key it does not know as an engine keyword (all_args), which
# get_params then reports, so that a clone carries it.
KEYWORD_SET_PARAMS = {
    PKG + "anomaly_detection.estimators.tarvo.forecast_interval_detector.PointwiseBoundedForecastingDetector",
    PKG + "anomaly_detection.estimators.tarvo.residual_window_detector.WindowedResidualAnomalyDetector",
    PKG + "deps.morva.sklearn_wrappers.ad.interval_bound_detector.PointwiseBoundedAnomalyDetector",
}


# Attributes ending in an underscore that the constructor sets (the class's own state, not fitted state).
CONSTRUCTOR_STATE = {
    PKG + "deps.drell.anomaly_detection.algorithms.mSSA.Mssa": {"ts_"},
    PKG + "deps.drell.anomaly_detection.algorithms.spad.SPAD": {"hist_", "bin_edges_"},
    PKG + "deps.morva.sklearn_wrappers.ad.interval_bound_detector.PointwiseBoundedAnomalyDetector":
        {"n_features_", "n_targets_"},
    PKG + "deps.morva.sklearn_wrappers.forecasters.engine_forecaster_wrappers.TarvoForecaster":
        {"is_exogenous_pipeline_", "n_features_", "n_targets_"},
    PKG + "sklearn.windowed_target_regressors.ZentraWindowTransformedTargetRegressor": {
        "cached_last_window_train_set_", "forecasts_", "is_exogenous_pipeline_", "use_target_columns_"},
    PKG + "sklearn.compact_window_transformers.SmallDataWindowTransformer": {"X_train_last_window_"},
    PKG + "anomaly_detection.estimators.tarvo.residual_window_detector.WindowedResidualAnomalyDetector":
        {"n_targets_", "n_features_"},
    PKG + "anomaly_detection.estimators.tarvo.forecast_interval_detector.PointwiseBoundedForecastingDetector":
        {"n_targets_", "n_features_"},
    PKG + "drell.estimators.time_series.models.MultiTrendToResidualForecaster.MultiTrendToResidualForecaster": {
        "lookback_window_", "is_auto_lookback_win_"},
    PKG + "utils.forecast_series_pipe.TSPipeline": {
        "is_exogenous_pipeline_", "default_exogenous_model_", "exogenous_state_"},
    PKG + "deps.drell.preprocessing.robust_graphical_lasso.RobustGGM": {"lambda_"},
}

# Parameters with a default that the constructor still refuses (given even where only the required ones are).
DEFAULT_REFUSED = {
    **{path: {"steps"} for path in WINDOW_PRESETS + PRED_PRESETS},
    WAD + "_windowed_principal_components.WindowedPCA": {"steps"},
    RAD + "_univariate_graph_lasso_detect.UnivariateGraphLassoAD": {"steps"},
    PKG + "sklearn.row_centering_transformers.StandardRowMeanCenterMTS": {"lookback_window"},
    # the defaults None of the two list-choice inputs are refused by the constructor
    PKG + "deps.drell.time_series.models.difference_ensembler_model.DifferenceFlattenAutoEnsembler":
        {"target_columns", "pred_win"},
    CAUSAL + "mmpc_phases.mmpcBase": {"cond_ind_test"},
    PKG + "deps.drell.pipeline.series_prediction_pipeline.TimeSeriesPredictionPipeline": {"pred_win"},
}

# Classes that clone cannot rebuild, with the reason.
NOT_CLONED = {
    CAUSAL + "mmpc_phases.mmpcBase": "its data set is a constructor argument it does not keep as a parameter "
                                     "(listed as None), and construction hands it to the tester",
}

# Classes whose repr is not "ClassName(...)", with the form it takes.
OWN_REPR = {
    PKG + "sklearn.windowed_target_regressors.ZentraWindowTransformedTargetRegressor": "the repr of its regressor",
    PKG + "deps.drell.pipeline.anomaly_search_pipeline.AnomalyPipeline":
        "the class object's text followed by the attribute dictionary",
}


def recipe_of(cls):
    return RECIPES.get(qualified(cls)) or RECIPES.get(cls.__module__) or recipe()


def build(cls, required_only=False):
    params = recipe_of(cls)["params"]()
    if required_only:  # the constructor's defaults for every argument that has one
        signature = inspect.signature(cls.__init__).parameters
        refused = DEFAULT_REFUSED.get(qualified(cls), set())
        params = {k: v for k, v in params.items()
                  if k in signature and (signature[k].default is inspect.Parameter.empty or k in refused)}
    return cls(**params)


def fit_args(cls, frame=False):
    X = pd.DataFrame(X_TABLE.copy(), columns=["a", "b", "c"]) if frame else X_TABLE.copy()
    if recipe_of(cls)["data"]:
        X = recipe_of(cls)["data"]()
    if recipe_of(cls)["y"]:
        target = Y_LABELS if recipe_of(cls)["labels"] else Y_VECTOR
        return X, (pd.Series(target.copy(), name="y") if frame else target.copy())
    return X, None


def fitted(cls, X=None, y=None):
    if qualified(cls) in NOT_FITTED:
        pytest.skip(NOT_FITTED[qualified(cls)])
    if X is None:
        X, y = fit_args(cls)
    est = build(cls)
    args = (X,) if y is None else (X, y)
    assert est.fit(*args, **recipe_of(cls)["fit_params"]) is est
    return est


# Classes whose outputs are read through other methods than transform and predict.
OUTPUT_METHODS = {
    PKG + "deps.drell.anomaly_detection.algorithms.extended_isolation_forest.ExtendedIsolationForest": ("anomaly_score",),
    CAUSAL + "MMPC.MMPC": ("get_weighted_causes",),
    PKG + "deps.drell.anomaly_detection.algorithms.kde.KDE": ("anomaly_score",),
    PKG + "deps.drell.anomaly_detection.algorithms.mSSA.Mssa": ("anomaly_score",),
    PKG + "deps.drell.anomaly_detection.algorithms.spad.SPAD": ("anomaly_score",),
    PKG + "deps.drell.anomaly_detection.algorithms.timeseries_isolation_forest.TSIsolationForest":
        ("decision_function",),
    PKG + "deps.drell.anomaly_detection.algorithms.local_outlier_extension.ExtendedLocalOutlierFactor":
        ("fit_predict_score",),
    PKG + "deps.drell.anomaly_detection.algorithms.weighted_score_ensembler.WeightedEnsembler": ("anomaly_score",),
    PKG + "deps.drell.anomaly_detection.algorithms.pgscps_solver.GraphPgscps": ("mahalanobis",),
    PKG + "deps.drell.anomaly_detection.algorithms.quic_solver.GraphQUIC": ("mahalanobis",),
    PKG + "deps.drell.anomaly_detection.algorithms.anomaly_pca.AnomalyPCA": ("decision_function",),
    PKG + "deps.drell.anomaly_detection.algorithms.robust_covariance_detector.ExtendedMinCovDet": ("mahalanobis",),
    PKG + "deps.drell.anomaly_detection.algorithms.graph_lasso_detector.AnomalyGraphLasso": ("mahalanobis",),
    PKG + "deps.drell.anomaly_detection.algorithms.hbos.HBOS": ("decision_function",),
    PKG + "deps.drell.anomaly_detection.algorithms.spad_extended.ExtendedSPAD": ("decision_function",),
    PKG + "deps.drell.anomaly_detection.algorithms.sparse_structure_detector.SparseStructureLearning": (
        "anomaly_score", "featurewise_anomaly_score"),
    PKG + "deps.drell.anomaly_detection.algorithms.partition_forest_detector.RandomPartitionForest": (
        "anomaly_score",),    PKG + "deps.drell.time_series.utils.extended_window_detect.ExtendedWindowAD": ("anomaly_score",),
}


# Classes whose outputs are read without data: what a causal estimator learned.
LEARNED_OUTPUTS = {
    PKG + "deps.morva.ml.causal_modeling.algorithms.l0hawkes.L0HawkesNh":
        ("get_weighted_causes", "get_base_intensities", "get_decay_parameters"),
    CAUSAL + "sru.SRU": ("compute_weighted_graph",),
}


def outputs(est, X):
    """The results of the estimator's transform and predict on X (or of its OUTPUT_METHODS)."""
    if qualified(type(est)) in LEARNED_OUTPUTS:
        return {m: getattr(est, m)() for m in LEARNED_OUTPUTS[qualified(type(est))]}
    methods = OUTPUT_METHODS.get(qualified(type(est))) or [m for m in ("transform", "predict") if hasattr(est, m)]
    assert methods, "neither transform nor predict"
    return {m: getattr(est, m)(X) for m in methods}


def assert_same(a, b, where="output"):
    assert type(a) is type(b), f"{where}: {type(a).__name__} != {type(b).__name__}"
    if isinstance(a, (tuple, list)):
        assert len(a) == len(b), where
        for i, (u, v) in enumerate(zip(a, b)):
            assert_same(u, v, f"{where}[{i}]")
    elif isinstance(a, dict):
        assert list(a) == list(b), where
        for k in a:
            assert_same(a[k], b[k], f"{where}[{k!r}]")
    elif isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, np.ndarray):
        np.testing.assert_array_equal(a, b, err_msg=where)
    elif isinstance(a, BaseEstimator):
        assert_same(a.get_params(deep=False), b.get_params(deep=False), f"{where}.get_params()")
    elif isinstance(a, _BaseScorer):  # clone deep-copies a scorer parameter
        assert (a._score_func, a._sign, a._kwargs) == (b._score_func, b._sign, b._kwargs), where
    else:
        assert a is b or a == b, f"{where}: {a!r} != {b!r}"


# Fitted attributes that the constructor sets to None (the class's documented state before fit).
NONE_BEFORE_FIT = {
    PKG + "deps.drell.anomaly_detection.algorithms.pca_residual_q.AnomalyPCA_RESIDUAL_Q": {"pca", "scaler"},
    PKG + "deps.drell.anomaly_detection.algorithms.pca_hotelling_t2.AnomalyPCA_HOTELLING_T2": {"pca", "scaler"},
    PKG + "deps.drell.anomaly_detection.algorithms.robust_subspace_detector.AnomalyRobustPCA": {
        "scaler", "trainX", "train_mean", "train_std"},
    PKG + "deps.drell.anomaly_detection.algorithms.univariate_hotelling_detector.UnivariateHotteling": {
        "avg", "var", "anomaly_score_threshold"},
    PKG + "deps.drell.anomaly_detection.algorithms.hotelling_squared_detector.HotellingT2": {
        "train_num_col", "train_num_rows", "train_mean", "train_cov"},
    PKG + "deps.drell.tree.tree_of_models.ModelTree": {"tree_"},
    PKG + "deps.drell.anomaly_detection.algorithms.sampled_svdd.SampleSVDD": {"clf_"},
    PKG + "utils.forecast_series_pipe.TSPipeline": {"future_exogenous_cache_"},
    PKG + "deps.drell.anomaly_detection.graphical_model_detector.GaussianGraphicalModel": {
        "location_", "train_sample_cov_"},
}


def fitted_attributes(est):
    """scikit-learn's mark of fitted state: public attributes ending in an underscore."""
    own = CONSTRUCTOR_STATE.get(qualified(type(est)), set())
    unset = NONE_BEFORE_FIT.get(qualified(type(est)), set())
    return sorted(k for k, v in vars(est).items() if k.endswith("_") and not k.startswith("_") and k not in own
                  and not (k in unset and v is None))


def assert_unfitted(got, fresh, where="estimator"):
    """`got` holds no fitted state: nothing beyond what a new instance `fresh` holds, apart from the
    parameters it was given, and no nested estimator with a fitted attribute."""
    assert type(got) is type(fresh), where
    params = got.get_params(deep=False)
    assert sorted(set(vars(got)) - set(vars(fresh)) - set(params)) == [], f"{where} carries fitted state"
    assert fitted_attributes(got) == [], where
    theirs = fresh.get_params(deep=False)
    for name, value in params.items():
        mate = theirs.get(name)
        if isinstance(value, BaseEstimator) and type(mate) is type(value):
            assert_unfitted(value, mate, f"{where}.{name}")
        else:  # estimators given in a list (steps, base models) or not held by a new instance
            for i, inner in enumerate(estimators_in(value)):
                assert_unfitted(inner, clone(inner), f"{where}.{name}[{i}]")


def estimators_in(value):
    if isinstance(value, BaseEstimator):
        yield value
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from estimators_in(item)


IDS = [qualified(c) for c in CLASSES]
each_class = pytest.mark.parametrize("cls", CLASSES, ids=IDS)


# ------------------------------------------------------------------ the checks

def test_every_module_imports():
    assert IMPORT_FAILURES == {}
    assert len(CLASSES) > 30  # the walk reached the estimator modules


def test_the_tables_name_package_classes():
    names = set(IDS) | {c.__module__ for c in CLASSES}
    assert sorted(set(RECIPES) - names) == [] and sorted(
        (set(NOT_FITTED) | set(EXTRA_PARAMS) | set(CONSTRUCTOR_STATE) | set(OWN_REPR) | set(DEFAULT_REFUSED)
         | set(NONE_BEFORE_FIT) | set(OUTPUT_METHODS) | set(NOT_CLONED)) - names) == []
    assert sorted((LENIENT_SET_PARAMS | KEYWORD_SET_PARAMS) - names) == []


@each_class
def test_constructor_signature_matches_get_params(cls):
    names = {name for name, p in inspect.signature(cls.__init__).parameters.items()
             if name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)}
    params = set(build(cls).get_params(deep=False))
    assert params == names | EXTRA_PARAMS.get(qualified(cls), set())


@each_class
def test_clone_before_and_after_fit(cls):
    if qualified(cls) in NOT_CLONED:
        pytest.skip(NOT_CLONED[qualified(cls)])
    est = build(cls)
    before = clone(est)
    assert before is not est
    assert_same(before.get_params(deep=False), est.get_params(deep=False), "clone(unfitted).get_params()")
    assert_unfitted(before, build(cls))
    est = fitted(cls)
    after = clone(est)
    assert after is not est
    assert_same(after.get_params(deep=False), est.get_params(deep=False), "clone(fitted).get_params()")
    assert_unfitted(after, build(cls))


@each_class
def test_pickle_after_fit_keeps_outputs(cls):
    est = fitted(cls)
    blob = pickle.dumps(est)
    X = fit_args(cls)[0]
    expected = outputs(est, X)
    restored = pickle.loads(blob)
    assert type(restored) is cls
    assert_same(outputs(restored, X), expected)


@each_class
def test_repr_before_and_after_fit(cls):
    if qualified(cls) in OWN_REPR:
        pytest.skip(OWN_REPR[qualified(cls)])
    text = repr(build(cls))
    assert isinstance(text, str) and text.startswith(cls.__name__ + "(")
    if qualified(cls) not in NOT_FITTED:
        assert repr(fitted(cls)).startswith(cls.__name__ + "(")


def _changed(value):
    if isinstance(value, bool):
        return not value
    if isinstance(value, (int, float)):
        return value + 1
    return value + "_changed"


# set_params applies a fixed set of the detector's own keys; nested keys are ignored.
NESTED_IGNORED = {PKG + "deps.drell.anomaly_detection.algorithms.robust_subspace_detector.AnomalyRobustPCA",
                  # bins, or the projection's own keys without the pca_model__ prefix
                  PKG + "deps.drell.anomaly_detection.algorithms.spad_extended.ExtendedSPAD",
                  # its constructor builds the steps: a clone rebuilds them from the plain parameters
                  PKG + "deps.drell.time_series.models.difference_ensembler_model.DifferenceFlattenAutoEnsembler"}


@each_class
def test_set_params_of_a_nested_parameter(cls):
    if qualified(cls) in NESTED_IGNORED:
        pytest.skip("set_params ignores nested keys")
    est = build(cls)
    nested = [k for k, v in est.get_params(deep=True).items() if "__" in k]
    if not nested:
        pytest.skip("no parameter holds an estimator")
    simple = [k for k in nested if isinstance(est.get_params(deep=True)[k], (bool, int, float, str))
              and est.get_params(deep=True)[k] == est.get_params(deep=True)[k]]  # NaN changes to NaN
    key = (simple or nested)[0]
    owner, leaf = key.rsplit("__", 1)
    old = est.get_params(deep=True)[key]
    new = _changed(old) if simple else old
    assert est.set_params(**{key: new}) is est
    deep = est.get_params(deep=True)
    assert deep[key] == new and getattr(deep[owner], leaf) == new
    assert_same(clone(est).get_params(deep=True)[key], new, key)


@each_class
def test_set_params_with_an_unknown_key(cls):
    est = build(cls)
    if qualified(cls) in LENIENT_SET_PARAMS:
        before = est.get_params(deep=False)
        assert est.set_params(no_such_parameter=1) is est
        assert est.get_params(deep=False) == before and not hasattr(est, "no_such_parameter")
    elif qualified(cls) in KEYWORD_SET_PARAMS:
        assert est.set_params(no_such_parameter=1) is est
        assert est.get_params(deep=False)["no_such_parameter"] == 1 and clone(est).get_params()["no_such_parameter"] == 1
    else:
        with pytest.raises(ValueError):
            est.set_params(no_such_parameter=1)


@each_class
def test_no_mutable_default_is_shared(cls):
    a, b = build(cls, required_only=True), build(cls, required_only=True)
    pa, pb = a.get_params(deep=False), b.get_params(deep=False)
    shared = sorted(k for k, v in pa.items()
                    if isinstance(v, (list, dict, set, bytearray, np.ndarray)) and v is pb[k])
    assert shared == [], f"two new instances hold one object as {shared}"


@pytest.mark.parametrize("kind", ["array", "frame"])
@each_class
def test_inputs_are_left_unchanged(cls, kind):
    if kind == "frame" and not recipe_of(cls)["frames"]:
        pytest.skip("takes no data frame")
    X, y = fit_args(cls, frame=kind == "frame")
    X_before, y_before = copy.deepcopy(X), copy.deepcopy(y)
    est = fitted(cls, X, y)
    outputs(est, X)
    assert_same(X, X_before, "X")
    assert_same(y, y_before, "y")
