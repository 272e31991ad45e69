#include "zentra/py/imports.hpp"

#include "zentra/py/errors.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/objects.hpp"

#include <string>

namespace zentra::py {

void import_names(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ source = zentra::py::import_module(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

py::module_ submodule(py::handle package, const char *name) {
    const std::string path = py::str(package.attr("__name__")).cast<std::string>() + "." + name;
    return zentra::py::import_module(path.c_str());
}

void import_into_package(const std::string &package, const std::string &module, const std::vector<std::string> &names) {
    std::size_t level = 0;
    while (level < module.size() && module[level] == '.') ++level;
    if (level == 0) raise(PyExc_ValueError, "a package's import names a module relative to the package, got '" + module + "'");
    std::string base = package;
    for (std::size_t up = 1; up < level; ++up) {
        const std::size_t dot = base.rfind('.');
        if (dot == std::string::npos) raise(PyExc_ImportError, "attempted relative import beyond top-level package");
        base.resize(dot);
    }
    const std::string path = level == module.size() ? base : base + "." + module.substr(level);
    // the package whose body runs, as sys.modules holds it
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *running = modules ? PyDict_GetItemString(modules, package.c_str()) : nullptr;  // borrowed
    if (!running) raise(PyExc_ImportError, "the package '" + package + "' is not being imported");
    py::object target = py::reinterpret_borrow<py::object>(running);
    py::object source = path == package ? target : py::object(zentra::py::import_module(path.c_str()));
    for (const std::string &name : names) {
        py::object value = attr_or(source, name.c_str(), py::handle());
        if (!value) {
            if (!py::hasattr(source, "__path__"))
                raise(PyExc_ImportError, "cannot import name '" + name + "' from '" + path + "'");
            value = zentra::py::import_module((path + "." + name).c_str());
        }
        target.attr(name.c_str()) = value;
    }
}

py::object Globals::operator()(const char *name) const {
    PyObject *value = PyObject_GetAttrString(module_.get().ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    py::error_already_set missing;
    py::object cause = py::getattr(missing.value(), "__cause__", py::none());
    const int from_import = PyObject_IsInstance(cause.ptr(), PyExc_ImportError);
    if (from_import < 0) PyErr_Clear();
    if (from_import != 1) throw missing;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())), cause.ptr());
    throw py::error_already_set();
}

bool Globals::is_instance(py::handle obj, const char *name) const {
    return is_instance_of_global(py::reinterpret_borrow<py::module_>(module_.get()), obj, name);
}

}  // namespace zentra::py
