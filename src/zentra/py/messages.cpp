#include "zentra/py/messages.hpp"

#include "zentra/py/builder.hpp"

namespace zentra::py {

py::object catalogue_text(const char *message_id, py::tuple args) {
    py::object messages = py::module_::import("zentra_ts_libs.utils.messages.messages").attr("Messages");
    return messages.attr("get_message")(*args, py::arg("message_id") = message_id);
}

void raise_catalogue(py::handle type, const char *message_id, py::tuple args) {
    py::object text = catalogue_text(message_id, std::move(args));
    PyErr_SetObject(type.ptr(), text.ptr());
    throw py::error_already_set();
}

void raise_catalogue_from(py::error_already_set &cause, py::handle type, const char *message_id, py::tuple args) {
    py::object text = catalogue_text(message_id, std::move(args));
    py::object error = py::reinterpret_borrow<py::object>(type)(text);
    py::object value = cause.value();
    if (value) {
        if (cause.trace()) PyException_SetTraceback(value.ptr(), cause.trace().ptr());
        PyException_SetCause(error.ptr(), value.inc_ref().ptr());
        PyException_SetContext(error.ptr(), value.inc_ref().ptr());
    }
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}


py::object message(const char *id, std::initializer_list<py::object> args) {
    static Persistent get_message;
    if (!get_message) get_message = import_attr("zentra_ts_libs.utils.messages.messages", "Messages").attr("get_message");
    py::tuple a(args.size());
    size_t i = 0;
    for (const auto &v : args) a[i++] = v;
    py::object text = get_message.obj()(*a, py::arg("message_id") = id);
    if (text.is_none()) return py::str(id);
    return text;
}

void raise_message(PyObject *type, const char *id, std::initializer_list<py::object> args) {
    py::object text = message(id, args);
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

}  // namespace zentra::py
