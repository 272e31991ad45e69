#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/lazy_globals_list.hpp"

#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"

namespace zentra::py {

py::object LazyGlobal::value() const {
    if (make) return make();
    py::object v = py::module_::import(module);
    return attr ? py::object(v.attr(attr)) : v;
}

void lazy_globals(py::module_ &m, std::initializer_list<LazyGlobal> names) {
    lazy_globals(m, std::vector<LazyGlobal>(names));
}

void lazy_globals(py::module_ &m, std::vector<LazyGlobal> names) {
    auto table = std::make_shared<const std::vector<LazyGlobal>>(std::move(names));
    // Extension modules live for the process, so the hook may hold their namespace.
    py::dict module_dict = m.attr("__dict__");
    const std::string module_name = m.attr("__name__").cast<std::string>();

    def(m, "__getattr__", "(name)",
        [table, module_dict, module_name](std::string name) -> py::object {
            for (const LazyGlobal &g : *table) {
                if (name != g.name) continue;
                py::object value = g.value();
                py::str key(name);
                // a thread that made it meanwhile (an import or a build may release the GIL) keeps its object
                if (module_dict.contains(key)) return module_dict[key];
                module_dict[key] = value;
                return value;
            }
            raise(PyExc_AttributeError, "module '" + module_name + "' has no attribute '" + name + "'");
        },
        "Makes a module-level name on its first read.");
    def(m, "__dir__", "()",
        [table, module_dict]() {
            py::list out(module_dict.attr("keys")());
            for (const LazyGlobal &g : *table)
                if (!module_dict.contains(g.name)) out.append(py::str(g.name));
            if (PyList_Sort(out.ptr()) != 0) throw py::error_already_set();
            return out;
        },
        "The module's names, the ones not made yet included.");
}

}  // namespace zentra::py
