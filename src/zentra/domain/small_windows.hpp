// Tables of the small-data windowed estimators as the kernels of zentra/smalldata see
// them: any array-like (a data frame, a one-dimensional array taken as one column) as
// row-major float64, and the lag and lead layouts made from it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "zentra/py/array.hpp"

namespace zentra::py {

namespace py = pybind11;

struct SmallTable {
    py::array source;    // numpy.asarray of the input, two-dimensional
    f64_array values;    // the same as C-contiguous float64
    py::ssize_t rows = 0;
    py::ssize_t cols = 0;
    py::dtype result;    // the element type of a layout with missing values: the input's
                         // floating type, otherwise float64
};

// The input as a two-dimensional table (ValueError for more than two dimensions).
SmallTable small_table(py::handle X);

// Time-step blocks of L rows, oldest first (n x L*k); L <= 1 gives a copy of the table in
// its own element type.
py::array lag_layout(const SmallTable &t, std::int64_t L);

// The next H rows side by side (n x H*k); H <= 0 raises ValueError.
py::array lead_layout(const SmallTable &t, std::int64_t H);

// A fresh C-contiguous float64 array of shape (rows, cols).
f64_array f64_matrix(py::ssize_t rows, py::ssize_t cols);

// The array as a two-dimensional float64 table (a one-dimensional one as one column).
f64_array f64_2d(py::handle a);

// Integer positions as a Python list.
py::list int_list(const std::vector<std::int64_t> &v);

}  // namespace zentra::py
