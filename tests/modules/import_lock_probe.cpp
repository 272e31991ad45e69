// A module used only by the tests of first imports in several threads: it tells whether a thread
// waits for the lock of the libraries' first imports, or for another thread's import of a module
// whose lock that thread holds (zentra/py/library_imports.hpp), so that a test that holds one thread
// inside an import can let it go once every other thread waits; it also makes the package's import of a
// module and holds a lock of the kind a run holds across Python code, for the tests of those waits.  Its
// body imports nothing, so a fresh interpreter that loads it still has none of the package loaded.
#include <pybind11/pybind11.h>

#include "zentra/py/builder.hpp"
#include "zentra/py/import_waits.hpp"
#include "zentra/py/library_imports.hpp"

PYBIND11_MODULE(import_lock_probe, m) {
    m.doc() = "Whether a thread waits for the lock of the libraries' first imports, or for another's import.";
    m.def("waits", [](unsigned long thread) { return zentra::py::detail::waits_in_an_import(thread); },
          "True while the thread of that ident waits so.");
    m.def("import_module", [](const std::string &name) { return zentra::py::import_module(name.c_str()); },
          "The package's import of a module (a first import of a library under the libraries' lock).");
    // one lock of the kind a run holds across Python code (a shared detector)
    static auto *held = new zentra::py::OwnedLock();
    m.def("lock", [] { held->lock(); }, "Takes the probe's owned lock, waiting as the package's runs wait.");
    m.def("unlock", [] { held->unlock(); }, "Lets the probe's owned lock go.");
}
