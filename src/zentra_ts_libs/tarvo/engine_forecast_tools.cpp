// Utilities of the forecasting engine: the error metrics of forecasts.
#include "zentra/py/forecast_metrics.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Utilities of the forecasting engine: error metrics of forecasts.";
    py::object logger = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("logger") = logger;

    zp::ClassBuilder c(m, "TarvoUtils", {}, "Class-level utilities of the forecasting engine.");
    c.def_static(
        "compute_metrics", "(y_true, y_pred, verbose=False)",
        [logger](py::object y_true, py::object y_pred, bool verbose) {
            return zp::compute_forecast_metrics(y_true, y_pred, verbose, logger);
        },
        "The tuple (MAE, MSE, R2, SMAPE) of `y_pred` against `y_true`, both flattened. Positions where "
        "either value is NaN are dropped first; R2 is 1.0 when the predictions match to within 1e-12; "
        "SMAPE is 100 * mean(2|a - p| / (|a| + |p|)) with denominators below 1e-12 counted as 1. A None "
        "input or inputs of different shapes log a warning and give four None; a failure of the "
        "computation (such as no position left) is printed and gives four None.");
    c.finish();
}
