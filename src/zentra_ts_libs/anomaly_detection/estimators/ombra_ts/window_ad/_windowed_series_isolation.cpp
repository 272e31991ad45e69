// The windowed series isolation-forest preset.
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The windowed series isolation-forest anomaly preset.";
    m.attr("Base") = zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._base", "Base");
    m.attr("Flatten") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten");
    m.attr("GeneralizedAnomalyModel") =
        zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel");
    m.attr("TSIsolationForest") = zp::import_attr(
        "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.timeseries_isolation_forest", "TSIsolationForest");
    m.attr("RANDOM_STATE") = 42;

    py::object forest = m.attr("TSIsolationForest")(py::arg("random_state") = m.attr("RANDOM_STATE"),
                                                    py::arg("n_extra_estimators") = 200, py::arg("fit_mode") = "offline");
    py::list steps;
    steps.append(py::make_tuple("Flatten", m.attr("Flatten")()));
    steps.append(py::make_tuple(
        "IsolationForest", m.attr("GeneralizedAnomalyModel")(py::arg("base_learner") = forest, py::arg("fit_function") = "fit",
                                                             py::arg("predict_function") = "decision_function",
                                                             py::arg("score_sign") = -1)));
    zp::define_preset(m, {"WindowedTSIsolationForest", m.attr("Base"), steps,
                          {{"feature_columns", py::none()}, {"target_columns", py::none()},
                           {"lookback_win", py::int_(1)}, {"pred_win", py::int_(0)}, {"time_column", py::none()},
                           {"store_lookback_history", py::bool_(true)}, {"distance_metric", py::str("mse")},
                           {"observation_window", py::int_(10)}, {"scoring_method", py::str("otsu_label")},
                           {"scoring_threshold", py::int_(2)}},
                          "WindowTSIsolationForest", "Series isolation-forest scores of flattened look-back windows."});
}
