#include "zentra/py/imports.hpp"

namespace zentra::py {

void import_names(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ source = py::module_::import(module);
    for (const char *name : names) m.attr(name) = source.attr(name);
}

}  // namespace zentra::py
