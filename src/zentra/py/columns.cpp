/*
 * Turns Python column references into zero-based int64 positions, in numpy's manner. A single
 * predicate decides what counts as a position. The plain reader converts and range-checks in one
 * pass, while the reader that takes a Where first checks each reference under the argument's name
 * and then hands its list to the plain one.
 */
#include "zentra/py/columns.hpp"

#include <pybind11/numpy.h>

#include <string>

#include "zentra/py/errors.hpp"
#include "zentra/py/value_bounds.hpp"

namespace zentra::py {

// Python's bool is a subclass of int and passes PyIndex_Check, so it has to be excluded
// explicitly.
bool is_column_position(py::handle c) {
    return PyIndex_Check(c.ptr()) && !PyBool_Check(c.ptr()) && !is_numpy_bool(c);
}

namespace {

bool is_bool(py::handle c) { return PyBool_Check(c.ptr()) || is_numpy_bool(c); }

}  // namespace

// Looks one level deep: [0, True] gives true, while [] and [[True]] give false.
bool holds_bool_position(py::handle columns) {
    if (is_bool(columns)) return true;
    if (PyList_Check(columns.ptr()) || PyTuple_Check(columns.ptr())) {
        py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(columns.ptr(), ""));
        if (!items) throw py::error_already_set();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (is_bool(PySequence_Fast_GET_ITEM(items.ptr(), i))) return true;
        return false;
    }
    if (py::isinstance<py::array>(columns)) return py::reinterpret_borrow<py::array>(columns).dtype().kind() == 'b';
    return false;
}

void raise_not_position() {
    raise(PyExc_IndexError,
          "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean "
          "arrays are valid indices");
}

void require_no_bool_position(py::handle columns) {
    if (holds_bool_position(columns)) raise_not_position();
}

std::vector<std::int64_t> columns_of(py::handle columns, std::int64_t ncols) {
    std::vector<std::int64_t> out;
    for (py::handle c : py::reinterpret_borrow<py::iterable>(columns)) {
        if (!is_column_position(c)) raise_not_position();
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(c.ptr()));
        if (!i) throw py::error_already_set();
        std::int64_t v = PyLong_AsLongLong(i.ptr());
        // -1 is also a valid position (the last column), so only a pending Python error tells a
        // failed conversion from it.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // With ncols = 3 the accepted range is -3 to 2: -1 is stored as 2, while 3 and -4 raise.
        // With ncols = 0 no position is accepted.
        if (v < -ncols || v >= ncols)
            raise(PyExc_IndexError,
                  "index " + std::to_string(v) + " is out of bounds for axis 1 with size " + std::to_string(ncols));
        out.push_back(v < 0 ? v + ncols : v);
    }
    return out;
}

std::vector<std::int64_t> columns_of(py::handle columns, std::int64_t ncols, const Where &w, std::string_view expected) {
    auto refuse = [&](PyObject *kind) { raise_value_error_also(kind, wrong_value_text(w, expected, columns)); };
    if (PyUnicode_Check(columns.ptr()) || PyBytes_Check(columns.ptr())) refuse(PyExc_TypeError);
    // The list copy lets a one-shot iterator be walked twice, by the checks below and by the final
    // columns_of.
    py::object items = py::reinterpret_steal<py::object>(PySequence_List(columns.ptr()));
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse(PyExc_TypeError);
    }
    for (py::handle c : items) {
        if (!is_column_position(c)) refuse(PyExc_IndexError);
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(c.ptr()));
        if (!i) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();  // an array of several values
            refuse(PyExc_IndexError);
        }
    }
    return columns_of(items, ncols);
}

}  // namespace zentra::py
