#include "zentra/py/numpy_api.hpp"

#include <pybind11/numpy.h>

#include "zentra/py/builder.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/library_imports.hpp"

namespace zentra::py::detail {

constinit std::atomic<bool> g_numpy_api_made{false};

namespace {

// What the initialisers of pybind11's numpy statics import, with the packages above them: the import
// system looks at the top package of a dotted name too, and while another thread still runs numpy's
// body (its submodules already whole) it waits there for numpy's lock, which lets the GIL go inside
// the initialiser.
constexpr const char *kNumpyApiModules[] = {"numpy", "numpy.core", "numpy.core.multiarray", "numpy.core._internal"};

bool held_whole(const char *name) {
    const py::str text(name);
    return zentra::py::held_whole(text.ptr()) != nullptr;
}

bool all_whole() {
    for (const char *name : kNumpyApiModules)
        if (!held_whole(name)) return false;
    return true;
}

// Whether another thread has a thread state (may run Python, or come to an array call).
bool other_threads() {
    PyThreadState *me = PyThreadState_Get();
    PyThreadState *head = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(me));
    return head != me || PyThreadState_Next(head) != nullptr;
}

}  // namespace

void make_numpy_api() {
    if (!all_whole()) {
        // alone, no thread can wait in a static's guard while this one's first array call makes it:
        // the call goes on as it is, and numpy is imported only if it needs it (a program's --help,
        // a module body's call, imports none)
        if (!other_threads()) return;
        try {
            for (const char *name : kNumpyApiModules) zentra::py::import_module(name);
        } catch (py::error_already_set &e) {
            // numpy missing or broken: the call meets it where it needs numpy, with its own error
            pass_interrupts(e);
            return;
        }
        // (inside numpy's own import, in the thread that makes it, its modules are there but not whole)
        if (!all_whole()) return;
    }
    // this library's own table: a look-up now (each module makes its own as it first needs it)
    (void)pybind11::detail::npy_api::get();
    g_numpy_api_made.store(true, std::memory_order_relaxed);
}

}  // namespace zentra::py::detail
