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

py::ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

namespace {
py::object attr_or_null(py::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

void put_back(py::handle obj, const char *name, const py::object &value) noexcept {
    if (value) {
        if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) PyErr_Clear();
    } else if (PyObject_HasAttrString(obj.ptr(), name) && PyObject_DelAttrString(obj.ptr(), name) != 0) {
        PyErr_Clear();
    }
}
}  // namespace

AttrScope::AttrScope(py::handle obj, const char *name, py::handle value)
    : obj_(py::reinterpret_borrow<py::object>(obj)), name_(name), previous_(attr_or_null(obj, name)) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

AttrScope::~AttrScope() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    put_back(obj_, name_, previous_);
    PyErr_Restore(type, value, trace);
}

AttrSnapshot::AttrSnapshot(py::handle obj, std::initializer_list<const char *> names)
    : obj_(py::reinterpret_borrow<py::object>(obj)) {
    for (const char *n : names) add(n);
}

void AttrSnapshot::add(const char *name) { saved_.emplace_back(name, attr_or_null(obj_, name)); }

void AttrSnapshot::restore() noexcept {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    for (auto &[name, v] : saved_) put_back(obj_, name, v);
    PyErr_Restore(type, value, trace);
}

}  // namespace zentra::py
