// The engine package tree behind `ctx.packages`: a static registry of dotted paths
// ("time_series.forecasting.util.RegularFFTSeasonSelector") to engine classes,
// class-level operations and constants, built once by the `_engine` module.
// Only `_engine` registers paths.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zentra::py::morva {

namespace py = pybind11;

// Prefix of the fully qualified engine class names ("com.nexo.research.time_series...").
constexpr const char *kEngineRoot = "com.nexo.research";

// Binds the node type; call once before registering.
void bind_package_tree(py::module_ &m);
// Registers `leaf` at `path` under the root; intermediate packages are created.
void register_engine_path(const std::string &path, py::object leaf);
// The root node (the value of `ctx.packages`).
py::object package_root();
// Resolves a fully qualified engine class name, `$` separating nested classes.
py::object resolve_engine_name(const std::string &qualified);
// The fully qualified name registered for `type` or one of its bases ("" if none).
std::string registered_engine_name(py::handle type);

}  // namespace zentra::py::morva
