// Catalogue texts for the errors and warnings raised from C++ modules.
#pragma once

#include <pybind11/pybind11.h>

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

}  // namespace zentra::py
