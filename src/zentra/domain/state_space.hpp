// Shared pieces of the state-space forecasters of
// zentra_ts_libs.deps.drell.time_series.models: their two bases and the target table
// they fit on.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

// The marker base of the state-space forecasters (their own module's class).
py::object state_space_marker();
// (StateSpaceEstimator, BaseEstimator) or, with marker_first false, (BaseEstimator, StateSpaceEstimator).
std::vector<py::object> state_space_bases(bool marker_first);

// A data frame's values; any other table unchanged.
py::object table_values(py::object X);
// All rows and the columns at `columns` (positions, in their order) of a table, as a new
// float64 array (numpy's indexing and conversion errors).
py::object target_selection(py::object X, py::object columns);

// prediction_type == text, for any value (only a str equal to it matches).
bool is_prediction_type(py::handle prediction_type, const char *text);

}  // namespace zentra::py
