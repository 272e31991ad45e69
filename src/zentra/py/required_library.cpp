#include "zentra/py/required_library.hpp"

#include <pybind11/pybind11.h>

#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace py = pybind11;

void require_library(const char *top_level) {
    static const LazyAttr find_spec{"importlib.util", "find_spec"};
    py::dict loaded = py::module_::import("sys").attr("modules");
    if (loaded.contains(top_level)) {
        if (py::object(loaded[top_level]).is_none()) py::module_::import(top_level);  // blocked: the import's error
        return;
    }
    if (find_spec()(top_level).is_none()) py::module_::import(top_level);
}

}  // namespace zentra::py
