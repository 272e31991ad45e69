// numpy buffers for kernels: C-contiguous float64 views and fresh result arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The values of `obj` as a C-contiguous float64 array (a view when already so,
// otherwise a converted copy).  A pandas object is read through its values.
f64_array as_f64(py::handle obj);

// A C-contiguous float64 array of the given shape (uninitialised).
f64_array new_f64(std::vector<py::ssize_t> shape);

// Requires ndim of `a` to be `ndim`, else ValueError naming `what`.
void require_ndim(const py::array &a, int ndim, const char *what);

}  // namespace zentra::py
