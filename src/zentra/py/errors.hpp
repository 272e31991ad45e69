// The one error style of the package: Python's exception types, with the message
// catalogue's texts where a message id exists (catalogue.hpp).
//
//   zp::raise(PyExc_ValueError, "n_test_size must not be negative, got " + std::to_string(n));
//   zp::raise_catalogue_of(PyExc_ValueError, "VERERIVEZIRU0018E", py::make_tuple(size, rows));
//   zp::raise_catalogue("VERERIVEZIRU0047E");              // the general Exception
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "zentra/py/catalogue.hpp"

namespace zentra::py {

namespace py = pybind11;

// Raises `type` (PyExc_TypeError, PyExc_ValueError, ...) with `text`.
[[noreturn]] void raise(PyObject *type, const std::string &text);
// Raises an exception of the Python class `type` (any exception class, such as the engine
// client's TSErrorWithMessage) constructed with `args`.
[[noreturn]] void raise_instance(py::handle type, py::handle args);
// Raises the exception instance `error` as it is (its cause and context as set).
[[noreturn]] void raise_object(py::handle error);
// The same, raised `from` the error being handled (its cause and context).
[[noreturn]] void raise_from(py::error_already_set &cause, PyObject *type, const std::string &text);
// The same with the message as a Python object (a catalogue text).
[[noreturn]] void raise_from(py::error_already_set &cause, PyObject *type, py::handle message);

}  // namespace zentra::py
