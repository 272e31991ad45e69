#include "zentra/py/lazy_globals.hpp"

#include <memory>
#include <string>
#include <vector>

#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"

namespace zentra::py {

void lazy_globals(py::module_ &m, std::initializer_list<LazyGlobal> names) {
    auto table = std::make_shared<const std::vector<LazyGlobal>>(names);
    // Extension modules live for the process, so the hook may hold their namespace.
    py::object module_dict = m.attr("__dict__");
    const std::string module_name = m.attr("__name__").cast<std::string>();

    def(m, "__getattr__", "(name)",
        [table, module_dict, module_name](std::string name) -> py::object {
            for (const LazyGlobal &g : *table) {
                if (name != g.name) continue;
                py::object value = py::module_::import(g.module);
                if (g.attr) value = value.attr(g.attr);
                module_dict[py::str(name)] = value;
                return value;
            }
            raise(PyExc_AttributeError, "module '" + module_name + "' has no attribute '" + name + "'");
        },
        "Imports a name the module binds from another library on its first read.");
    def(m, "__dir__", "()",
        [table, module_dict]() {
            py::list out(module_dict.attr("keys")());
            for (const LazyGlobal &g : *table)
                if (!module_dict.contains(g.name)) out.append(g.name);
            if (PyList_Sort(out.ptr()) != 0) throw py::error_already_set();
            return out;
        },
        "The module's names, the ones not loaded yet included.");
}

}  // namespace zentra::py
