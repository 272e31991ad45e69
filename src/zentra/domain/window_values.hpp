// The values of one window column as the feature functions read them.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

struct WindowValues {
    py::array data;  // float64, one dimension, contiguous (keeps the values alive)
    std::span<const double> values;
    bool integer = false;  // the source held integers or booleans
    py::array ints;        // int64 copy of the values when `integer`
    std::span<const std::int64_t> int_values;

    std::size_t size() const { return values.size(); }
};

// Reads x: a pandas Series (positions only, labels play no part), a numpy array, a list
// or a scalar; a one-row or one-column table is read as one column.  Raises ValueError
// for more dimensions and the conversion error for values that are not numbers.
WindowValues window_values(py::handle x);

// A new one-dimensional float64 array holding `v`.
py::array to_array(const std::vector<double> &v);

// numpy's warning for the mean of nothing ("Mean of empty slice.").
void warn_mean_of_empty();

}  // namespace zentra::py
