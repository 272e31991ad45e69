#include "zentra/py/numpy_api.hpp"

#include <pybind11/numpy.h>

#include "zentra/py/builder.hpp"
#include "zentra/py/library_imports.hpp"

namespace zentra::py::detail {

constinit std::atomic<bool> g_numpy_api_made{false};

namespace {
// What the initialisers of pybind11's numpy statics import.
constexpr const char *kNumpyApiModules[] = {"numpy.core.multiarray", "numpy.core._internal"};

bool held_whole(const char *name) {
    const py::str text(name);
    return zentra::py::held_whole(text.ptr()) != nullptr;
}
}  // namespace

void make_numpy_api() {
    bool whole = true;
    for (const char *name : kNumpyApiModules) {
        if (!held_whole(name)) zentra::py::import_module(name);
        // (inside numpy's own import, in the thread that makes it, the module is there but not whole)
        whole = whole && held_whole(name);
    }
    if (!whole) return;
    // this library's own table: a look-up now (each module makes its own as it first needs it)
    (void)pybind11::detail::npy_api::get();
    g_numpy_api_made.store(true, std::memory_order_relaxed);
}

}  // namespace zentra::py::detail
