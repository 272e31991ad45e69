#include "zentra/py/values.hpp"

#include <cmath>

namespace zentra::py {

namespace {
bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
}  // namespace

std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

bool is_real_number(py::handle h) {
    if (PyBool_Check(h.ptr()) || PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr())) return true;
    if (PyComplex_Check(h.ptr()) || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr())) return false;
    PyNumberMethods *nb = Py_TYPE(h.ptr())->tp_as_number;
    return nb && (nb->nb_index || nb->nb_float);
}

std::int64_t as_integer(py::handle h, const char *what) {
    if (PyIndex_Check(h.ptr())) {
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
        if (!i) throw py::error_already_set();
        std::int64_t v = PyLong_AsLongLong(i.ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    if (PyFloat_Check(h.ptr())) {
        double d = PyFloat_AS_DOUBLE(h.ptr());
        if (std::isfinite(d) && d == std::trunc(d)) return static_cast<std::int64_t>(d);
    }
    throw py::type_error(std::string(what) + " must be an integer, got " + type_name(h) + " " +
                         py::repr(h).cast<std::string>());
}

double as_real(py::handle h, const char *what) {
    if (!is_real_number(h))
        throw py::type_error(std::string(what) + " must be a number, got " + type_name(h) + " " +
                             py::repr(h).cast<std::string>());
    double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool py_lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool py_gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool py_eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool py_truth(py::handle a) {
    int r = PyObject_IsTrue(a.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace zentra::py
