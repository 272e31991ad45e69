// The forecast error metrics of the engine utilities (MAE, MSE, R2, SMAPE of actual
// against predicted values), shared by every module that offers them.
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

// (MAE, MSE, R2, SMAPE) of `y_true` against `y_pred`, both flattened.  A None input or
// inputs of different shapes log a warning on `logger` and give four None; positions
// where either value is NaN are dropped; MAE, MSE and R2 come from scikit-learn, R2 is
// 1.0 when the largest difference is below 1e-12; SMAPE is in percent.  Any failure of
// the computation is printed ("== Error in computing metrics: ") and gives four None.
// With `verbose` the four values are printed.
// The SMAPE of both inputs flattened, with denominators below 1e-12 counted as 1 and NaN
// terms skipped (NaN when none is left), in percent; None, after two error lines on
// `logger`, when the element counts differ.
py::object adjusted_smape(py::handle y_true, py::handle y_pred, py::handle logger);

py::tuple compute_forecast_metrics(py::handle y_true, py::handle y_pred, bool verbose, py::handle logger);

}  // namespace zentra::py
