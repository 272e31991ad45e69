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
#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/values.hpp"

#ifndef ZENTRA_MODULE_NAME
#error "ZENTRA_MODULE_NAME is set by the build for every module source"
#endif

#include "zentra/py/module_entry.hpp"

// A module body's error reaches the importer as run_module_body gives it (module_entry.hpp): a
// Ctrl-C during the import stays a KeyboardInterrupt.
#define ZENTRA_MODULE(m)                                         \
    static void zentra_module_body(::pybind11::module_ &m);      \
    ZENTRA_MODULE_ENTRY(&zentra_module_body, nullptr, true)       \
    static void zentra_module_body(::pybind11::module_ &m)
