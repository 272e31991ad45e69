// The prediction procedure shared by the ARIMA and seasonal ARIMA forecasters: the
// library's fit results forecast after the training sample or after new rows, in
// sample, and once per sliding window.
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

// The training series of a univariate forecaster: the table's values (a data frame by
// position), "Only supported univariate prediction" for more than one target column,
// then the target column as float64 rows x 1.
py::object univariate_training_series(py::object self, py::object X);

// predict(self, X, prediction_type) over `fitted_model_`.
py::object statistical_predict(py::object self, py::object X, py::object prediction_type);

inline constexpr const char *kStatisticalPredictDoc =
    "'training': the library's one-step in-sample predictions over the training sample, as it returns them. "
    "'sliding': one `pred_win`-step forecast per window of X, each after the training sample and the rows of X "
    "before it (the fitted state extended, never refitted). Any other value: the `pred_win` steps after the "
    "training sample (X None or empty) or after the rows of X. \"model is not fitted\" before fit.";

}  // namespace zentra::py
