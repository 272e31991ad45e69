// The ensembling regressor as an operator; the class itself is the implementation.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// X may be null: the predict arguments of the ensemble (members in their own order).
py::dict predict_arguments() {
    return od::object({{"type", py::str("object")},
                       {"additionalProperties", py::bool_(false)},
                       {"required", od::names({"X"})},
                       {"properties", od::object({{"X", od::nullable_table()}})}});
}

}  // namespace

// Publishes the imported class directly, without an implementation class around it: the attribute
// `model_to_be_wrapped` is both the import result and the object handed to `publish`. The schemas
// are stored on the module first, because the combined schema reads them back by name.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `EnsembleRegressor` over the ensembling regressor class itself.";
    constexpr const char *kFrom = "zentra_ts_libs.drell.estimators.regression.ensemble_regression";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "EnsembleRegressor");
    od::bind_fenna(m);
    od::HyperOptions options;
    // The hyperparameter list passed below is empty, so no constructor argument is described by
    // name; admitting additional properties keeps the schema from refusing the ones a caller
    // gives.
    options.additional_properties = true;
    options.list_required = false;
    m.attr("_hyperparams_schema") = od::hyperparams({}, options);
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X", "y"}));
    // `X` must be given but may be null, for `predict` and `predict_proba` alike.
    m.attr("_input_predict_schema") = predict_arguments();
    m.attr("_output_predict_schema") = od::table_result();
    m.attr("_input_predict_proba_schema") = predict_arguments();
    m.attr("_output_predict_proba_schema") = od::table_result();
    m.attr("_combined_schemas") =
        od::combined({od::operator_description(), "regressor_ensemble_op", kFrom, {"estimator", "forecaster"},
                      {{"hyperparams", m.attr("_hyperparams_schema")},
                       {"input_fit", m.attr("_input_fit_schema")},
                       {"input_predict", m.attr("_input_predict_schema")},
                       {"output_predict", m.attr("_output_predict_schema")},
                       {"input_predict_proba", m.attr("_input_predict_proba_schema")},
                       {"output_predict_proba", m.attr("_output_predict_proba_schema")}}});
    // Runs last, since it needs both the class and the finished `_combined_schemas`.
    od::publish(m, "EnsembleRegressor", m.attr("model_to_be_wrapped"), m.attr("_combined_schemas"));
}
