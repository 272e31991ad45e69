// Module attributes made when they are first read: the names a module binds from other
// libraries (as `from scipy import signal` would at import), and module-level values
// that are costly to build (lists of estimators of libraries that load slowly), without
// paying for them until a caller or one of the module's own functions reads them.
//
//   zp::lazy_globals(m, {{"np", "numpy"},
//                        {"kpss", "statsmodels.tsa.stattools", "kpss"},
//                        {"tiny_reg_dag", [] { return py::object(tiny_dag()); }}});
//   ... G("kpss") ...       // zp::Globals: the current module attribute, made on first read
//
// The module gets a `__getattr__` (the module-level hook of the import system) that
// makes a listed name on its first read and stores it in the module namespace, so later
// reads, a test's monkeypatch and its undo all see that very object (also when two
// threads raced to build it); `dir(module)` lists the names before they are made.  A
// name set on the module before its first read is never made.  A name whose module cannot be
// imported is an AttributeError that names that module (raised from the import's error), so
// `hasattr` answers False.  A `from module import name` statement, which would drop an AttributeError
// of the read for an ImportError of its own, is given that very ImportError raised from it (so it
// names what failed), and a maker's other errors go on as themselves.
//
// What `from module import *` gives does not depend on what has been read: the module's
// `__all__` is fixed when its body has run, to the public names it holds then and the lazy
// names marked `exported()` (a name the module's import would bind, read through the hook);
// the other lazy names are never in it.  A lazy name marked `found_at_load()` has its
// module found (not imported, zp::require_module) when `lazy_globals` runs: a module that is not
// there makes the module's load fail, as an import at load would, without loading any library.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>

namespace zentra::py {

namespace py = pybind11;

struct LazyGlobal {
    // `module`, or its attribute `attr`, imported on first read.
    LazyGlobal(const char *name, const char *module, const char *attr = nullptr)
        : name(name), module(module), attr(attr) {}
    // The value `make` builds on first read.
    LazyGlobal(const char *name, std::function<py::object()> make) : name(name), make(std::move(make)) {}

    // Given by `from module import *`.
    LazyGlobal exported() const {
        LazyGlobal g = *this;
        g.in_star_import = true;
        return g;
    }
    // Its module found at load (a `module` entry only).
    LazyGlobal found_at_load() const {
        LazyGlobal g = *this;
        g.find_at_load = true;
        return g;
    }

    const char *name;
    const char *module = nullptr;
    const char *attr = nullptr;
    std::function<py::object()> make;
    bool in_star_import = false;
    bool find_at_load = false;

    py::object value() const;
};

// Installs the hook for `names` (call once, at module load).
void lazy_globals(py::module_ &m, std::initializer_list<LazyGlobal> names);

// isinstance(obj, m.<name>).  A listed class not made yet whose module has not been imported,
// and that no base of obj's class is named like, is not imported for the answer, which is false:
// obj's class cannot derive from it.  So a call in a thread that only checks the type of what it
// was given loads no shared object, which could hang it beside another thread that scans the
// loaded ones (threadpoolctl holds the loader's lock through callbacks that wait for the GIL).
bool is_instance_of_global(const py::module_ &m, py::handle obj, const char *name);

// Whether `name` is one of the lazy names of module `m` (made already or not).
bool is_lazy_name(py::handle m, const char *name);

namespace detail {
// After a module's body (module_entry.cpp): fixes the `__all__` of a module with lazy names that
// has none of its own.
void fix_star_import(py::module_ &m);
}  // namespace detail

}  // namespace zentra::py
