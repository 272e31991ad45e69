// Reaching engine classes from the context, as the client's callers do: every step an
// attribute read, so a replaced context (a recording one in tests) is walked the same way.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace zentra::py::morva {

namespace py = pybind11;

// root.<a>.<b>... for the dotted `path`.
py::object walk(py::handle root, std::string_view path);

// context.packages.<path>
inline py::object engine_class(py::handle context, std::string_view path) {
    return walk(context, std::string("packages.").append(path));
}

}  // namespace zentra::py::morva
