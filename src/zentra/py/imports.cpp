#include "zentra/py/imports.hpp"

#include "zentra/py/lazy_globals.hpp"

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
