// The windowed isolation-forest presets, plain and behind the stationarizer.  Each class, with
// its default steps, is made on its first read (scikit-learn's ensembles load then).
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The constructor defaults both presets share; they differ in the window length alone, 50 rows for
// the plain preset and 10 behind the stationarizer. A change to another entry here reaches both
// classes.
std::vector<std::pair<std::string, py::object>> settings(std::int64_t lookback_win) {
    return {{"feature_columns", py::none()},        {"target_columns", py::none()},
            {"lookback_win", py::int_(lookback_win)}, {"pred_win", py::int_(0)},
            {"time_column", py::none()},            {"store_lookback_history", py::bool_(true)},
            {"distance_metric", py::str("mse")},    {"observation_window", py::int_(10)},
            {"scoring_method", py::str("otsu_label")}, {"scoring_threshold", py::int_(2)}};
}

// Builds a new forest and a new wrapper at each call, so the two presets do not hold the same
// estimator object. scikit-learn's forest gives lower decision values to more isolated samples,
// hence `score_sign` -1: a value of -0.1 becomes a score of 0.1.
py::object isolation_step(py::module_ &m) {
    // The fixed seed makes repeated fits on the same data grow the same trees. It is read from the
    // module when a preset is first made, so `RANDOM_STATE` has to be set by then.
    py::object forest = m.attr("IsolationForest")(py::arg("random_state") = m.attr("RANDOM_STATE"));
    return m.attr("GeneralizedAnomalyModel")(py::arg("base_learner") = forest, py::arg("fit_function") = "fit",
                                             py::arg("predict_function") = "decision_function",
                                             py::arg("score_sign") = -1);
}

py::object define_plain(py::module_ m) {
    py::list plain;
    plain.append(py::make_tuple("Flatten", m.attr("Flatten")()));
    plain.append(py::make_tuple("IsolationForest", isolation_step(m)));
    return zp::define_preset(m, {"ExtendedWindowedIsolationForest", m.attr("ExtendedBase"), plain, settings(50),
                                 "ExtendedWindowIsolationForest",
                                 "Isolation-forest scores of flattened look-back windows."});
}

py::object define_stationary(py::module_ m) {
    py::list stationary;
    // Differencing works down the rows of a column, so this step has to come before Flatten, which
    // turns each window into one flat sample.
    stationary.append(py::make_tuple("DataStationarity", m.attr("DataStationarizer")()));
    stationary.append(py::make_tuple("Flatten", m.attr("Flatten")()));
    stationary.append(py::make_tuple("IsolationForest", isolation_step(m)));
    return zp::define_preset(m, {"DSExtendedWindowedIsolationForest", m.attr("ExtendedBase"), stationary, settings(10),
                                 "DataStationExtendedWindowIsolationForest",
                                 "Isolation-forest scores of flattened look-back windows of the stationarized table "
                                 "(the columns that need it differenced first)."});
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The windowed isolation-forest anomaly presets.";
    // This component and the next three are imported while the module loads, so a failure in one
    // of them fails the whole import; the forest alone waits for the first read of a preset.
    m.attr("ExtendedBase") = zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.ombra_ts.window_ad._base", "ExtendedBase");
    m.attr("Flatten") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten");
    m.attr("GeneralizedAnomalyModel") =
        zp::import_attr("zentra_ts_libs.deps.drell.anomaly_detection.general_detector_wrapper", "GeneralizedAnomalyModel");
    m.attr("DataStationarizer") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.transformer", "DataStationarizer");
    m.attr("RANDOM_STATE") = 42;
    // The loaders run after this initialiser has returned, so they capture their own handle to the
    // module by value.
    py::module_ mod = m;
    zp::lazy_globals(m, {{"IsolationForest", "sklearn.ensemble", "IsolationForest"},
                         {"ExtendedWindowedIsolationForest", [mod] { return define_plain(mod); }},
                         {"DSExtendedWindowedIsolationForest", [mod] { return define_stationary(mod); }}});
}
