#include "zentra/py/objects.hpp"

namespace zentra::py {

bool has_attr(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

bool dir_lists(py::handle obj, const char *name) {
    PyObject *names = PyObject_Dir(obj.ptr());
    if (!names) throw py::error_already_set();
    py::object owned = py::reinterpret_steal<py::object>(names);
    int r = PySequence_Contains(names, py::str(name).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace zentra::py
