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
// Raises the system's error of number `number` (errno) for the file `name`: the OSError subclass
// that the number gives (FileNotFoundError, ...), its words, and `name` as its filename.
[[noreturn]] void raise_os_error(int number, py::handle name);
// Raises the exception instance `error` as it is (its cause and context as set).
[[noreturn]] void raise_object(py::handle error);
// The same, raised `from` the error being handled (its cause and context).  A cause that is a
// KeyboardInterrupt or a SystemExit goes on as itself instead.
[[noreturn]] void raise_from(py::error_already_set &cause, PyObject *type, const std::string &text);
// The same with the message as a Python object (a catalogue text).
[[noreturn]] void raise_from(py::error_already_set &cause, PyObject *type, py::handle message);
// Raises the exception instance `error` raised `from` the error being handled, as raise_from does.
[[noreturn]] void raise_object_from(py::error_already_set &cause, py::handle error);

// Raises a ValueError that is also an error of `kind` (PyExc_ZeroDivisionError,
// PyExc_OverflowError or PyExc_KeyError): the refusal of an argument whose value would make
// the computation fail as `kind`, with a text that names the argument and the value.  Both
// `except ValueError` and `except <kind>` catch it.  The classes (zentra_ts_libs._runtime's
// ZeroDivisionValueError, OverflowValueError and KeyValueError, the last shown as plain text
// where a KeyError shows its repr) are made by add_value_error_classes when _runtime loads.
//
//   zp::raise_value_error_also(PyExc_ZeroDivisionError, "lookback_window must not be 0, got 0");
[[noreturn]] void raise_value_error_also(PyObject *kind, const std::string &text);
// Adds those classes to the module `m` (zentra_ts_libs._runtime).
void add_value_error_classes(py::module_ &m);

}  // namespace zentra::py
