// The process context (`packages`, `java_bridge`) and engine lists.
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py::morva {

namespace py = pybind11;

// Binds Context, JavaBridge and EngineList into `m` (the `_engine` module).
void bind_context(py::module_ &m);
// The one process-wide context, created on first call under a lock.
py::object get_context();
bool context_started();

}  // namespace zentra::py::morva
