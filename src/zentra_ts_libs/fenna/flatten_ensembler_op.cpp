// The windowed ensemble forecaster as an operator.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// Accepts a list of column positions counted from 0. [0, 2] fits and so does an empty list, as no
// minimum length is set, but [-1] does not: unlike time_column, these lists have no -1 marker.
// Feature and target columns both use it.
py::dict column_indices() {
    return od::object({{"type", py::str("array")},
                       {"items", od::object({{"type", py::str("integer")}, {"minimum", py::int_(0)}})}});
}

// Describes the arguments of predict and of predict_proba. The key X is required although its
// value may be null, and no other key is admitted.
py::dict predict_arguments() {
    return od::object({{"type", py::str("object")},
                       {"additionalProperties", py::bool_(false)},
                       {"required", od::names({"X"})},
                       {"properties", od::object({{"X", od::nullable_table()}})}});
}

}  // namespace

// Loading imports the ensemble class, builds an implementing class from a signature and a table of
// defaults, then stores the schemas, joins them and publishes the result. The table must be
// complete before the class is built from it.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `FlattenAutoEnsembler` over the windowed ensemble forecaster.";
    constexpr const char *kFrom = "zentra_ts_libs.drell.estimators.time_series.models.flatten_ensemble_estimators";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "FlattenAutoEnsembler");
    od::bind_fenna(m);
    // The first four parameters have no default, so a construction must supply them. @0 stands for
    // entry 0 of the table's defaults, because a fresh list cannot be written as a literal in the
    // text. The other defaults are repeated in the schema rows and have to be kept equal to them.
    od::ImplTable table{
        "_FlattenAutoEnsemblerImpl",
        "(self, feature_columns, target_columns, lookback_win, pred_win, time_column=-1, init_time_optimization=False, "
        "data_transformation_scheme=None, total_execution_time=2, execution_time_per_pipeline=1, "
        "dag_granularity='default', execution_platform='spark_node_random_search', n_leaders_for_ensemble=5, "
        "n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0, multistep_prediction_strategy=None, "
        "multistep_prediction_win=1, ensemble_type='voting', store_lookback_history=False, n_jobs=-1, "
        "look_ahead_fcolumns=@0, estimator=None)"};
    // The empty list shown by the signature is built at load; each construction that omits
    // the keyword gets a new one, so no object's change reaches another.
    py::list shown;
    // Entries are referred to by position, so the one added first belongs to @0. A further @1
    // would need its entry added after this one; swapping entries would give parameters each
    // other's defaults.
    zp::Defaults defaults;
    // Calling Python's list with no arguments returns a new empty list each time, which makes it
    // usable as the factory. The second member is the value for display.
    defaults.add(zp::Factory{zentra::py::import_module("builtins").attr("list"), shown});
    // Must happen before impl_class receives the table, or @0 in the signature would have nothing
    // to refer to.
    table.defaults = defaults;
    // The flag is true for fit, which gives back this object so that calls can be chained, and
    // false for the two methods that give back the forecaster's results.
    py::object impl = od::impl_class(
        m, table,
        {{"fit", "(self, X, y)", true, "Fits the wrapped forecaster; returns this object."},
         {"predict", "(self, X=None, **predict_params)", false, "The wrapped forecaster's forecasts."},
         {"predict_proba", "(self, X=None)", false, "The wrapped forecaster's prediction intervals."}});
    auto T = [](const char *t) { return od::typed(t); };
    // An empty py::object() marks a parameter without a default and differs from py::none(), which
    // is a real default of None. Enums that include None are built with od::list from Python
    // values, the purely textual ones with od::names. For n_jobs, -1 or any count from 1 up fits,
    // while 0 and -2 fit neither branch. total_execution_time must be whole, but
    // execution_time_per_pipeline may be a fraction such as 0.5.
    m.attr("_hyperparams_schema") = od::hyperparams({
        {"feature_columns", "Column indices for columns to be included as features in the model.", column_indices(),
         py::object()},
        {"target_columns", "Column indices for columns to be forecasted.", column_indices(), py::object()},
        {"lookback_win", "The number of time points to include in the generated feature windows.", T("integer"),
         py::object(), true, true},
        {"pred_win", "The number of time points to include in the generated target windows.", T("integer"),
         py::object()},
        {"time_column", "Column index for column containing timestamps for the time series data.", T("integer"),
         py::int_(-1)},
        {"init_time_optimization", "Boolean indicating if optimization should occur only at the start of automation.",
         T("boolean"), py::bool_(false)},
        {"data_transformation_scheme", "Data transformation to be applied to input and output of the estimator.",
         od::enum_of(od::list({py::str("auto"), py::str("log"), py::str("mean_division"),
                               py::str("mean_substraction"), py::str("mean_division_log"),
                               py::str("mean_substraction_log"), py::str("sqrt"), py::str("reciprocal"),
                               py::str("anscombe"), py::str("fisher"), py::none()})),
         py::none(), true, true},
        {"total_execution_time", "Approximate maximum runtime allowed.", T("integer"), py::int_(2)},
        {"execution_time_per_pipeline", "Maximum execution time per pipeline.", T("number"), py::int_(1)},
        {"dag_granularity", "Granularity for execution.",
         od::enum_of(od::names({"default", "tiny", "flat", "multioutput_tiny", "multioutput_flat",
                                "regression_chain_flat", "regression_chain_tiny", "MIMO_flat", "MINO_complete_flat",
                                "multi_xgboost", "multi_lgbm", "xgboost", "lgbm"})),
         py::str("default")},
        {"execution_platform", "Platform for execution of drell pipeline.",
         od::enum_of(od::names({"spark_node_random_search"})), py::str("spark_node_random_search")},
        {"n_leaders_for_ensemble", "Number of models to use when creating the ensemble model.", T("integer"),
         py::int_(5)},
        {"n_estimators_for_pred_interval", "Number of estimators to used to estimate prediction intervals.",
         T("integer"), py::int_(30)},
        {"max_samples_for_pred_interval", "Maximum number of samples to use when generating prediction intervals.",
         T("number"), py::float_(1.0)},
        {"multistep_prediction_strategy", "Strategy to apply for multistep predictions.",
         od::enum_of(od::list({py::none(), py::str("recursive"), py::str("multioutput")})), py::none()},
        {"multistep_prediction_win", "Multistep prediction window.", T("integer"), py::int_(1)},
        {"ensemble_type", "Ensemble method used to combine predictors.", od::enum_of(od::names({"voting", "stacked"})),
         py::str("voting")},
        {"store_lookback_history", "Whether the last lookback window should be stored in the model.", T("boolean"),
         py::bool_(false)},
        {"n_jobs", "Number of CPU cores to use.",
         od::any_of(od::list({
             od::object({{"description", py::str("Use all processors.")}, {"enum", od::list({py::int_(-1)})}}),
             od::object({{"description", py::str("Number of CPU cores.")},
                         {"type", py::str("integer")},
                         {"minimum", py::int_(1)}}),
         })),
         py::int_(-1)},
        {"look_ahead_fcolumns", "Columns to be used for future exogenous feature transformations.",
         od::any_of(od::list({od::array_of(od::any_value()), od::null_enum()})), py::list()},
        {"estimator", "Estimator object.", od::any_of(od::list({od::any_value(), od::null_enum()})), py::none()},
    });
    // y is required here as well as X, matching the signature of fit.
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X", "y"}));
    m.attr("_input_predict_schema") = predict_arguments();
    m.attr("_output_predict_schema") = od::table_result();
    // Built by a second call, so that predict_proba has a schema entry of its own, though its
    // content equals the one for predict.
    m.attr("_input_predict_proba_schema") = predict_arguments();
    m.attr("_output_predict_proba_schema") = od::table_result();
    // Takes the stored attributes, so it must come after all of them. The names in this list pair
    // each method with its input and output, and the two prediction methods are listed separately.
    m.attr("_combined_schemas") =
        od::combined({od::operator_description(), "flatten_ensembler_op", kFrom, {"estimator", "forecaster"},
                      {{"hyperparams", m.attr("_hyperparams_schema")},
                       {"input_fit", m.attr("_input_fit_schema")},
                       {"input_predict", m.attr("_input_predict_schema")},
                       {"output_predict", m.attr("_output_predict_schema")},
                       {"input_predict_proba", m.attr("_input_predict_proba_schema")},
                       {"output_predict_proba", m.attr("_output_predict_proba_schema")}}});
    // Publishes the implementing class, not the imported one; the imported class stays reachable
    // as model_to_be_wrapped.
    od::publish(m, "FlattenAutoEnsembler", impl, m.attr("_combined_schemas"));
}
