// The windowed series isolation-forest preset.
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The class and its default steps, made on the first read of `WindowedTSIsolationForest`.
py::object define(py::module_ m) {
    // The seed is taken from the module at the first read of the class; changing `RANDOM_STATE`
    // later leaves these default steps as they are.
    py::object forest = m.attr("TSIsolationForest")(py::arg("random_state") = m.attr("RANDOM_STATE"),
                                                    py::arg("n_extra_estimators") = 200, py::arg("fit_mode") = "offline");
    py::list steps;
    steps.append(py::make_tuple("Flatten", m.attr("Flatten")()));
    // The step is named "IsolationForest" although its learner is a `TSIsolationForest`; code that
    // looks a step up by name has to use the former. `score_sign` -1 turns the forest's decision
    // values over, so that higher scores stand for more anomalous windows.
    steps.append(py::make_tuple(
        "IsolationForest", m.attr("GeneralizedAnomalyModel")(py::arg("base_learner") = forest, py::arg("fit_function") = "fit",
                                                             py::arg("predict_function") = "decision_function",
                                                             py::arg("score_sign") = -1)));
    // With `lookback_win` 1 a window is a single row, so by default a sample holds one value per
    // feature column and carries no earlier rows: 3 columns give 3 values. A caller who wants
    // temporal context has to pass a longer window.
    return zp::define_preset(m, {"WindowedTSIsolationForest", m.attr("Base"), steps,
                          {{"feature_columns", py::none()}, {"target_columns", py::none()},
                           {"lookback_win", py::int_(1)}, {"pred_win", py::int_(0)}, {"time_column", py::none()},
                           {"store_lookback_history", py::bool_(true)}, {"distance_metric", py::str("mse")},
                           {"observation_window", py::int_(10)}, {"scoring_method", py::str("otsu_label")},
                           {"scoring_threshold", py::int_(2)}},
                          "WindowTSIsolationForest", "Series isolation-forest scores of flattened look-back windows."});
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The windowed series isolation-forest anomaly preset.";
    m.attr("RANDOM_STATE") = 42;
    // The loader outlives this call, so it holds the module through a copy of the handle and not
    // through `m`.
    py::module_ mod = m;
    // the components load on first read, with the class
    zp::lazy_globals(m, {{"Base", "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._base", "Base"},
                         {"Flatten", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten"},
                         {"GeneralizedAnomalyModel", "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel"},
                         {"TSIsolationForest", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.timeseries_isolation_forest", "TSIsolationForest"},
                         {"WindowedTSIsolationForest", [mod] { return define(mod); }}});
}
