// `lazy_globals` over a list made at load (names that depend on what the module finds,
// such as the classes of an optional library that is installed).
#pragma once

#include <vector>

#include "zentra/py/lazy_globals.hpp"

namespace zentra::py {

// Installs the hook for `names` (call once, at module load, in place of `lazy_globals`).
void lazy_globals(py::module_ &m, std::vector<LazyGlobal> names);

// For a module that names classes to be made on their first read: imports `module` now when it is
// one of ours (a "zentra_ts_libs." path), so that a first read inside a call (a stage list built
// in a fit) imports none of ours, which would map a shared object there with the GIL held; any
// other library's module stays for the first read.
void import_now_if_ours(const char *module);

}  // namespace zentra::py
