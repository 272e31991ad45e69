// The windowed principal-component preset.
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The class and its default steps, made on the first read of `WindowedPCA`.
py::object define(py::module_ m) {
    py::list steps;
    steps.append(py::make_tuple("Flatten", m.attr("Flatten")()));
    // In scikit-learn's PCA a fraction for `n_components` keeps the fewest components that
    // together explain more than that share of the variance: with shares 0.6, 0.25, 0.1 and 0.05
    // and a limit of 0.9, the first two reach 0.85 and the third is kept as well, at 0.95.
    py::object pca = m.attr("AnomalyPCA")(py::arg("random_state") = m.attr("RANDOM_STATE"),
                                          py::arg("anomaly_score_option") = "reconstruction",
                                          py::arg("n_components") = 0.9);
    // A reconstruction error already grows as a window fits the training windows less well, so the
    // sign stays 1; with -1 the best reconstructed windows would rank as the most anomalous.
    steps.append(py::make_tuple(
        "PCA", m.attr("GeneralizedAnomalyModel")(py::arg("base_learner") = pca, py::arg("fit_function") = "fit",
                                                 py::arg("predict_function") = "decision_function",
                                                 py::arg("score_sign") = 1)));
    // The preset stands on `Base`, and its horizon is one row, so `pred_win` is 1 here and not 0.
    return zp::define_preset(m, {"WindowedPCA", m.attr("Base"), steps,
                          {{"feature_columns", py::none()}, {"target_columns", py::none()},
                           {"lookback_win", py::int_(150)}, {"pred_win", py::int_(1)}, {"time_column", py::none()},
                           {"store_lookback_history", py::bool_(true)}, {"distance_metric", py::str("mse")},
                           {"observation_window", py::int_(10)}, {"scoring_method", py::str("otsu_global_label")},
                           {"scoring_threshold", py::int_(2)}},
                          "WindowPCA", "Reconstruction errors of flattened look-back windows under a principal "
                                       "component analysis of the training windows."});
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The windowed principal-component anomaly preset.";
    // Read by `define` when it builds the analysis, so it must be set before the first read of
    // `WindowedPCA`.
    m.attr("RANDOM_STATE") = 42;
    py::module_ mod = m;
    // the components load on first read, with the class
    zp::lazy_globals(m, {{"Base", "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._base", "Base"},
                         {"Flatten", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten"},
                         {"GeneralizedAnomalyModel", "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel"},
                         {"AnomalyPCA", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.anomaly_pca", "AnomalyPCA"},
                         {"WindowedPCA", [mod] { return define(mod); }}});
}
