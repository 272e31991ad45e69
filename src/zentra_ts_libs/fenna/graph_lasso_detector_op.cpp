// The univariate graphical-lasso relationship anomaly estimator as an operator.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// A new list, new components (built flattener, solver, model, wrapper), the classes read
// from the module at each construction.
py::object default_steps(py::module_ &m) {
    py::object flatten = m.attr("Flatten")();
    py::object solver = m.attr("GraphQUIC")();
    py::object model = m.attr("GaussianGraphicalModel")(py::arg("sliding_window_size") = 0,
                                                        py::arg("base_learner") = solver, py::arg("scale") = true);
    py::object scorer = m.attr("GeneralizedAnomalyModel")(py::arg("base_learner") = model,
                                                          py::arg("predict_function") = "predict",
                                                          py::arg("score_sign") = 1);
    return od::list({py::make_tuple("flatten", flatten), py::make_tuple("GGM_GraphLasso", scorer)});
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The operator `UnivariateGraphLassoAD` over the univariate graphical-lasso relationship estimator.";
    constexpr const char *kFrom = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad";
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "UnivariateGraphLassoAD");
    m.attr("Flatten") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten");
    m.attr("GaussianGraphicalModel") =
        zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector", "GaussianGraphicalModel");
    m.attr("GeneralizedAnomalyModel") = zp::import_attr(
        "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel");
    m.attr("GraphQUIC") =
        zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver", "GraphQUIC");
    od::import_common_schemas(m);
    od::bind_fenna(m);

    // the default steps are built per construction (default_steps), so the signature shows None
    const std::string signature = od::signature_of(m.attr("model_to_be_wrapped"), {{"steps", "None"}});
    od::ImplTable table{"_UnivariateGraphLassoADImpl", signature, od::kAnomalySettings, false};
    table.convert = [](py::module_ &mod, zp::Args &a) {
        return od::anomaly_keywords(a, [&mod] { return default_steps(mod); });
    };
    py::object impl = od::impl_class(
        m, table,
        {{"fit", "(self, X, y=None, **fit_params)", true, "Fits the wrapped estimator; returns this object."},
         {"predict", "(self, X=None, **predict_params)", false, "The wrapped estimator's predictions."}});

    const std::string steps = od::indented_lines({
        {0, ""},
        {28, "["},
        {32, "(\"flatten\", Flatten()),"},
        {32, "("},
        {36, "\"GGM_GraphLasso\","},
        {36, "GeneralizedAnomalyModel("},
        {40, "base_learner=GaussianGraphicalModel(sliding_window_size=0, base_learner=GraphQUIC(), scale=True),"},
        {40, "predict_function=\"predict\","},
        {40, "score_sign=1,"},
        {36, "),"},
        {32, "),"},
        {28, "]"},
        {28, ""},
    });
    m.attr("_hyperparams_schema") = od::anomaly_hyperparams(m, steps, py::none(), py::int_(0));
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X"}));
    m.attr("_input_predict_schema") = od::arguments(od::names({"X"}), false, od::object({{"X", od::table()}}));
    m.attr("_output_predict_schema") = od::table_result();
    m.attr("_combined_schemas") = od::combined({od::operator_description(false), "graph_lasso_detector_op", kFrom,
                                                {"classifer", "regressor", "estimator"},
                                                {{"hyperparams", m.attr("_hyperparams_schema")},
                                                 {"input_fit", m.attr("_input_fit_schema")},
                                                 {"input_predict", m.attr("_input_predict_schema")},
                                                 {"output_predict", m.attr("_output_predict_schema")}}});
    od::publish(m, "UnivariateGraphLassoAD", impl, m.attr("_combined_schemas"));
}
