#include "zentra/py/imports.hpp"

#include "zentra/py/lazy_globals.hpp"

#include <string>

namespace zentra::py {

void import_names(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ source = py::module_::import(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

py::module_ submodule(py::handle package, const char *name) {
    const std::string path = py::str(package.attr("__name__")).cast<std::string>() + "." + name;
    return py::module_::import(path.c_str());
}

bool Globals::is_instance(py::handle obj, const char *name) const {
    return is_instance_of_global(py::reinterpret_borrow<py::module_>(module_.get()), obj, name);
}

}  // namespace zentra::py
