#include "zentra/py/errors.hpp"

#include <iterator>

namespace zentra::py {

namespace {

struct ValueErrorKind {
    PyObject *kind;
    const char *name;
    const char *doc;
};

constexpr const char *kRuntimeModule = "zentra_ts_libs._runtime";

const ValueErrorKind *value_error_kinds(std::size_t &count) {
    static const ValueErrorKind kinds[] = {
        {PyExc_ZeroDivisionError, "ZeroDivisionValueError",
         "An argument refused because it would divide by zero: a ValueError and a ZeroDivisionError."},
        {PyExc_OverflowError, "OverflowValueError",
         "An argument refused because it would overflow: a ValueError and an OverflowError."},
        {PyExc_KeyError, "KeyValueError",
         "A record refused because it lacks a key: a ValueError and a KeyError, shown as plain text."},
    };
    count = std::size(kinds);
    return kinds;
}

}  // namespace

void add_value_error_classes(py::module_ &m) {
    std::size_t n = 0;
    const ValueErrorKind *kinds = value_error_kinds(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string qualified = std::string(kRuntimeModule) + "." + kinds[i].name;
        py::tuple bases = py::make_tuple(py::handle(PyExc_ValueError), py::handle(kinds[i].kind));
        py::dict body;
        // KeyError shows repr(text); these show the text itself, as ValueError does
        body["__str__"] = py::handle(PyExc_BaseException).attr("__str__");
        PyObject *cls = PyErr_NewExceptionWithDoc(qualified.c_str(), kinds[i].doc, bases.ptr(), body.ptr());
        if (!cls) throw py::error_already_set();
        m.attr(kinds[i].name) = py::reinterpret_steal<py::object>(cls);
    }
}

void raise_value_error_also(PyObject *kind, const std::string &text) {
    std::size_t n = 0;
    const ValueErrorKind *kinds = value_error_kinds(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (kinds[i].kind != kind) continue;
        py::object cls = py::module_::import(kRuntimeModule).attr(kinds[i].name);
        raise_instance(cls, py::make_tuple(py::str(text)));
    }
    raise(PyExc_ValueError, text);  // a kind without a class of its own: a plain ValueError
}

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
