#include "zentra/py/imports.hpp"

#include "zentra/py/lazy_globals.hpp"

namespace zentra::py {

void import_names(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ source = py::module_::import(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

bool Globals::is_instance(py::handle obj, const char *name) const {
    return is_instance_of_global(py::reinterpret_borrow<py::module_>(module_.get()), obj, name);
}

}  // namespace zentra::py
