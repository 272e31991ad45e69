// The bagged random-forest prediction preset.  The class and its default steps are made on the
// first read of `BaggingAD` (scikit-learn's ensembles load then).
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Reads the regressor classes through the module's attributes, so their lazy entries load here and
// not at import. The names set in the module's init have to be there before this runs.
py::object define(py::module_ m) {
    py::object forest = m.attr("RandomForestRegressor")(
        py::arg("random_state") = 42, py::arg("max_depth") = py::none(), py::arg("max_features") = "auto",
        py::arg("max_samples") = py::none(), py::arg("min_samples_leaf") = 1, py::arg("min_samples_split") = 2,
        py::arg("bootstrap") = true, py::arg("n_estimators") = 100);
    py::list steps;
    // Order matters. Base runs every step but the last as a transformer and takes the forecast
    // targets from the one that returns a (windows, targets) pair. A scaler placed after that step
    // would scale only the windows, while Base would still undo the scaling on both forecasts and
    // targets.
    steps.append(py::make_tuple("ts", m.attr("TSStandardScaler")()));
    steps.append(py::make_tuple("flatten", m.attr("Flatten")()));
    // Bagging fits two clones of the forest, 200 trees in all. Each clone gets half of the
    // flattened inputs, drawn without replacement (15 of 30), and a bootstrap sample as large as
    // the training set.
    steps.append(py::make_tuple(
        "blackforest", m.attr("BaggingRegressor")(py::arg("base_estimator") = forest, py::arg("n_estimators") = 2,
                                                  py::arg("max_features") = 0.5, py::arg("bootstrap_features") = false,
                                                  py::arg("max_samples") = 1.0, py::arg("random_state") = 42)));
    zp::PresetTable preset{"BaggingAD", m.attr("Base"), steps,
                          {{"feature_columns", py::none()}, {"target_columns", py::none()},
                           {"lookback_win", py::int_(10)}, {"pred_win", py::int_(1)}, {"time_column", py::none()},
                           {"store_lookback_history", py::bool_(true)}, {"observation_window", py::int_(10)},
                           {"distance_metric", py::str("euclidean")}, {"scoring_method", py::str("otsu_label")},
                           {"scoring_threshold", py::int_(10)}},
                          "Bagging", "Bagged random-forest forecasts of the scaled, flattened look-back windows."};
    preset.forward_order = zp::kPredictionPresetOrder;
    return zp::define_preset(m, preset);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The bagged random-forest prediction anomaly preset.";
    m.attr("Base") = zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._base", "Base");
    m.attr("Flatten") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten");
    m.attr("TSStandardScaler") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.transformer", "TSStandardScaler");
    // The lambda below runs after this function has returned, so it captures its own reference to
    // the module.
    py::module_ mod = m;
    zp::lazy_globals(m, {{"RandomForestRegressor", "sklearn.ensemble", "RandomForestRegressor"},
                         {"BaggingRegressor", "sklearn.ensemble", "BaggingRegressor"},
                         {"BaggingAD", [mod] { return define(mod); }}});
}
