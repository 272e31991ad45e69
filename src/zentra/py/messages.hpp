// Catalogue texts for errors raised from C++ (module zentra_ts_libs.utils.messages.messages).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace zentra::py {

namespace py = pybind11;

// Messages.get_message(*args, message_id=id); the id itself when the catalogue lacks it.
py::object message(const char *id, std::initializer_list<py::object> args = {});

// Raises `type` (a Python exception class) with the catalogue text of `id`.
[[noreturn]] void raise_message(PyObject *type, const char *id, std::initializer_list<py::object> args = {});

}  // namespace zentra::py
