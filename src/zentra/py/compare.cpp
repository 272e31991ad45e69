/*
 * Wraps PyObject_RichCompare, keeping the result object instead of reducing it to a truth value.
 */
#include "zentra/py/compare.hpp"

namespace zentra::py {

py::object py_compare_object(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace zentra::py
