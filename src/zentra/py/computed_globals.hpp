// Module attributes computed when they are first read: module-level values that are
// costly to build (lists of estimators of libraries that load slowly) without paying
// for them at import.
//
//   zp::computed_globals(m, {{"tiny_reg_dag", [] { return py::object(tiny_dag()); }}});
//
// The module gets a `__getattr__` (the module-level hook of the import system) that
// builds a listed name on its first read and stores it in the module namespace, so
// every later read returns that very object (also when two threads raced to build it);
// `dir(module)` lists the names before they are built.  A name set on the module before
// its first read is never built.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>

namespace zentra::py {

namespace py = pybind11;

struct ComputedGlobal {
    const char *name;
    std::function<py::object()> make;
};

// Installs the hook for `names` (call once, at module load).
void computed_globals(py::module_ &m, std::initializer_list<ComputedGlobal> names);

}  // namespace zentra::py
