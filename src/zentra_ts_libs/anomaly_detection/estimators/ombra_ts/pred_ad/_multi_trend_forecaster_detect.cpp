// The multi-series trend-to-residual prediction preset.
#include "zentra/py/builder.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The multi-series trend-to-residual prediction anomaly preset.";
    m.attr("Base") = zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._base", "Base");
    m.attr("MultiTrendToResidualForecaster") = zp::import_attr(
        "zentra_ts_libs.deps.drell.time_series.models.MultiTrendToResidualForecaster", "MultiTrendToResidualForecaster");
    m.attr("PredictionTypes") =
        zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.utils.prediction_modes", "PredictionTypes");
    m.attr("np") = zp::lib::numpy();
    // With a single step Base has no transformer to run: the raw table reaches the forecaster and
    // the targets stay None. Base.fit accepts that only when the last step is a
    // StateSpaceEstimator; otherwise it raises ValueError.
    py::list steps;
    steps.append(py::make_tuple("mt2r", m.attr("MultiTrendToResidualForecaster")()));
    zp::PresetTable preset{"MultiTrendToResidualForecasterAD", m.attr("Base"), steps,
                          {{"feature_columns", py::none()}, {"target_columns", py::none()},
                           {"lookback_win", py::int_(10)}, {"pred_win", py::int_(1)}, {"time_column", py::none()},
                           {"store_lookback_history", py::bool_(true)}, {"observation_window", py::int_(10)},
                           {"distance_metric", py::str("euclidean")}, {"scoring_method", py::str("otsu_label")},
                           {"scoring_threshold", py::int_(10)}},
                          "TrendToResidualForecaster",
                          "Residuals of one multi-series trend-to-residual forecaster of the target columns."};
    preset.forward_order = zp::kPredictionPresetOrder;
    // Replaces Base's decision_function, which returns a flat vector and gives rows without a
    // forecast the lowest score. Here the result is one column and those rows stay NaN. Labels do
    // not change, since Base.predict takes its row maxima itself and does not call this method.
    preset.extend = [](zp::ClassBuilder &c) {
        c.def("decision_function", "(self, X)",
              [](py::object self, py::object X) {
                  auto np = zp::lib::numpy();
                  py::object scores = self.attr("anomaly_score")(X);
                  // Scores [[1, 3], [NaN, 2], [NaN, NaN]] give [[3], [2], [NaN]]; for the last row
                  // NumPy also issues a RuntimeWarning.
                  py::object best = np.attr("nanmax")(scores, py::arg("axis") = 1);
                  return best.attr("reshape")(-1, 1);
              },
              "The largest score of each row of anomaly_score(X), missing scores ignored (numpy's nanmax: a "
              "missing value for a row without any), as one column.");
    };
    // Comes last because the class is built from the preset as it stands, `extend` included.
    zp::define_preset(m, preset);
}
