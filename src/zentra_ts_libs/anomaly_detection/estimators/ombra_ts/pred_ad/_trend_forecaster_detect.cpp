// The trend-to-residual prediction preset.
#include "zentra/py/module.hpp"
#include "zentra/domain/presets.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The trend-to-residual prediction anomaly preset.";
    m.attr("Base") = zp::import_attr("zentra_ts_libs.anomaly_detection.estimators.ombra_ts.pred_ad._base", "Base");
    m.attr("TrendToResidualForecaster") = zp::import_attr(
        "zentra_ts_libs.deps.drell.time_series.models.TrendToResidualForecaster", "TrendToResidualForecaster");
    // As the only step, the forecaster gets the unscaled table. For a StateSpaceEstimator, Base
    // fits a clone on the first half of the rows, takes the threshold from its residuals on the
    // second half, then fits the step on all rows: 100 rows split 50 and 50, and fewer than 4 are
    // refused.
    py::list steps;
    steps.append(py::make_tuple("t2r", m.attr("TrendToResidualForecaster")()));
    zp::PresetTable preset{"TrendToResidualForecasterAD", m.attr("Base"), steps,
                          {{"feature_columns", py::none()}, {"target_columns", py::none()},
                           {"lookback_win", py::int_(10)}, {"pred_win", py::int_(1)}, {"time_column", py::none()},
                           {"store_lookback_history", py::bool_(true)}, {"observation_window", py::int_(10)},
                           {"distance_metric", py::str("euclidean")}, {"scoring_method", py::str("otsu_label")},
                           {"scoring_threshold", py::int_(10)}},
                          "TrendToResidualForecaster",
                          "Residuals of a trend-to-residual forecaster of the target columns."};
    preset.forward_order = zp::kPredictionPresetOrder;
    // No `extend` is set, so Base's decision_function stays: row maxima [2, 5, NaN], the last row
    // lacking only a forecast, come out as [2, 5, 2].
    zp::define_preset(m, preset);
}
