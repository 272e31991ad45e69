// The windowed nearest-neighbour anomaly detector as an operator.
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
const od::Steps &kDefaultSteps = od::windowed_nn_steps();

}  // namespace

// Builds the operator around the nearest-neighbour detector on import. It differs from a plain
// wrapping in two ways: two defaults of the class signature are replaced, and `predict` and
// `anomaly_score` are defined by hand because they pass a prediction mode on. `PredictionTypes`
// has to be set on the module before the default mode is read from it.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `WindowedNN` over the windowed nearest-neighbour anomaly detector.";
    constexpr const char *kFrom = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "WindowedNN");
    od::import_common_schemas(m);
    m.attr("Flatten") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten");
    m.attr("GeneralizedAnomalyModel") = zp::import_attr(
        "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel");
    m.attr("NearestNeighborAnomalyModel") = zp::import_attr(
        "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.neighbour_distance_detector",
        "NearestNeighborAnomalyModel");
    m.attr("PredictionTypes") =
        zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.utils.prediction_modes", "PredictionTypes");
    od::bind_fenna(m);

    // the operator looks back 10 rows and forecasts 1 by default
    const std::string signature =
        od::signature_of(m.attr("model_to_be_wrapped"), {{"lookback_win", "10"}, {"pred_win", "1"}});
    od::ImplTable table{"_WindowedNNImpl", signature, false};
    // Uses the same `kDefaultSteps` as the schema text below, so the described default and the
    // built one stay together.
    table.convert = od::anomaly_convert(kDefaultSteps);
    // The default mode, read once as the class is made.
    py::object sliding = m.attr("PredictionTypes").attr("Sliding").attr("value");
    // `sliding` is captured by value, so the callback holds its own reference to the default mode
    // and does not depend on the local variable.
    table.extra = [sliding](zp::ClassBuilder &c) {
        // Returns a function that keeps only the pointer `method`. This needs strings that live as
        // long as the class, which the literals passed below do.
        auto forward = [](const char *method) {
            return [method](py::object self, py::object X, py::object mode) {
                // `_wrapped_model` is looked up at each call, so the object in force at that
                // moment answers. `X` and the mode go on by position, and a None is forwarded
                // unchanged.
                return self.attr("_wrapped_model").attr(method)(X, mode);
            };
        };
        // `@0` stands for the first entry of the defaults, here the value of `Sliding`:
        // `predict()` calls the wrapped model's `predict` with None and that value.
        c.def("predict", "(self, X=None, prediction_type=@0)", forward("predict"), "The detector's labels.",
              zp::Defaults{sliding});
        c.def("anomaly_score", "(self, X, prediction_type=@0)", forward("anomaly_score"),
              "The detector's anomaly scores.", zp::Defaults{sliding});
    };
    // `predict` and `anomaly_score` are left out of this list because `table.extra` defines them
    // with their mode argument.
    py::object impl = od::impl_class(
        m, table,
        {{"fit", "(self, X, y=None, **fit_params)", true, "Fits the wrapped detector; returns this object."},
         {"decision_function", "(self, X)", false, "The detector's decision function."}});

    // 10 and 1 repeat the overrides given to `signature_of` above; changing one pair without the
    // other would make the schema and the constructor disagree.
    m.attr("_hyperparams_schema") = od::anomaly_hyperparams(m, od::steps_text(kDefaultSteps), py::int_(10), py::int_(1));
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X"}));
    m.attr("_input_predict_schema") = od::arguments(od::names({"X"}), false, od::object({{"X", od::table()}}));
    m.attr("_output_predict_schema") = od::table_result();
    m.attr("_combined_schemas") = od::combined({od::operator_description(false), "windowed_neighbours_op", kFrom,
                                                {"classifer", "regressor", "estimator"},
                                                {{"hyperparams", m.attr("_hyperparams_schema")},
                                                 {"input_fit", m.attr("_input_fit_schema")},
                                                 {"input_predict", m.attr("_input_predict_schema")},
                                                 {"output_predict", m.attr("_output_predict_schema")}}});
    od::publish(m, "WindowedNN", impl, m.attr("_combined_schemas"));
}
