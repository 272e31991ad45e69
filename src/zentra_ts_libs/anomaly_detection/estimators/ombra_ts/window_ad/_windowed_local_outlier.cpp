// The windowed local-outlier-factor preset.
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The class and its default steps, made on the first read of `WindowedLOF`.
py::object define(py::module_ m) {
    // Minkowski distance with `p` 2 is the Euclidean one: two flattened windows that differ by 3
    // in one position and by 4 in another lie 5 apart. Each window's density is compared with that
    // of its 20 nearest neighbours.
    py::object lof = m.attr("ExtendedLocalOutlierFactor")(py::arg("n_neighbors") = 20, py::arg("algorithm") = "auto",
                                                          py::arg("leaf_size") = 30, py::arg("metric") = "minkowski",
                                                          py::arg("p") = 2);
    py::list steps;
    steps.append(py::make_tuple("Flatten", m.attr("Flatten")()));
    // scikit-learn's local outlier factor offers `decision_function` only when built with
    // novelty=True, which is not passed above; the wrapper is told to call `fit_predict_score`
    // instead. `score_sign` -1 marks lower raw values as the more anomalous ones.
    steps.append(py::make_tuple(
        "LocalOutlierFactor",
        m.attr("GeneralizedAnomalyModel")(py::arg("base_learner") = lof, py::arg("fit_function") = "fit",
                                          py::arg("predict_function") = "fit_predict_score", py::arg("score_sign") = -1)));
    // These defaults are not interchangeable with those of the neighbouring presets: the look-back
    // history is not stored, the threshold method is the global one, and `aggregate_ad_labels` is
    // an additional setting. With 100 rows to a window, a table of 3 feature columns gives samples
    // of 300 values.
    return zp::define_preset(m, {"WindowedLOF", m.attr("ExtendedBase"), steps,
                          {{"feature_columns", py::none()}, {"target_columns", py::none()},
                           {"lookback_win", py::int_(100)}, {"pred_win", py::int_(0)}, {"time_column", py::none()},
                           {"store_lookback_history", py::bool_(false)}, {"distance_metric", py::str("mse")},
                           {"observation_window", py::int_(10)}, {"scoring_method", py::str("otsu_global_label")},
                           {"scoring_threshold", py::int_(2)}, {"aggregate_ad_labels", py::bool_(true)}},
                          "WindowLOF",
                          "Local outlier factors of flattened look-back windows; new windows are scored among the "
                          "training windows (the extended base scores them after the training rows)."});
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The windowed local-outlier-factor anomaly preset.";
    m.attr("RANDOM_STATE") = 42;
    // Captured by value below, so the loader still has a handle to the module when it runs, after
    // this function has returned.
    py::module_ mod = m;
    // the components load on first read, with the class
    zp::lazy_globals(m, {{"ExtendedBase", "zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._base", "ExtendedBase"},
                         {"Flatten", "zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten"},
                         {"ExtendedLocalOutlierFactor", "zentra_ts_libs.deps.drell.anomaly_detection.algorithms.local_outlier_extension", "ExtendedLocalOutlierFactor"},
                         {"GeneralizedAnomalyModel", "zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel"},
                         {"WindowedLOF", [mod] { return define(mod); }}});
}
