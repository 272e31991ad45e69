// Module attributes imported when they are first read: the names a module binds from
// other libraries (as `from scipy import signal` would at import) without paying for
// the import until a caller or one of the module's own functions reads them.
//
//   zp::lazy_globals(m, {{"np", "numpy"}, {"kpss", "statsmodels.tsa.stattools", "kpss"}});
//   ... G("kpss") ...       // zp::Globals: the current module attribute, imported on first read
//
// The module gets a `__getattr__` (the module-level hook of the import system) that
// imports a listed name on its first read and stores it in the module namespace, so
// later reads, a test's monkeypatch and its undo all see that very object; `dir(module)`
// lists the names before they are loaded.  A name set on the module before its first
// read is never imported.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace zentra::py {

namespace py = pybind11;

struct LazyGlobal {
    const char *name;              // the module attribute
    const char *module;            // the module to import
    const char *attr = nullptr;    // its attribute, or null for the module itself
};

// Installs the hook for `names` (call once, at module load).
void lazy_globals(py::module_ &m, std::initializer_list<LazyGlobal> names);

}  // namespace zentra::py
