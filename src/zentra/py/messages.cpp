/*
 * Fetches message texts by id from a Python lookup that is resolved once, and raises Python
 * exceptions that carry them.
 */
#include "zentra/py/messages.hpp"

#include "zentra/py/builder.hpp"

namespace zentra::py {

py::object message(const char *id, std::initializer_list<py::object> args) {
    static Persistent get_message;
    if (!get_message) get_message = import_attr("zentra_ts_libs.utils.messages.messages", "Messages").attr("get_message");
    py::tuple a(args.size());
    size_t i = 0;
    for (const auto &v : args) a[i++] = v;
    py::object text = get_message.obj()(*a, py::arg("message_id") = id);
    // With no text for the id, the id itself serves, so raise_message still has something to show.
    if (text.is_none()) return py::str(id);
    return text;
}

void raise_message(PyObject *type, const char *id, std::initializer_list<py::object> args) {
    py::object text = message(id, args);
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

}  // namespace zentra::py
