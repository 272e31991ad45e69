// Entry point of every extension module of the package.
//
//   #include "zentra/py/module.hpp"
//   ZENTRA_MODULE(m) { ... }
//
// The build defines ZENTRA_MODULE_NAME from the file name; the module's full dotted
// name (its __name__) comes from the import system.  Function signatures are given
// as inspect.Signature objects by the package's Function type, so pybind11's own
// signature docstrings are turned off.
#pragma once

#include <pybind11/pybind11.h>

#include "zentra/py/builder.hpp"
#include "zentra/py/columns.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/function.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/values.hpp"

#ifndef ZENTRA_MODULE_NAME
#error "ZENTRA_MODULE_NAME is set by the build for every module source"
#endif

namespace zentra::py::detail {
void prepare_module(pybind11::module_ &m);
}

#define ZENTRA_MODULE(m)                                                   \
    static void zentra_module_body(::pybind11::module_ &m);               \
    PYBIND11_MODULE(ZENTRA_MODULE_NAME, zentra_module_handle) {           \
        ::pybind11::options zentra_options;                               \
        zentra_options.disable_function_signatures();                     \
        ::zentra::py::detail::prepare_module(zentra_module_handle);       \
        zentra_module_body(zentra_module_handle);                         \
    }                                                                     \
    static void zentra_module_body(::pybind11::module_ &m)
