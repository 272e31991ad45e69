#include "zentra/py/errors.hpp"

namespace zentra::py {

void raise(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

void raise_instance(py::handle type, py::handle args) {
    py::object error = py::reinterpret_borrow<py::object>(type)(*py::reinterpret_borrow<py::tuple>(args));
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

void raise_object(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void raise_from(py::error_already_set &cause, PyObject *type, const std::string &text) {
    raise_from(cause, type, py::str(text));
}

void raise_from(py::error_already_set &cause, PyObject *type, py::handle message) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    py::object value = cause.value();
    if (value) {
        if (cause.trace()) PyException_SetTraceback(value.ptr(), cause.trace().ptr());
        PyException_SetCause(error.ptr(), value.inc_ref().ptr());
        PyException_SetContext(error.ptr(), value.inc_ref().ptr());
    }
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

}  // namespace zentra::py
