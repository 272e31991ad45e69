/*
 * Looks up a message text by calling the Python catalogue's get_message with the caller's
 * arguments, and raises it as a Python exception carried through C++ by error_already_set.
 */
#include "zentra/py/catalogue.hpp"
#include "zentra/py/errors.hpp"

#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace {
const LazyAttr kMessages{"zentra_ts_libs.utils.messages.messages", "Messages"};
}  // namespace

py::object catalogue_text_of(const char *id, const py::tuple &args) {
    py::dict kwargs;
    kwargs["message_id"] = py::str(id);
    PyObject *r = PyObject_Call(kMessages().attr("get_message").ptr(), args.ptr(), kwargs.ptr());
    // Null means the call left its own Python error set; that error then reaches the caller in
    // place of the catalogue's.
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void raise_catalogue_of(PyObject *type, const char *id, const py::tuple &args) {
    py::object text = catalogue_text_of(id, args);
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

void raise_catalogue_from(py::error_already_set &cause, PyObject *type, const char *id, const py::tuple &args) {
    raise_from(cause, type, catalogue_text_of(id, args));
}

}  // namespace zentra::py
