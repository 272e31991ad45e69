// `lazy_globals` over a list made at load (names that depend on what the module finds,
// such as the classes of an optional library that is installed).
#pragma once

#include <vector>

#include "zentra/py/lazy_globals.hpp"

namespace zentra::py {

// Installs the hook for `names` (call once, at module load, in place of `lazy_globals`).
void lazy_globals(py::module_ &m, std::vector<LazyGlobal> names);

}  // namespace zentra::py
