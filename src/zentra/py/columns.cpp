#include "zentra/py/columns.hpp"

#include <string>

#include "zentra/py/errors.hpp"
#include "zentra/py/value_bounds.hpp"

namespace zentra::py {

std::vector<std::int64_t> columns_of(py::handle columns, std::int64_t ncols) {
    std::vector<std::int64_t> out;
    for (py::handle c : py::reinterpret_borrow<py::iterable>(columns)) {
        if (!PyIndex_Check(c.ptr()) || PyBool_Check(c.ptr()))
            raise(PyExc_IndexError,
                  "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean "
                  "arrays are valid indices");
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(c.ptr()));
        if (!i) throw py::error_already_set();
        std::int64_t v = PyLong_AsLongLong(i.ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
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
    py::object items = py::reinterpret_steal<py::object>(PySequence_List(columns.ptr()));
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse(PyExc_TypeError);
    }
    for (py::handle c : items) {
        if (!PyIndex_Check(c.ptr()) || PyBool_Check(c.ptr()) || is_numpy_bool(c)) refuse(PyExc_IndexError);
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
