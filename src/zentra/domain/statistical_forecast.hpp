// The prediction procedure shared by the ARIMA and seasonal ARIMA forecasters: the
// library's fit results forecast after the training sample or after new rows, in
// sample, and once per sliding window.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>

#include "zentra/py/params.hpp"

namespace zentra::py {

namespace py = pybind11;

// The parameters every statistical forecaster declares first, in this order; the
// shared procedures below read them.
struct StatisticalParams {
    py::object target_columns;  // positions (at most one entry), as target_selection takes them
    std::int64_t pred_win = 1;

    template <class D>
    static void declare(D &d) {
        using P = StatisticalParams;
        d.param("time_column", fresh_list({0}), "Stored; not used.");
        d.param("feature_columns", fresh_list({0}), "Stored; not used.");
        d.param("target_columns", &P::target_columns, fresh_list({0}),
                "Position of the target column (at most one entry).");
        d.param("pred_win", &P::pred_win, 1, "Forecast horizon in steps.");
    }
};

// The training series of a univariate forecaster: the table's values (a data frame by
// position), "Only supported univariate prediction" for more than one target column,
// then the target column as float64 rows x 1.
py::object univariate_training_series(py::object self, py::object X);

// The orders of an ARIMA or seasonal ARIMA model of class `cls`, checked before the library
// builds the model, for what no conversion or allocation can take; every other value, a finite
// order longer than the series included, goes to the library as given, which answers it itself.
// Refused, naming the parameter: a NaN, an infinity or a number beyond 64 bits (the last two also
// as the OverflowError of the library's conversion), a season s whose list of s entries, an order
// o whose state of o lags, or a seasonal order O whose state of O * s lags, cannot fit in memory
// (near the 64-bit limit the library's own lag count wraps round instead of failing).  `season` is null for a model
// without one.  An order given as a lag list, or a negative or fractional one, is left to the
// library's own checks.
struct ModelOrder {
    const char *name;
    py::handle value;
    bool seasonal = false;
};
void require_convertible_orders(const char *cls, std::initializer_list<ModelOrder> orders, py::handle season);

// predict(self, X, prediction_type) over `fitted_model_`.
py::object statistical_predict(py::object self, py::object X, py::object prediction_type);

inline constexpr const char *kStatisticalPredictDoc =
    "'training': the library's one-step in-sample predictions over the training sample, as it returns them. "
    "'sliding': one `pred_win`-step forecast per window of X, each after the training sample and the rows of X "
    "before it (the fitted state extended, never refitted). Any other value: the `pred_win` steps after the "
    "training sample (X None or empty) or after the rows of X. \"model is not fitted\" before fit.";

}  // namespace zentra::py
