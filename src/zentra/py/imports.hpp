// Names a module takes from other modules, as `from module import a, b` does, and its
// globals read at call time (a test or a caller may replace a module attribute, as in Python).
//
//   zp::Globals G;                         // at namespace scope
//   ZENTRA_MODULE(m) { G.bind(m); zp::import_names(m, "pkg.constants", {"LIMITS"}); ... }
//   ... G("LIMITS") ...                     // in a function: the current module attribute
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "zentra/py/builder.hpp"

namespace zentra::py {

namespace py = pybind11;

// Sets every name of `module` as an attribute of `m`.
void import_names(py::module_ &m, const char *module, std::initializer_list<const char *> names);

// The module `<package>.<name>` as its import gives it (the entry of sys.modules), for a package
// held as an object (a module global, a lazy handle): never the package's attribute.  The import
// system binds a submodule to its package only after the submodule's body has run, so a Ctrl-C
// that lands in between leaves the submodule importable and the package without the attribute
// for the rest of the process.  A module named by its path is imported by that path
// (py::module_::import, zp::import_attr with the submodule's path).
py::module_ submodule(py::handle package, const char *name);

// `from <module> import <names>` in the body of the package `package` (its __name__), each name
// bound in the package as the statement binds it: `module` is written as in the statement, "."
// the package itself, "._x" its module `_x`, "..x" the module `x` beside it.  A name the module
// does not have (its read raises AttributeError) is its submodule of that name for a package, as for
// the statement, else the ImportError "cannot import name ..." raised from that AttributeError; any
// other error of the read goes on as itself.  The module is imported as
// zp::import_module imports it, so a package body's imports never wait for a thread that waits for
// the package (that thread's import of a module of the package took that module's lock before it
// waited for the package, which the statement's import would then wait for), and a module that
// such a thread waits to begin is made here, whole, before its names are taken.
void import_into_package(const std::string &package, const std::string &module, const std::vector<std::string> &names);

// Whether the running Python code is at a `from <module> import <name>` statement, taking `name`
// from the module of namespace `module_namespace` (the current Python frame at an IMPORT_FROM of
// `name`, whose statement's module is, in sys.modules, that module, the same module imported anew
// (its namespace a copy, with the same attribute hook, under the same `__name__`), or absent: a
// module an import hook handed over under another name; in the last two cases only where sys.modules
// holds no `<statement's module>.<name>`, which the statement then takes: a module that passes its
// reads on to this one, under its own name, is not this one).  An attribute hook that fails for `name`
// with an AttributeError asks it: the statement drops such an error for an ImportError of its own
// that names neither it nor what it came from (imported_from).  For an error path only: it reads the
// frame's code.
bool at_from_import(const char *name, const py::dict &module_namespace);

// What the statement `from <module> import <name>` that the running code is at takes once reading
// `name` from the module of namespace `module_namespace` raised the AttributeError `missing`: the
// module `<module>.<name>` when sys.modules holds it, as the statement does for a submodule, else the
// statement's ImportError ("cannot import name 'X' from 'module' (file)", its `name` and `path` set
// as the interpreter sets them) raised from `missing`, so that it names what went wrong.
py::object imported_from(py::error_already_set &missing, const py::dict &module_namespace, const char *name);

class Globals {
public:
    void bind(const py::module_ &m) { module_ = py::reinterpret_borrow<py::object>(m); }
    // The current module attribute.  A lazy name whose module cannot be imported is the import's
    // own error here (ModuleNotFoundError, say), where reading it as an attribute from outside is the
    // AttributeError raised from that error (lazy_globals.hpp).
    py::object operator()(const char *name) const;
    // The global as the module's own code reads a global: NameError "name 'x' is not defined" for a
    // name the module neither holds nor lists as a lazy name; a lazy name whose making fails raises
    // as operator() raises (the library's error goes through).
    py::object global(const char *name) const;
    // isinstance(obj, G(name)), without importing the module of a lazy class that is not loaded
    // yet (is_instance_of_global in lazy_globals.hpp).
    bool is_instance(py::handle obj, const char *name) const;

private:
    Persistent module_;
};

namespace detail {
// The import of `name` (a str) that sys.modules holds whole, as the interpreter's PyImport_Import
// makes it (through the import statement's hook), for zp::import_module.  Needs the GIL.
py::module_ import_whole(PyObject *name);
}  // namespace detail

}  // namespace zentra::py
