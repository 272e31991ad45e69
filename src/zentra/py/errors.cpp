#include "zentra/py/errors.hpp"
#include "zentra/py/objects.hpp"

#include <cerrno>
#include <iterator>

#include "zentra/py/shared_errors.hpp"

namespace zentra::py {

namespace {

// A ValueError that is also each class of `kinds` (the second null for one class).  A class of two
// kinds derives from the class of its first kind and the second kind, so an `except` of either
// class, of the first kind's class or of ValueError catches it.
struct ValueErrorKind {
    PyObject *kinds[2];
    const char *name;
    const char *doc;
};

constexpr const char *kRuntimeModule = "zentra_ts_libs._runtime";

const ValueErrorKind *value_error_kinds(std::size_t &count) {
    static const ValueErrorKind kinds[] = {
        {{PyExc_ZeroDivisionError, nullptr}, "ZeroDivisionValueError",
         "An argument refused because it would divide by zero: a ValueError and a ZeroDivisionError."},
        {{PyExc_OverflowError, nullptr}, "OverflowValueError",
         "An argument refused because it would overflow: a ValueError and an OverflowError."},
        {{PyExc_KeyError, nullptr}, "KeyValueError",
         "A record refused because it lacks a key: a ValueError and a KeyError, shown as plain text."},
        {{PyExc_TypeError, nullptr}, "TypeValueError",
         "A value refused because it is of no kind the computation takes: a ValueError and a TypeError."},
        {{PyExc_IndexError, nullptr}, "IndexValueError",
         "A position refused because it is no integer: a ValueError and an IndexError."},
        {{PyExc_OverflowError, PyExc_IndexError}, "OverflowIndexValueError",
         "A position refused because no index of its size exists: a ValueError, an OverflowError and an "
         "IndexError."},
    };
    count = std::size(kinds);
    return kinds;
}

bool same_kinds(const ValueErrorKind &k, std::initializer_list<PyObject *> kinds) {
    const std::size_t n = k.kinds[1] ? 2 : 1;
    if (kinds.size() != n) return false;
    std::size_t i = 0;
    for (PyObject *kind : kinds)
        if (kind != k.kinds[i++]) return false;
    return true;
}

}  // namespace

void add_value_error_classes(py::module_ &m) {
    std::size_t n = 0;
    const ValueErrorKind *kinds = value_error_kinds(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string qualified = std::string(kRuntimeModule) + "." + kinds[i].name;
        py::tuple bases;
        if (!kinds[i].kinds[1]) {
            bases = py::make_tuple(py::handle(PyExc_ValueError), py::handle(kinds[i].kinds[0]));
        } else {
            // the one-kind class of the first kind, made before (earlier in the table)
            py::object first;
            for (std::size_t j = 0; j < i && !first; ++j)
                if (!kinds[j].kinds[1] && kinds[j].kinds[0] == kinds[i].kinds[0]) first = m.attr(kinds[j].name);
            bases = py::make_tuple(first, py::handle(kinds[i].kinds[1]));
        }
        py::dict body;
        // KeyError shows repr(text); these show the text itself, as ValueError does
        body["__str__"] = py::handle(PyExc_BaseException).attr("__str__");
        PyObject *cls = PyErr_NewExceptionWithDoc(qualified.c_str(), kinds[i].doc, bases.ptr(), body.ptr());
        if (!cls) throw py::error_already_set();
        m.attr(kinds[i].name) = py::reinterpret_steal<py::object>(cls);
    }
}

py::object value_error_class(std::initializer_list<PyObject *> kinds) {
    std::size_t n = 0;
    const ValueErrorKind *table = value_error_kinds(n);
    for (std::size_t i = 0; i < n; ++i)
        if (same_kinds(table[i], kinds)) return zentra::py::import_module(kRuntimeModule).attr(table[i].name);
    return py::reinterpret_borrow<py::object>(PyExc_ValueError);  // no class of their own: a plain ValueError
}

void raise_value_error_also(PyObject *kind, const std::string &text) {
    raise_value_error_also(std::initializer_list<PyObject *>{kind}, text);
}

void raise_value_error_also(std::initializer_list<PyObject *> kinds, const std::string &text) {
    raise_instance(value_error_class(kinds), py::make_tuple(py::str(text)));
}

void raise(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

void raise_os_error(int number, py::handle name) {
    errno = number;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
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
    // a Ctrl-C or an exit that came while the failed step ran is no failure of the step
    if (!is_exception(cause)) throw cause;
    raise_object_from(cause, py::reinterpret_borrow<py::object>(type)(message));
}

void raise_object_from(py::error_already_set &cause, py::handle error) {
    if (!is_exception(cause)) throw cause;
    py::object value = cause.value();
    if (value) {
        if (cause.trace()) PyException_SetTraceback(value.ptr(), cause.trace().ptr());
        PyException_SetCause(error.ptr(), value.inc_ref().ptr());
        PyException_SetContext(error.ptr(), value.inc_ref().ptr());
    }
    raise_object(error);
}

}  // namespace zentra::py
