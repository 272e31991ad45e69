// The random-forest prediction preset.
// The class and its default steps are made on the first read of `RandomForestAD` (the
// forest's library loads then).
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Called on the first read of `RandomForestAD`; reading the forest class from the module below is
// what loads scikit-learn's ensembles.
py::object define(py::module_ m) {
    py::list steps;
    // The components are made without window settings: Base.fit clones each step and pushes in the
    // column and window parameters that the component has, so these default objects are never
    // fitted themselves.
    steps.append(py::make_tuple("ts", m.attr("TSStandardScaler")()));
    steps.append(py::make_tuple("flatten", m.attr("Flatten")()));
    // "auto" makes every feature a split candidate (scikit-learn warns that it is deprecated)
    steps.append(py::make_tuple(
        "randomforest", m.attr("RandomForestRegressor")(
                            py::arg("random_state") = 42, py::arg("max_depth") = py::none(),
                            py::arg("max_features") = "auto", py::arg("max_samples") = py::none(),
                            py::arg("min_samples_leaf") = 1, py::arg("min_samples_split") = 2,
                            py::arg("bootstrap") = true, py::arg("n_estimators") = 100)));
    // Base aligns forecasts to the end of the table and leaves earlier rows NaN. With 200 rows,
    // pred_win 3 and 148 windows, the end is 200 - 3 + 1 = 198, so rows 50 to 197 get residuals.
    // The scoring_threshold of 2 does not move the labels, because Base.predict compares with the
    // Otsu threshold learned in fit.
    zp::PresetTable preset{"RandomForestAD", m.attr("Base"), steps,
                          {{"feature_columns", py::none()}, {"target_columns", py::none()},
                           {"lookback_win", py::int_(50)}, {"pred_win", py::int_(1)}, {"time_column", py::none()},
                           {"store_lookback_history", py::bool_(true)}, {"observation_window", py::int_(10)},
                           {"distance_metric", py::str("euclidean")}, {"scoring_method", py::str("otsu_label")},
                           {"scoring_threshold", py::int_(2)}},
                          "RandomForest", "Random-forest forecasts of the scaled, flattened look-back windows."};
    preset.forward_order = zp::kPredictionPresetOrder;
    return zp::define_preset(m, preset);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The random-forest prediction anomaly preset.";
    m.attr("Base") = zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._base", "Base");
    m.attr("Flatten") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.window_tensor_transforms", "Flatten");
    m.attr("TSStandardScaler") = zp::import_attr("zentra_ts_libs.deps.drell.preprocessing.transformer", "TSStandardScaler");
    py::module_ mod = m;
    // `RandomForestAD` depends on the forest entry beside it and on the three names set above, all
    // looked up by name when `define` runs.
    zp::lazy_globals(m, {{"RandomForestRegressor", "sklearn.ensemble", "RandomForestRegressor"},
                         {"RandomForestAD", [mod] { return define(mod); }}});
}
