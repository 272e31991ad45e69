#include "zentra/py/required_library.hpp"

#include <pybind11/pybind11.h>

#include <string>

#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace py = pybind11;

void require_library(const char *top_level) { require_module(top_level); }

void require_module(const char *dotted) {
    // the import system's own search (its meta path finders, then the folders given), which
    // imports nothing; importlib.util.find_spec would import the packages above the module
    static const LazyAttr find_spec{"_frozen_importlib", "_find_spec"};
    py::dict loaded = zentra::py::import_module("sys").attr("modules");
    const std::string name(dotted);
    py::object path = py::none();
    for (std::size_t at = 0;;) {
        const std::size_t dot = name.find('.', at);
        const bool last = dot == std::string::npos;
        py::str prefix(name.substr(0, last ? name.size() : dot));
        py::object locations;
        if (loaded.contains(prefix)) {
            py::object module = loaded[prefix];
            if (module.is_none()) return void(zentra::py::import_module(dotted));  // blocked: the import's error
            locations = py::getattr(module, "__path__", py::none());
        } else {
            py::object located = find_spec()(prefix, path);
            if (located.is_none()) return void(zentra::py::import_module(dotted));  // not there: the import's error
            locations = located.attr("submodule_search_locations");
        }
        if (last) return;
        if (locations.is_none()) return void(zentra::py::import_module(dotted));  // no package: the import's error
        path = locations;
        at = dot + 1;
    }
}

}  // namespace zentra::py
