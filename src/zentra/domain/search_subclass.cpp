/*
 * Builds a constructor hook that carries the declared arguments across the core's `__init__`,
 * which runs on the same instance.
 */
#include "zentra/domain/search_subclass.hpp"

#include "zentra/py/function.hpp"

namespace zentra::py {

InitHook search_core_init(py::object core, std::initializer_list<const char *> to_none, const char *then) {
    // Copied into strings because the hook outlives the initializer list.
    std::vector<std::string> nones(to_none.begin(), to_none.end());
    std::string method = then ? then : "";
    return [core, nones, method](Args &a) {
        py::object self = a.self();
        py::dict kept;
        for (std::size_t i = 1; i < a.size(); ++i) kept[py::str(a.name(i))] = a[i];
        core.attr("__init__")(self);
        for (auto item : kept) self.attr(item.first) = item.second;
        // Runs after the restore, so a name in both sets ends as None.
        for (const auto &n : nones) self.attr(n.c_str()) = py::none();
        if (!method.empty()) self.attr(method.c_str())();
    };
}

}  // namespace zentra::py
