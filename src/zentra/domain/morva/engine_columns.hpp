// The column handling of the engine gap filler and the engine series transformer:
// validation, the time stamp column, the walk over the value columns (each column
// handed on as its own float64 buffer), the placing of the result columns (after the
// kept input columns, or alone) and the insertion of the time stamps.
#pragma once

#include <functional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace zentra::py::morva {

namespace py = pybind11;

using column_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Where the two users differ.
struct ColumnRules {
    // check_array converts to float64 (otherwise a numeric table keeps its type).
    bool as_float = true;
    // Cells equal to the instance's `input_missing_val_identifier` become NaN first.
    bool marker_to_nan = true;
    // Prints and logs the validated table when the instance's `debug` is truthy.
    std::function<void(py::handle self, py::handle table)> debug;
    // Raises for a time stamp column outside the table (`position` as given).
    std::function<void(py::handle self, py::handle position)> bad_time_column;
    // Reports an output position outside the result (the time stamps then go first).
    std::function<void(py::handle position)> out_of_range;
};

// The result column for input column `index`: one value per row.  `column` is the
// column's cells as float64 (NaN where missing); `timestamps` the instance's list.
using ColumnResult = std::function<py::object(py::handle self, const column_array &column, py::ssize_t index)>;

// The laid-out float64 table: the kept input columns (all but the time stamp column)
// when `append_tranform` is truthy, then one result per value column, with the time
// stamps inserted at the first entry of `ts_ocol_loc` unless it is -1.  Sets
// `_timestamps` and `n_features_` on the instance.
py::object engine_columns(py::handle self, py::handle X, const ColumnRules &rules, const ColumnResult &result);

}  // namespace zentra::py::morva
