// The change, energy, location and recurrence features of one window, as both
// feature function modules offer them (one implementation, zentra/features/window_stats),
// and the typed argument that reads one window column.
//
// Result types follow the window's element type: sums and differences of an integer
// window are Python ints, means, ratios, slopes and locations floats, counts ints.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "zentra/py/convert.hpp"
#include "zentra/domain/window_values.hpp"

namespace zentra::py {

// A function argument holding the values of one window column:
//   def(m, "mean", "(x)", [](const WindowValues &x) { ... });
// reads x as window_values does, with its errors (ValueError for more than one
// dimension, the conversion error for values that are not numbers).
template <>
struct Converter<WindowValues> {
    static std::string type_text() { return "window values"; }
    static WindowValues from(py::handle h, const Where &) { return window_values(h); }
};

}  // namespace zentra::py

namespace zentra::py::window_functions {

namespace py = pybind11;

py::object past_value(py::handle x);         // the oldest value, as the sequence holds it
py::object delta_diff(py::handle x);         // newest minus oldest value
py::object rate_of_change(py::handle x);     // NaN removed: (last - first) / n'
py::object sum_of_change(py::handle x);      // NaN removed: sum of the changes
py::object abs_sum_of_change(py::handle x);  // NaN removed: sum of the absolute changes
py::object trend_slope(py::handle x);        // NaN removed: least-squares slope
py::object corr_coefficient(py::handle x);   // NaN removed: correlation with position
py::object abs_energy(py::handle x);
py::object mean_change(py::handle x);
py::object mean_abs_change(py::handle x);
py::object absolute_sum_of_changes(py::handle x);
py::object mean_second_derivative_central(py::handle x);
py::object count_above_mean(py::handle x);
py::object count_below_mean(py::handle x);
py::object first_location_of_maximum(py::handle x);
py::object last_location_of_maximum(py::handle x);
py::object percentage_of_reoccurring_values(py::handle x);

}  // namespace zentra::py::window_functions
