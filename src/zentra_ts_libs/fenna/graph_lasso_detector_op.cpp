// The univariate graphical-lasso relationship anomaly estimator as an operator.
#include "zentra/py/module.hpp"
#include "zentra/domain/operator_docs.hpp"
#include "zentra/domain/operator_steps.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace od = zentra::py::opdoc;

namespace {

// Built anew at every construction that gives no steps (flattener, solver, model, wrapper), with
// the classes the module holds at that time.
const od::Steps kDefaultSteps{
    {"flatten", od::call("Flatten")},
    {"GGM_GraphLasso",
     od::split_call("GeneralizedAnomalyModel",
                    {{"base_learner", od::call("GaussianGraphicalModel", {{"sliding_window_size", od::integer(0)},
                                                                          {"base_learner", od::call("GraphQUIC")},
                                                                          {"scale", od::boolean(true)}})},
                     {"predict_function", od::quoted("predict")},
                     {"score_sign", od::integer(1)}}),
     od::Layout::split},
};

}  // namespace

// Puts on the module the classes that the default steps name, builds the implementing class with a
// hook that supplies those steps, and describes it by schemas. kDefaultSteps serves both the hook
// and the documentation, so a change to it reaches both.
ZENTRA_MODULE(m) {
    m.doc() = "The operator `UnivariateGraphLassoAD` over the univariate graphical-lasso relationship estimator.";
    constexpr const char *kFrom = "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad";
    // Must be set before the signature is worked out below, since that is read from this class.
    m.attr("model_to_be_wrapped") = zp::import_attr(kFrom, "UnivariateGraphLassoAD");
    // The attribute name has to equal the name used in kDefaultSteps, because the steps look their
    // classes up on this module. Renaming one without the other would break constructions that
    // give no steps. The same holds for the three classes that follow.
    m.attr("Flatten") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten");
    m.attr("GaussianGraphicalModel") =
        zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector", "GaussianGraphicalModel");
    m.attr("GeneralizedAnomalyModel") = zp::import_attr(
        "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel");
    // The innermost of the nested defaults: GraphQUIC is the base learner of
    // GaussianGraphicalModel, which in turn is the base learner of GeneralizedAnomalyModel.
    m.attr("GraphQUIC") =
        zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver", "GraphQUIC");
    od::import_common_schemas(m);
    od::bind_fenna(m);

    // the default steps are built per construction (kDefaultSteps), so the signature shows None
    const std::string signature = od::signature_of(m.attr("model_to_be_wrapped"), {{"steps", "None"}});
    // The signature is taken from the wrapped class, with the default of steps replaced, so the
    // keywords follow that class instead of being listed a second time here.
    od::ImplTable table{"_UnivariateGraphLassoADImpl", signature, false};
    // Since the signature shows None for steps, this hook is what turns an omitted value into the
    // flatten and model steps. Without it that None would stand in place of the default steps.
    table.convert = od::anomaly_convert(kDefaultSteps);
    py::object impl = od::impl_class(
        m, table,
        {{"fit", "(self, X, y=None, **fit_params)", true, "Fits the wrapped estimator; returns this object."},
         {"predict", "(self, X=None, **predict_params)", false, "The wrapped estimator's predictions."}});

    // The text of the default steps is produced from the same kDefaultSteps that the hook uses,
    // while the default value itself is given as None, in agreement with the signature.
    m.attr("_hyperparams_schema") = od::anomaly_hyperparams(m, od::steps_text(kDefaultSteps), py::none(), py::int_(0));
    // Fitting needs X alone; y is optional in the signature of fit.
    m.attr("_input_fit_schema") = od::fit_arguments(od::names({"X"}));
    m.attr("_input_predict_schema") = od::arguments(od::names({"X"}), false, od::object({{"X", od::table()}}));
    m.attr("_output_predict_schema") = od::table_result();
    // Reads back the four schemas stored above, so it cannot move ahead of them.
    m.attr("_combined_schemas") = od::combined({od::operator_description(false), "graph_lasso_detector_op", kFrom,
                                                {"classifer", "regressor", "estimator"},
                                                {{"hyperparams", m.attr("_hyperparams_schema")},
                                                 {"input_fit", m.attr("_input_fit_schema")},
                                                 {"input_predict", m.attr("_input_predict_schema")},
                                                 {"output_predict", m.attr("_output_predict_schema")}}});
    // The public name is given to the implementing class, so users who construct the operator get
    // the default steps supplied by its hook.
    od::publish(m, "UnivariateGraphLassoAD", impl, m.attr("_combined_schemas"));
}
