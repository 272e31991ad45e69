// The univariate graphical-lasso relationship preset.
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The class and its default steps, made on the first read of `UnivariateGraphLassoAD`.
py::object define(py::module_ m) {
    // built in the order Flatten, GraphQUIC, GaussianGraphicalModel, GeneralizedAnomalyModel
    py::object flatten = m.attr("Flatten")();
    // Reading a name from the module goes through the lazy globals registered below, so this
    // function also loads the components, in the order in which it reads them.
    py::object solver = m.attr("GraphQUIC")();
    // The solver sits inside this model, and the model inside the wrapper. The base matches shared
    // settings against a step's own parameters only, so they reach `flatten` and the wrapper but
    // neither of the two nested components.
    py::object ggm = m.attr("GaussianGraphicalModel")(py::arg("sliding_window_size") = 0, py::arg("base_learner") = solver,
                                                      py::arg("scale") = true);
    // As the last step, this is the component whose `anomaly_score` the base calls. Higher must
    // mean more anomalous, since rows above the threshold are the ones labelled -1.
    py::object wrapper = m.attr("GeneralizedAnomalyModel")(py::arg("base_learner") = ggm,
                                                           py::arg("predict_function") = "predict",
                                                           py::arg("score_sign") = 1);
    // The order is part of the contract: the base treats the last pair as the detector and those
    // before it as transformers.
    py::list steps;
    steps.append(py::make_tuple("flatten", flatten));
    steps.append(py::make_tuple("GGM_GraphLasso", wrapper));
    // With `lookback_win` None and history storage on, fit raises a ValueError until the caller
    // sets a look-back. Unlike the base's default of None, "mse" is a real value and is pushed
    // into the steps that declare `distance_metric`.
    return zp::define_preset(m, {"UnivariateGraphLassoAD", m.attr("GraphLassoAD"), steps,
                          {{"feature_columns", py::none()}, {"target_columns", py::none()},
                           {"lookback_win", py::none()}, {"pred_win", py::int_(0)}, {"time_column", py::none()},
                           {"store_lookback_history", py::bool_(true)}, {"distance_metric", py::str("mse")},
                           {"observation_window", py::int_(10)}, {"scoring_method", py::str("otsu_label")},
                           {"scoring_threshold", py::int_(2)}},
                          "",
                          "Sparse Gaussian graphical-model scores (precision matrix by the QUIC solver) of the "
                          "flattened look-back windows. `lookback_win` must be given: the base keeps that many "
                          "training rows to window new rows."});
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The univariate graphical-lasso relationship anomaly preset.";
    // The lambda below runs on the first read of the class, after this function has returned.
    // Capturing this handle by value keeps it valid until then; a captured reference would dangle.
    py::module_ mod = m;
    // the components load on first read, with the class; a star import gives all six, as the package
    // reads them when it binds the preset
    zp::lazy_globals(m, {zp::LazyGlobal{"GraphLassoAD", "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.relationship_ad._graph_lasso_detector_op", "GraphLassoAD"}.exported(),
                         zp::LazyGlobal{"Flatten", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten"}.exported(),
                         zp::LazyGlobal{"GaussianGraphicalModel", "zentra_ts_libs.deps.drell.anomaly_detection.graphical_model_detector", "GaussianGraphicalModel"}.exported(),
                         zp::LazyGlobal{"GeneralizedAnomalyModel", "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel"}.exported(),
                         zp::LazyGlobal{"GraphQUIC", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.quic_solver", "GraphQUIC"}.exported(),
                         zp::LazyGlobal{"UnivariateGraphLassoAD", [mod] { return define(mod); }}.exported()});
}
