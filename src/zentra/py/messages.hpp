// Catalogue texts for the errors and warnings raised from C++ modules (module
// zentra_ts_libs.utils.messages.messages).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace zentra::py {

namespace py = pybind11;

// Messages.get_message(*args, message_id=id): the catalogue text with its placeholders
// filled, None for an id the catalogue lacks.
py::object catalogue_text(const char *message_id, py::tuple args = py::tuple());

// Raises `type` (a Python exception class) whose single argument is the catalogue text.
[[noreturn]] void raise_catalogue(py::handle type, const char *message_id, py::tuple args = py::tuple());

// The same, with the error being handled (`cause`) attached as cause and context.
[[noreturn]] void raise_catalogue_from(py::error_already_set &cause, py::handle type, const char *message_id,
                                       py::tuple args = py::tuple());

// Messages.get_message(*args, message_id=id); the id itself when the catalogue lacks it.
py::object message(const char *id, std::initializer_list<py::object> args = {});

// Raises `type` (a Python exception class) with the catalogue text of `id`.
[[noreturn]] void raise_message(PyObject *type, const char *id, std::initializer_list<py::object> args = {});

}  // namespace zentra::py
