"""What a fresh star import of each module with names made on first read gives: the names its
body defines and imports, and, for a module whose package reads its names when it binds them (the
relationship presets), the names that the package's reads bind.  A module that gains or loses a
lazy name, or a name of its star import, changes this table with it."""

STAR_IMPORT_NAMES = {
    "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._bagging_detect": [
        "Base", "Flatten", "TSStandardScaler",
    ],
    "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._random_forest_detect": [
        "Base", "Flatten", "TSStandardScaler",
    ],
    "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._xgb_detect": [
        "Base", "Flatten", "TSStandardScaler",
    ],
    "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad._univariate_graph_lasso_detect": [
        "Flatten", "GaussianGraphicalModel", "GeneralizedAnomalyModel", "GraphLassoAD", "GraphQUIC",
        "UnivariateGraphLassoAD",
    ],
    "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._extended_windowed_svm": [
        "RANDOM_STATE", "params",
    ],
    "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._windowed_detectors": [
        "RANDOM_STATE", "WindowedIsolationForest", "WindowedNN",
    ],
    "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._windowed_isolation_extended": [
        "DataStationarizer", "ExtendedBase", "Flatten", "GeneralizedAnomalyModel", "RANDOM_STATE",
    ],
    "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._windowed_local_outlier": [
        "RANDOM_STATE",
    ],
    "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._windowed_principal_components": [
        "RANDOM_STATE",
    ],
    "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._windowed_series_isolation": [
        "RANDOM_STATE",
    ],
    "zentra_ts_libs.anomaly_detection.estimators.utils.engine_detect_utils": [
        "EXOGENOUS_MODELS", "TarvoVADizer", "logger", "logging", "morva",
    ],
    "zentra_ts_libs.anomaly_detection.model_selection.metric_preparation": [
        "ANOMALY", "accuracy_score_with_time_column", "balanced_accuracy_score_with_time_column",
        "get_pa_metric", "get_scorer_", "pr_auc_score", "roc_auc_score", "score_with_time_column",
    ],
    "zentra_ts_libs.deps.drell.active_learning.ActiveLabelling": [
        "ImbActiveLearner", "LabelOracle", "LabelQueryStrategy", "random",
    ],
    "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver": [
        "approximate_newton_direction", "armijo_step", "graph_quic", "soft_threshold",
    ],
    "zentra_ts_libs.deps.drell.failure_prediction.preprocessing": [
        "generate_failure_targets", "generate_key_col",
    ],
    "zentra_ts_libs.deps.drell.feature_engineering.event_counters": [
        "ConsecutiveEventCount", "DaysSinceLastEvent", "LOGGER",
    ],
    "zentra_ts_libs.deps.drell.feature_engineering.feature_engineering": [
        "MovingAverage",
    ],
    "zentra_ts_libs.deps.drell.feature_engineering.feature_synthesis": [
        "LOGGER", "combination_rule_dict", "construct_combination_feature", "construct_features",
        "construct_transformation_feature", "construct_ts_rolling_feature", "func_combinations",
        "func_combinations_expression", "func_transform", "func_transform_expression", "rolling_transform",
        "rolling_transform_expression", "rolling_transform_param", "transformations_rule_dict",
    ],
    "zentra_ts_libs.deps.drell.feature_engineering.timeseries.calendar_features": [
        "DateTimeFeatureExtractor",
    ],
    "zentra_ts_libs.deps.drell.feature_engineering.timeseries.feature_gap_interpolation": [
        "FeatureInterpolation", "LOGGER",
    ],
    "zentra_ts_libs.deps.drell.feature_engineering.timeseries.rolling_statistics_features_parallel": [
        "advance_summary_statistics", "correlation_statistics", "covariance_statistics",
        "higher_order_summary_statistics", "mapper", "simple_summary_statistics",
        "single_asset_bivariate_summary", "single_asset_univariate_summary",
    ],
    "zentra_ts_libs.deps.drell.imputation.model_based_imputer": [
    ],
    "zentra_ts_libs.deps.drell.imputation.pipe_tools": [
        "FitFailedWarning", "ImputationKFold", "MARImputationKFold", "MCARImputationKFold",
        "MNARImputationKFold", "Parallel", "TsIIDConsecutiveKFold", "TsVariableConsecutiveKFold", "check_cv",
        "check_scoring", "clone", "cross_val_score_impute", "cross_validate_impute", "delayed",
        "format_exception_only", "indexable", "is_classifier", "logger", "math", "numbers", "random", "sample",
        "sklearn", "sp", "time", "warnings",
    ],
    "zentra_ts_libs.deps.drell.imputation.window_flat_imputers": [
        "FlattenImputer", "PreMLImputer", "TSImputer",
    ],
    "zentra_ts_libs.deps.drell.pipeline.anomaly_search_pipeline": [
        "AnomalyPipeline", "DRELLPipeline", "LOGGER", "custom_loss_func",
    ],
    "zentra_ts_libs.deps.drell.pipeline.series_prediction_pipeline": [
        "DRELLPipeline", "Forecaster", "TimeSeriesPredictionPipeline", "TimeSeriesTrainTestSplit",
        "make_ts_scorer", "search_pipeline_core",
    ],
    "zentra_ts_libs.deps.drell.preprocessing.density_based_pruning": [
        "prob_density_based_density_based_pruning", "remove_rows_based_on_single_attribute_prob",
    ],
    "zentra_ts_libs.deps.drell.preprocessing.frame_scalers": [
        "StandardScaler", "min_max_scaler", "standard_scaler",
    ],
    "zentra_ts_libs.deps.drell.preprocessing.per_unit_scaler": [
        "AssetScaler", "StandardScaler",
    ],
    "zentra_ts_libs.deps.drell.preprocessing.timeseries.percentile_approximation": [
        "PercentileApproximator", "Sampler",
    ],
    "zentra_ts_libs.deps.drell.preprocessing.timeseries.piecewise_aggregate_approximation": [
        "PiecewiseAggregateApproximation", "Sampler", "piecewise_aggregate_mean",
    ],
    "zentra_ts_libs.deps.drell.preprocessing.timeseries.symbolic_approximation": [
        "Sampler", "SymbolicAggregateApproximation", "get_symbolicaggregation",
    ],
    "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms": [
        "AdvancedSummaryStatistics", "DataTransformer", "DifferenceFlatten", "DifferenceFlattenX",
        "DifferenceNormalizedFlatten", "DivisionFlatten", "DivisionFlattenX", "FFTFeatures", "FUNC_LIST_ASS",
        "FUNC_LIST_FFT", "FUNC_LIST_HOF", "FUNC_LIST_UNION", "FUNC_LIST_WT", "Flatten",
        "HigherOrderStatistics", "LocalizedFlatten", "LocalizedFlattenX", "NormalizedFlatten",
        "NormalizedFlattenX", "PD_FUNC_LIST_HOF", "PD_FUNC_LIST_SS", "PD_FUNC_LIST_UNION",
        "RandomTimeSeriesFeatures", "RandomTimeTensorTransformer", "SummaryStatistics", "TargetTransformer",
        "TensorAggregateTransformer", "TensorFlattenTransformer", "TimeSeriesFeatureUnion",
        "TimeTensorTransformer", "WaveletFeatures", "customTimeSeriesFeatures", "get_max_lookback", "mapper",
    ],
    "zentra_ts_libs.deps.drell.time_series.anomaly_run_driver": [
        "AnomalyAlgoAction", "AnomalyAlgorithmType", "AnomalyEstimatorAction", "AnomalyExecutionModeAction",
        "AnomalyExecutionModeType", "AnomalyScoringAlgoAction", "AnomalyScoringAlgorithmType",
        "AnomalyScoringPredictionType", "Counter", "DEFAULT_TIME_FORMAT", "DagAction", "DataStationarizer",
        "DeepAD", "MAX_COLUMN_SIZE", "MAX_DATA_SIZE", "MAX_MISSING_VALUES_RATIO", "MIN_DATA_SIZE",
        "OBSERVATION_WINDOW_SIZE", "PredAD", "PredTypeAction", "ReconstructADAlgorithmType",
        "RelationshipADAlgorithmType", "TSPDAGType", "Translation_residual_detector",
        "UNIFORM_SAMPLING_THRESHOLD", "WindowADAlgorithmType", "anomaly_run_driver",
        "anomaly_run_driver_wrapper", "generate_tsp_models", "get_reconstructad_anomaly_estimator",
        "get_relationshipad_anomaly_estimator", "get_sklearn_str_repr", "get_windowad_anomaly_estimator",
        "intelligent_lookback_window", "is_present", "lookback_win_type", "main", "run_timeseries_deepad",
        "run_timeseries_reconstructAD", "run_timeseries_relationshipAD", "run_timeseries_windowad",
        "train_test_split",
    ],
    "zentra_ts_libs.deps.drell.time_series.pipeline._deep_detect": [
        "DeepAD", "LOGGER", "PredAD", "clone",
    ],
    "zentra_ts_libs.deps.drell.time_series.pipeline._forecaster": [
        "FeatureUnion", "Forecaster", "LOGGER", "Pipeline", "check_model_type_is_dl", "get_max_lookback",
        "neg_mean_absolute_error_scorer",
    ],
    "zentra_ts_libs.deps.drell.time_series.pipeline._pred_detect": [
        "Forecaster", "LOGGER", "PredAD",
    ],
    "zentra_ts_libs.deps.drell.time_series.pipeline._reconstruct_detect": [
        "LOGGER", "Pipeline", "ReconstructAD",
    ],
    "zentra_ts_libs.deps.drell.time_series.pipeline._relationship_detect": [
        "LOGGER", "Pipeline", "RelationshipAD",
    ],
    "zentra_ts_libs.deps.drell.time_series.pipeline._window_detect": [
        "LOGGER", "Pipeline", "WindowAD",
    ],
    "zentra_ts_libs.deps.drell.time_series.utils.extended_window_detect": [
        "ExtendedWindowAD", "WindowAD",
    ],
    "zentra_ts_libs.deps.drell.time_series.utils.reconstruction_detector_catalog": [
        "get_reconstructad_anomaly_estimator",
    ],
    "zentra_ts_libs.deps.drell.time_series.utils.relationship_detector_catalog": [
        "get_relationshipad_anomaly_estimator",
    ],
    "zentra_ts_libs.deps.drell.time_series.utils.window_detector_catalog": [
        "RANDOM_STATE", "get_windowad_anomaly_estimator", "get_windowad_pipelines",
    ],
    "zentra_ts_libs.deps.drell.tree.tree_of_models": [
        "ModelTree", "deepcopy",
    ],
    "zentra_ts_libs.deps.drell.utils.classifier_preparation": [
        "prepare_classifier",
    ],
    "zentra_ts_libs.deps.drell.utils.classifier_stage_graph": [
        "RANDOM_STATE", "get_ac_dag", "get_aic_dag",
    ],
    "zentra_ts_libs.deps.drell.utils.data_split_tools": [
        "data_label_split", "is_present", "load_seasonal_trend", "np", "os", "random_train_test_split",
        "train_test_split",
    ],
    "zentra_ts_libs.deps.drell.utils.detector_stage_graph": [
        "RANDOM_STATE", "pyod_algorithms",
    ],
    "zentra_ts_libs.deps.drell.utils.episode_feature_tools": [
        "AVOID_FUNC", "CWT_FEATURES", "ENTROPY_FEATUES", "EXPENSIVE_FEATURES", "FEATURE_CALC_MAPPER",
        "FFT_FEATURES", "QUANTILE_FEATURES", "STATISTICAL_FEATURES", "breakdown_tsfresh_params", "drell",
        "extractors_list", "generate_param_grid", "get_feature_calc_mapper", "logger",
        "split_params_and_execute", "tsf",
    ],
    "zentra_ts_libs.deps.drell.utils.forecaster_stage_graph": [
        "LOGGER", "NoOp", "RANDOM_STATE", "get_DL_forcaster_dag", "get_ML_forcaster_dag",
        "get_benchmarked_ML_forcaster_dag", "get_debugging_dag", "get_extended_ML_forcaster_dag",
        "get_fast_ML_forecaster_dag", "get_stats_forcaster_dag", "get_timeseries_DL_forcaster_dag",
        "lgbm_installed", "logging", "tf_installed", "xgboost_installed",
    ],
    "zentra_ts_libs.deps.drell.utils.kpi_root_cause": [
        "DRELLPipeline", "RootCauseKPI", "get_feature_calc_mapper",
    ],
    "zentra_ts_libs.deps.drell.utils.kpi_tree_tools": [
        "get_config_from_string", "get_feature_calc_mapper", "tabulate", "temporal_feature_tree_kpi",
    ],
    "zentra_ts_libs.deps.drell.utils.matrix_plotting": [
        "LOGGER", "draw_matrix", "plot_matrix",
    ],
    "zentra_ts_libs.deps.drell.utils.object_storage_client": [
        "LOGGER", "REQUEST_TIMEOUT", "boto3client", "boto3resource", "creds_details", "csv_to_pandasdf",
        "nexo_cos_s3_transfer_agent",
    ],
    "zentra_ts_libs.deps.drell.utils.pipeline_storage": [
        "MAX_EXTRACTED_BYTES", "load_model", "load_pipeline", "load_pipeline_from_cos", "save_pipeline",
        "sklearn_pipeline_save",
    ],
    "zentra_ts_libs.deps.drell.utils.regressor_stage_graph": [
        "get_MIMO_complete_flat_dag", "get_MIMO_flat_dag", "get_flat_dag", "get_lgbm_dag",
        "get_lgbm_multi_dag", "get_multi_output_flat_dag", "get_multi_output_tiny_dag",
        "get_regression_chain_flat_dag", "get_regression_chain_tiny_dag", "get_tiny_dag", "get_xgb_dag",
        "get_xgboost_multi_dag", "lgbm_dag", "lgbm_multi_dag",
    ],
    "zentra_ts_libs.deps.drell.utils.series_analysis_tools": [
        "acf", "adf_stationarity_test", "check_duplicate", "check_duplicate_all", "check_model_type_is_dl",
        "check_object_is_estimator", "diff", "find", "freq_zero_crossing", "frequency_spectrum",
        "get_frequency", "get_max_lookback", "get_optimized_n_jobs", "is_constant", "kpss_stationarity_test",
        "lookback_feature_importance", "order_lookback", "recommend_lookback", "recommend_lookback_MTS",
        "recommend_ndiffs", "recommend_seasonal_period", "seasonality_test", "smape", "stationarity_test",
        "update_best_score",
    ],
    "zentra_ts_libs.deps.drell.utils.visualization": [
        "plot_confusion_matrix", "plot_ts_train_test",
    ],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.benchmark_data_adapters": [
        "Brannoc4KSubsetDataset", "BrannocDataset", "CloudDataset", "Data", "Dataset", "Dense10Dataset",
        "Sparse5Dataset", "tes", "time_series",
    ],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.datasets": [
        "SockShopDataset",
    ],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_data_model": [
        "Inputdata", "abc", "mts", "tes",
    ],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.event_input_adapters": [
        "InputAdapterRawToEncoded", "MORVA_TIMESTAMP_COLNAME", "PADDING_INDEX_MARKER", "embedder",
        "staticPCAEmbedder", "timeEquidistantToWindowed", "timeStampedToTimeEquidistant",
    ],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.l0hawkes": [
        "CausalityEstimator", "L0Hawkes", "L0HawkesInputDatatypeAdapter", "L0HawkesNh", "hawkes_report_tools",
        "l0hawkeslib", "morva", "multi_time_series", "tes", "time_series",
    ],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.algorithms.sru": [
        "CausalityEstimator", "SRU", "SRUInputDatatypeAdapter", "multi_time_series", "os", "tes",
        "time_series",
    ],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking": [
        "EXP_ONE_HOT_ENCODINGS", "EXP_STATIC_EMBEDDINGS", "SearchAndRankWindowedEmbeddings", "mmd",
    ],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.example_shared_tools": [
        "DEVSET_FILENAMES", "DEVSET_JID", "DEVSET_SIMID", "DEVSET_X_KEY", "DEVSET_Y_KEY", "DEVSET_Y_ORIG_KEY",
        "INP_STDDIMS", "INP_STDSCALER", "METASET_FILENAMES", "METASET_JID", "METASET_SIMID", "METASET_X_KEY",
        "METASET_Y_KEY", "METASET_Y_ORIG_KEY", "TESTSET_FILENAMES", "TESTSET_JID", "TESTSET_SIMID",
        "TESTSET_X_KEY", "TESTSET_Y_KEY", "TESTSET_Y_ORIG_KEY", "TRAINSET_DESCR_KEY", "TRAINSET_FILENAMES",
        "TRAINSET_JID", "TRAINSET_SIMID", "TRAINSET_X_KEY", "TRAINSET_Y_DESCR_KEY", "TRAINSET_Y_KEY",
        "TRAINSET_Y_ORIG_KEY", "W2V_WEMB_DATA", "W2V_WEMB_INDEX", "WORD_EMBED_LOOKUP", "X_STDSCALER",
        "ZEROPAD_TOKEN", "generate_data_definition", "get_total_input_dim", "show_3D_scatter",
        "show_3D_scatter_color",
    ],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.incident_similarity_runner": [
        "compute_dropped_score", "distance_hostnames", "find_incident_indices",
        "incident_descandhostnames_pairwise_bleu", "incident_desconly_pairwise_bleu", "listify_hostname",
        "obtain_datacenter", "read_task_file", "return_similarity_scores", "sub_select",
    ],
    "zentra_ts_libs.deps.morva.ml.causal_modeling.models.SruRecurrentNet": [
        "train_SruRecurrentNet",
    ],
    "zentra_ts_libs.deps.morva.ml.dl.RecurrentSequenceEstimator": [
        "RecurrentSequenceEstimator",
    ],
    "zentra_ts_libs.deps.morva.ml.dl.multiseries_attention": [
        "BiLSTMAttention", "Config", "LSTMAttention", "MTSAttention",
    ],
    "zentra_ts_libs.deps.morva.ml.dl.sequence_attention_model": [
        "BiLSTMAttention", "LSTMAttention", "LSTMSequenceAttention", "pad_sequences",
    ],
    "zentra_ts_libs.deps.morva.observations": [
        "BoundTimeSeries", "builder", "dtypes", "observations",
    ],
    "zentra_ts_libs.deps.morva.sklearn_wrappers.ad.interval_bound_detector": [
        "EXOGENOUS_MODELS", "PointwiseBoundedAnomalyDetector", "RUNMODE_BENCHMARK", "RUNMODE_TEST",
        "TarvoVADizer", "logger", "logging", "morva", "pickle",
    ],
    "zentra_ts_libs.deps.morva.sklearn_wrappers.forecasters.engine_forecaster_wrappers": [
        "EXOGENOUS_MODELS", "TarvoForecaster", "TarvoUtils", "kx", "logger", "logging", "os", "pickle",
        "zentra_ts_libs",
    ],
    "zentra_ts_libs.deps.morva.sklearn_wrappers.transformers.engine_transformer": [
        "TarvoTransformer", "logger", "logging", "morva", "morva_interpolators", "morva_transformers",
    ],
    "zentra_ts_libs.deps.morva.sklearn_wrappers.utils.detect_utils": [
        "EXOGENOUS_MODELS", "RUNMODE_BENCHMARK", "RUNMODE_INTEGRATION", "RUNMODE_TEST", "TarvoVADizer",
        "logger", "logging", "zentra_ts_libs",
    ],
    "zentra_ts_libs.drell.estimators.regression.prediction_interval_estimation": [
        "PredictiveUncertaintyEstimator",
    ],
    "zentra_ts_libs.drell.estimators.utils.time_series": [
        "AutoRegression", "BaseEstimator", "EnsembleRegressor", "MODEL_TYPES_SUPPORTED_AS_ESTIMATOR",
        "MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING", "Messages", "check_model_type_is_dl",
        "check_object_is_estimator", "cpu_count", "get_max_lookback", "get_optimized_n_jobs",
        "prepare_regressor",
    ],
    "zentra_ts_libs.drell.imputers.window_flat_imputers": [
    ],
    "zentra_ts_libs.drell.joint_optimizers.utils.regressor_stage_graph": [
        "get_MIMO_complete_flat_dag", "get_MIMO_flat_dag", "get_flat_dag", "get_lgbm_dag",
        "get_lgbm_multi_dag", "get_multi_output_flat_dag", "get_multi_output_tiny_dag",
        "get_optimised_multi_output_flat_dag", "get_regression_chain_flat_dag",
        "get_regression_chain_tiny_dag", "get_tiny_dag", "get_xgb_dag", "get_xgboost_multi_dag",
    ],
    "zentra_ts_libs.fenna.windowed_isolation_op": [
        "Flatten", "GeneralizedAnomalyModel", "RANDOM_STATE", "WindowedIsolationForest", "fenna",
        "get_schema_feature_columns", "get_schema_lookback_win", "get_schema_pred_win",
        "get_schema_scoring_method", "get_schema_target_columns", "get_schema_time_column",
        "get_schema_two_steps", "model_to_be_wrapped", "schema_distance_metric", "schema_observation_window",
        "schema_scoring_threshold", "schema_store_lookback_history",
    ],
    "zentra_ts_libs.tarvo.engine_forecast_tools": [
        "TarvoUtils", "logger", "logging", "math", "os",
    ],
}
