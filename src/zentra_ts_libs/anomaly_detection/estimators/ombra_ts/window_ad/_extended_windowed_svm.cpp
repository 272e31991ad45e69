// The windowed one-class support-vector preset.
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The class and its default steps, made on the first read of `ExtendedWindowedOneClassSVM`.
py::object define(py::module_ m) {
    // Reading the attributes of `m` below is what loads the components, so an import error of a
    // dependency surfaces at the first read of the class and not when this module is imported.
    py::list steps;
    steps.append(py::make_tuple("Flatten", m.attr("Flatten")()));
    // scikit-learn's one-class decision function is positive inside the learnt boundary and
    // negative outside it, so `score_sign` -1 makes higher mean more anomalous: -0.3 becomes 0.3.
    // `params` is unpacked here, once: an edit made before the first read of the class reaches
    // these default steps, a later one does not.
    steps.append(py::make_tuple(
        "OneClassSVM", m.attr("GeneralizedAnomalyModel")(
                           py::arg("base_learner") = m.attr("OneClassSVM")(**py::dict(m.attr("params"))), py::arg("fit_function") = "fit",
                           py::arg("predict_function") = "decision_function", py::arg("score_sign") = -1)));
    return zp::define_preset(m, {"ExtendedWindowedOneClassSVM", m.attr("ExtendedBase"), steps,
                          {{"feature_columns", py::none()}, {"target_columns", py::none()},
                           {"lookback_win", py::int_(10)}, {"pred_win", py::int_(0)}, {"time_column", py::none()},
                           {"store_lookback_history", py::bool_(true)}, {"distance_metric", py::str("mse")},
                           {"observation_window", py::int_(10)}, {"scoring_method", py::str("otsu_label")},
                           {"scoring_threshold", py::int_(2)}},
                          "ExtendedWindowOneClassSVM", "One-class support-vector scores of flattened look-back windows."});
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The windowed one-class support-vector anomaly preset.";
    m.attr("RANDOM_STATE") = 42;
    py::dict params;
    // `nu` is an upper bound on the share of training windows left outside the boundary and a
    // lower bound on the share of support vectors; at 0.5 up to half of the training windows may
    // fall outside.
    params["nu"] = 0.5;
    params["kernel"] = "rbf";
    // Only the polynomial kernel reads `degree`, and only it and the sigmoid kernel read `coef0`;
    // with "rbf" both are without effect.
    params["degree"] = 3;
    params["coef0"] = 0.0;
    params["tol"] = 0.001;
    m.attr("params") = params;
    py::module_ mod = m;
    // the components load on first read, with the class
    zp::lazy_globals(m, {{"ExtendedBase", "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._base", "ExtendedBase"},
                         {"OneClassSVM", "sklearn.svm", "OneClassSVM"},
                         {"Flatten", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten"},
                         {"GeneralizedAnomalyModel", "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel"},
                         {"ExtendedWindowedOneClassSVM", [mod] { return define(mod); }}});
}
