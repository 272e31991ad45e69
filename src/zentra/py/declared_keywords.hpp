// Which keyword arguments a step's operation declares: the parameters inspect.signature
// reads (for the class builder's methods, their text signatures).  A callable whose
// signature cannot be read declares nothing.  The windowed anomaly pipelines pass their
// look-back keywords to a step's `transform` only when it declares them.
#pragma once

#include <pybind11/pybind11.h>

#include "zentra/py/objects.hpp"

namespace zentra::py {

namespace py = pybind11;

// True when `callable`'s signature has a parameter named `name`.
inline bool declares_parameter(py::handle callable, const char *name) {
    py::object signature;
    try {
        signature = zentra::py::import_module("inspect").attr("signature")(callable);
    } catch (py::error_already_set &e) {
        // no signature to read (a builtin without a text signature, a non-callable)
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
        throw;
    }
    return signature.attr("parameters").contains(py::str(name));
}

// True when the `operation` attribute of `component` declares `name` (false when the
// component has no such attribute).
inline bool operation_declares(py::handle component, const char *operation, const char *name) {
    if (!has_attr(component, operation)) return false;
    return declares_parameter(component.attr(operation), name);
}

}  // namespace zentra::py
