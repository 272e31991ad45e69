// The multi-target trend-to-residual forecaster as an operator.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// Builds a Python module that offers a multi-target forecaster as an operator: it imports the
// wrapped class, makes an implementation class around it, describes hyperparameters and method
// arguments as schema dictionaries, and publishes the result under the operator's name. The module
// body runs from top to bottom and uses the helpers before it for schema pieces and list defaults.
// The module object carries the shared state: schemas are stored as attributes and read back by
// name for the combined schema. Each attribute therefore has to be set before that step, and
// publishing comes last.
py::dict integer_list_or_null() {
    return od::any_of(od::list({od::array_of(od::typed("integer")), od::null_enum()}));
}

// A list default: the signature shows the list built at load, every construction that
// omits the keyword receives an equal new list, so no object's change reaches another.
zp::Factory fresh_copy_of(py::list shown) {
    // This is the bound `copy` method of `shown`, which keeps that list alive and copies its
    // content at the time of the call. The shown list must stay unmodified, since a change to it
    // would turn up in later copies.
    py::object copy = shown.attr("copy");
    return zp::Factory{copy, shown};
}

// The key `X` has to be present although its value may be null, and no other key is admitted:
// `{"X": None}` fits, while `{}` and `{"X": None, "y": None}` do not.
py::dict predict_arguments() {
    return od::object({{"type", py::str("object")},
                       {"additionalProperties", py::bool_(false)},
                       {"required", od::names({"X"})},
                       {"properties", od::object({{"X", od::nullable_table()}})}});
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The operator `MultiTrendToResidualForecaster` over the multi-target trend-to-residual forecaster.";
    constexpr const char *kFrom = "zentra_ts_libs.drell.estimators.time_series.models.MultiTrendToResidualForecaster";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "MultiTrendToResidualForecaster");
    od::bind_fenna(m);
    // The defaults written here, such as `lookback_win='auto'` and `prediction_win=12`, appear
    // again in the hyperparameter schema below; a changed default has to be edited in both places.
    od::ImplTable table{"_MultiTrendToResidualForecasterImpl",
                      "(self, time_column=-1, feature_columns=@0, target_columns=@1, trend='Linear', "
                      "residual='Linear', lookback_win='auto', prediction_win=12, n_jobs=-1)"};
    zp::Defaults defaults;
    // The order of the two calls matters: the first entry fills `@0` for `feature_columns`, the
    // second `@1` for `target_columns`. Both are `[0]`, but each comes from a list of its own.
    defaults.add(fresh_copy_of(od::list({py::int_(0)})));
    defaults.add(fresh_copy_of(od::list({py::int_(0)})));
    table.defaults = defaults;
    py::object impl = od::impl_class(
        m, table,
        {{"fit", "(self, X, y)", true, "Fits the wrapped forecaster; returns this object."},
         {"predict", "(self, X=None, **predict_params)", false, "The wrapped forecaster's forecasts."},
         {"predict_proba", "(self, X=None)", false, "The wrapped forecaster's prediction intervals."}});
    // The branches of `n_jobs` admit -1 and integers from 1 up, so 0 and -2 match neither. `trend`
    // and `residual` have different choices: 'Mean' fits the first only.
    m.attr("_hyperparams_schema") = od::hyperparams({
        {"time_column", "Column index for column containing timestamps for the time series data.",
         od::typed("integer"), py::int_(-1)},
        {"feature_columns", "Column indices for columns to be included as features in the model.",
         integer_list_or_null(), py::none()},
        {"target_columns", "Column indices for columns to be forecasted.", integer_list_or_null(),
         od::list({py::int_(0)})},
        {"trend", "Estimator to use for the trend in the data.", od::enum_of(od::names({"Linear", "Mean", "Poly"})),
         py::str("Linear"), true, true},
        {"residual", "Estimator to use for the residuals",
         od::enum_of(od::names({"Linear", "Difference", "GeneralizedMean"})), py::str("Linear"), true, true},
        {"lookback_win", "The number of time points in the window of data to use as predictors in the estimator.",
         od::any_of(od::list({od::enum_of(od::names({"auto"})), od::typed("integer")})), py::str("auto")},
        {"prediction_win",
         "The number of time points to predict into the future. The estimator(s) will be trained to predict all of "
         "these time points.",
         od::typed("integer"), py::int_(12)},
        {"n_jobs", "Number of processors to use when fitting a multivariate model.",
         od::any_of(od::list({
             od::object({{"description", py::str("Use all processors.")}, {"enum", od::list({py::int_(-1)})}}),
             od::object({{"description", py::str("Number of CPU cores.")},
                         {"type", py::str("integer")},
                         {"minimum", py::int_(1)}}),
         })),
         py::int_(-1)},
    });
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X", "y"}));
    m.attr("_input_predict_schema") = predict_arguments();
    m.attr("_output_predict_schema") = od::table_result();
    m.attr("_input_predict_proba_schema") = predict_arguments();
    m.attr("_output_predict_proba_schema") = od::table_result();
    // Reading an attribute that is not yet set raises, so this step has to follow all the schema
    // assignments above.
    m.attr("_combined_schemas") =
        od::combined({od::operator_description(), "multi_trend_forecaster", kFrom, {"estimator", "forecaster"},
                      {{"hyperparams", m.attr("_hyperparams_schema")},
                       {"input_fit", m.attr("_input_fit_schema")},
                       {"input_predict", m.attr("_input_predict_schema")},
                       {"output_predict", m.attr("_output_predict_schema")},
                       {"input_predict_proba", m.attr("_input_predict_proba_schema")},
                       {"output_predict_proba", m.attr("_output_predict_proba_schema")}}});
    od::publish(m, "MultiTrendToResidualForecaster", impl, m.attr("_combined_schemas"));
}
