// Windowed ensemble forecasters: a step list of windowing transformers and a final
// regressor, with value-scale schemes, stored look-back history, exogenous look-ahead
// columns, sliding-window, recursive and multi-output prediction and prediction
// intervals; and the three ready-made flatten auto-ensemblers.  The parts live in
// flatten_ensemble_estimators/ (see its header).
#include "flatten_ensemble_estimators/flatten_ensemble_estimators.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace fe = flatten_ensemble_estimators;

namespace flatten_ensemble_estimators {
// One name table shared by the sources of this namespace: the ensemblers call `prepare_regressor`,
// `get_optimized_n_jobs` and the base class through it.
zp::Globals G;
}

ZENTRA_MODULE(m) {
    m.doc() = "Windowed ensemble forecasters: a windowing transformer and a regressor that forecasts the next "
              "horizon rows of the target columns from each look-back window.";
    fe::G.bind(m);
    // The ensembler constructors look up `get_optimized_n_jobs` and `prepare_regressor` by these
    // exact strings, so renaming or dropping an entry shows up only when a forecaster is
    // constructed, not when this is compiled.
    zp::import_names(m, "zentra_ts_libs.drell.estimators.utils.time_series",
                     {"check_model_type_is_dl", "check_object_is_estimator", "get_max_lookback",
                      "get_optimized_n_jobs", "prepare_regressor"});
    zp::import_names(m, "zentra_ts_libs.utils.score", {"Score"});
    zp::import_names(m, "zentra_ts_libs.drell.estimators.regression.ensemble_regression", {"EnsembleRegressor"});
    zp::import_names(m, "zentra_ts_libs.drell.joint_optimizers.auto.automatic_search_base", {"DRELLAutoPipeline"});
    zp::import_names(m, "zentra_ts_libs.drell.joint_optimizers.cv.series_train_test_split",
                     {"TimeSeriesTrainTestSplit"});
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});
    zp::import_names(m, "zentra_ts_libs.drell.transformers.feature_engineering.base", {"TargetTransformer"});
    zp::import_names(m, "zentra_ts_libs.drell.transformers.preprocessing.window_tensor_transforms",
                     {"Flatten", "LocalizedFlatten", "LocalizedFlattenX", "DifferenceFlatten", "DifferenceFlattenX",
                      "NormalizedFlatten", "DifferenceNormalizedFlatten"});

    // The class name is a lookup key as well: `define_ensemblers` fetches the base from the module
    // under it, and the ensembler constructor finds the base `__init__` through it.
    zp::ClassBuilder c(
        m, "DRELLTimeSeriesEstimator", {zp::lib::sklearn_base().attr("BaseEstimator")},
        "A wrapper of a scikit-learn pipeline that accommodates transformers which modify both X and y, as "
        "time-series modelling requires: the transformer steps turn a series table into one flat row per "
        "look-back window with the next horizon rows of the target columns, and the last step, a regressor, "
        "learns to map the first onto the second.");
    c.init<fe::ForecasterParams>(fe::init_forecaster,
                                 "Stores the step list, the column roles, the window settings and the options; "
                                 "only the extra keyword `estimator` of the further keywords is kept.");
    // Each of these calls adds its group of methods to the same builder, so they all have to come
    // before finish().
    fe::define_fitting(c);
    fe::define_schemes(c);
    fe::define_forecast(c);
    fe::define_multi_step(c);
    fe::define_intervals(c);
    fe::define_parameters(c);
    c.finish();

    // Must stay after the class above, which the three ensemblers take from `m` as their base; run
    // earlier, that attribute lookup would fail.
    fe::define_ensemblers(m);
}
