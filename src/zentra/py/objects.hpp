// Attribute access with Python's own semantics, for modules that read settings of
// objects they do not own.
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

// Python's hasattr: false only when reading raises AttributeError; any other error
// propagates.
bool has_attr(py::handle obj, const char *name);

// Whether `name` is among dir(obj) (names of the object and of its class).
bool dir_lists(py::handle obj, const char *name);

// True when the error is an Exception (not a BaseException such as KeyboardInterrupt).
inline bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

}  // namespace zentra::py
