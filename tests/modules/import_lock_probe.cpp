// A module used only by the tests of first imports in several threads: it tells whether a thread
// waits for the lock of the libraries' first imports, or for another thread's import of a module
// whose lock that thread holds (zentra/py/library_imports.hpp), so that a test that holds one thread
// inside an import can let it go once every other thread waits.  Its
// body imports nothing, so a fresh interpreter that loads it still has none of the package loaded.
#include <pybind11/pybind11.h>

#include "zentra/py/library_imports.hpp"

PYBIND11_MODULE(import_lock_probe, m) {
    m.doc() = "Whether a thread waits for the lock of the libraries' first imports, or for another's import.";
    m.def("waits", [](unsigned long thread) { return zentra::py::detail::waits_in_an_import(thread); },
          "True while the thread of that ident waits so.");
}
