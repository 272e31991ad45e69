// The windowed isolation-forest anomaly detector as an operator.
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"
#include "zentra/domain/operator_steps.hpp"
#include "zentra/domain/window_detector_steps.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// Built anew at every construction that gives no steps: no two detectors share a component.
// The window_ad detector builds the same steps at a fit without steps.
const od::Steps &kDefaultSteps = od::windowed_isolation_steps();

}  // namespace

// Builds the operator around the detector class on import. `kDefaultSteps` is bound before this
// body runs and is used twice, for the conversion of constructor arguments and for the text of the
// hyperparameter schema, so that both speak of the same steps. The module attributes set first are
// needed by later calls that receive `m`.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `WindowedIsolationForest` over the windowed isolation-forest anomaly detector.";
    constexpr const char *kFrom = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "WindowedIsolationForest");
    od::import_common_schemas(m);
    m.attr("Flatten") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten");
    m.attr("GeneralizedAnomalyModel") = zp::import_attr(
        "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel");
    // Given as a name, a module and an attribute instead of an imported object, unlike the two
    // classes above.
    zp::lazy_globals(m, {{"IsolationForest", "sklearn.ensemble", "IsolationForest"}});  // read by the default steps
    od::bind_fenna(m);
    m.attr("RANDOM_STATE") = 42;

    // The signature comes from the wrapped class, so `model_to_be_wrapped` has to be set before
    // this call, and the constructor's parameters are not spelled out here.
    const std::string signature = od::signature_of(m.attr("model_to_be_wrapped"));
    od::ImplTable table{"_WindowedIsolationForestImpl", signature, false};
    // The conversion has to be in place before `impl_class` receives the table.
    table.convert = od::anomaly_convert(kDefaultSteps);
    py::object impl = od::impl_class(
        m, table,
        {{"fit", "(self, X, y=None, **fit_params)", true, "Fits the wrapped detector; returns this object."},
         {"predict", "(self, X=None, **predict_params)", false, "The detector's labels for the rows of X."}});

    // Unlike the signature, which is read from the class, None and 0 are fixed here by hand.
    m.attr("_hyperparams_schema") = od::anomaly_hyperparams(m, od::steps_text(kDefaultSteps), py::none(), py::int_(0));
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X"}));
    // Only `X` is described; the extra keywords that `predict` accepts as `predict_params` have no
    // entry of their own.
    m.attr("_input_predict_schema") = od::arguments(od::names({"X"}), false, od::object({{"X", od::table()}}));
    m.attr("_output_predict_schema") = od::table_result();
    m.attr("_combined_schemas") = od::combined({od::operator_description(false), "windowed_isolation_op", kFrom,
                                                {"classifer", "regressor", "estimator"},
                                                {{"hyperparams", m.attr("_hyperparams_schema")},
                                                 {"input_fit", m.attr("_input_fit_schema")},
                                                 {"input_predict", m.attr("_input_predict_schema")},
                                                 {"output_predict", m.attr("_output_predict_schema")}}});
    od::publish(m, "WindowedIsolationForest", impl, m.attr("_combined_schemas"));
}
