// Python's rich comparison as the object it gives: a bool for scalars, an array of truths
// for numpy operands (a mask to index with).  The truth of a comparison is py_lt, py_eq,
// ... and py_compare of values.hpp; the truth of any value is py_truth.
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

// `a <op> b` for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE; the comparison's own
// error (TypeError for values that do not compare) is raised as py::error_already_set.
py::object py_compare_object(py::handle a, py::handle b, int op);

}  // namespace zentra::py
