// The windowed isolation-forest anomaly detector as an operator.
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// A new list, new components: no two detectors share their default steps.
py::object default_steps(py::module_ &m) {
    py::object scorer = m.attr("GeneralizedAnomalyModel")(
        py::arg("base_learner") = m.attr("IsolationForest")(py::arg("random_state") = m.attr("RANDOM_STATE")),
        py::arg("fit_function") = "fit", py::arg("predict_function") = "decision_function",
        py::arg("score_sign") = -1);
    return od::list({py::make_tuple("Flatten", m.attr("Flatten")()), py::make_tuple("IsolationForest", scorer)});
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The operator `WindowedIsolationForest` over the windowed isolation-forest anomaly detector.";
    constexpr const char *kFrom = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "WindowedIsolationForest");
    od::import_common_schemas(m);
    m.attr("Flatten") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten");
    m.attr("GeneralizedAnomalyModel") = zp::import_attr(
        "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel");
    zp::lazy_globals(m, {{"IsolationForest", "sklearn.ensemble", "IsolationForest"}});  // read by the default steps
    od::bind_fenna(m);
    m.attr("RANDOM_STATE") = 42;

    const std::string signature = od::signature_of(m.attr("model_to_be_wrapped"));
    od::ImplTable table{"_WindowedIsolationForestImpl", signature, od::kAnomalySettings, false};
    table.convert = [](py::module_ &mod, zp::Args &a) {
        return od::anomaly_keywords(a, [&mod] { return default_steps(mod); });
    };
    py::object impl = od::impl_class(
        m, table,
        {{"fit", "(self, X, y=None, **fit_params)", true, "Fits the wrapped detector; returns this object."},
         {"predict", "(self, X=None, **predict_params)", false, "The detector's labels for the rows of X."}});

    const std::string steps = od::indented_lines({
        {0, ""},
        {28, "["},
        {32, "("},
        {36, "\"Flatten\","},
        {36, "Flatten(),"},
        {32, "),"},
        {32, "("},
        {36, "\"IsolationForest\","},
        {36, "GeneralizedAnomalyModel("},
        {40, "base_learner=IsolationForest(random_state=RANDOM_STATE),"},
        {40, "fit_function=\"fit\","},
        {40, "predict_function=\"decision_function\","},
        {40, "score_sign=-1,"},
        {36, "),"},
        {32, "),"},
        {28, "]"},
        {28, ""},
    });
    m.attr("_hyperparams_schema") = od::anomaly_hyperparams(m, steps, py::none(), py::int_(0));
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X"}));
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
