// The lag views of the series imputers (get_X, get_TS, get_TS_old) on numpy arrays:
// one implementation for every imputer that has them.
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

// The validated table (check_array, NaN allowed, a sparse matrix made dense) whose
// shape becomes `self.original_shape`.
py::object lag_table(py::handle self, py::handle X);

// The lag matrix of `table` (a validated two-dimensional array) for window length
// `order`: (n - order + 1) rows of order * c values in the table's element type, or an
// empty one-dimensional array when n < order.
py::object lag_matrix_of(py::handle table, py::handle order);

// The table of `self.original_shape` rebuilt from a lag matrix: each cell the plain
// mean of its copies.
py::object lag_series(py::handle self, py::handle lags);

// The NaN-skipping inverse through the rows of the lag matrix placed c values apart.
py::object lag_series_skipping_nan(py::handle self, py::handle lags);

}  // namespace zentra::py
