// Label tables that carry a time column: the column is left out before a metric runs.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py {

namespace py = pybind11;

// True when `time_column` names a column: not None and not equal to -1.
inline bool has_time_column(py::handle time_column) {
    return !time_column.is_none() && !py_eq(time_column, py::int_(-1));
}

// `y` without its column at position `time_column` when `y` is a table or a 2-D array
// wide enough to carry it; a single remaining column is returned as a 1-D array, and
// anything else is returned unchanged.
inline py::object without_time_column(py::handle y, py::handle time_column) {
    if (!has_time_column(time_column)) return py::reinterpret_borrow<py::object>(y);
    py::object np = lib::numpy();
    py::object arr = lib::is_data_frame(y) ? py::reinterpret_borrow<py::object>(y).attr("to_numpy")()
                                           : np.attr("asarray")(y);
    if (arr.attr("ndim").cast<int>() != 2) return py::reinterpret_borrow<py::object>(y);
    const auto width = arr.attr("shape")[py::int_(1)].cast<py::ssize_t>();
    PyObject *index = PyNumber_Index(time_column.ptr());
    if (!index) {
        drop_error();
        raise(PyExc_TypeError, "time_column must be an integer column position, got " +
                                   py::repr(time_column).cast<std::string>());
    }
    const auto t = py::reinterpret_steal<py::int_>(index).cast<py::ssize_t>();
    if (t < -width || t >= width || width < 2) return py::reinterpret_borrow<py::object>(y);
    py::object rest = np.attr("delete")(arr, t, py::arg("axis") = 1);
    if (rest.attr("shape")[py::int_(1)].cast<py::ssize_t>() == 1) rest = rest.attr("ravel")();
    return rest;
}

}  // namespace zentra::py
