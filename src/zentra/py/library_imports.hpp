// The first imports of the libraries, one thread at a time.
//
// CPython 3.11 does not make concurrent first imports of numpy, SciPy, joblib or scikit-learn safe:
// two threads that import modules of one library for the first time at once can each be handed a
// module that the other is still making ("partially initialized module", a name missing from
// `numpy`), meet in the import system's deadlock error, or find the module gone from sys.modules
// when the other's import failed (KeyError).  So the package's threads never meet there: each
// import of a module outside the package that sys.modules does not hold whole (absent, or with a
// body still running) is made under one process-wide lock (zp::import_module).
//
// The lock is re-entrant (a library's import that imports another goes on), and it is taken only
// for modules that are not the package's own: a library never imports the package, so a thread that
// holds it never waits for an import lock of a module of ours, and no loop closes with the package's
// module locks.  The top-level packages of our own (zentra_ts_libs and the stand-ins of src/outside,
// which import zentra_ts_libs._runtime, and the test modules) are the package here.  A thread waits
// for the lock with the GIL let go; on the main thread the interpreter's signal handlers run every
// kHookInterval meanwhile, so Ctrl-C ends the wait as it ends every wait of the package's.  The wait
// is one the import system's deadlock check sees (import_waits.hpp).  A
// process forked meanwhile begins with the lock free (the thread that held it is not in the child).
#pragma once

#include <Python.h>

#include <string_view>

namespace zentra::py {

// True for a module of the package's own top-level packages (see above).
bool is_own_module(std::string_view name);

// The module `name` (a str) when sys.modules holds it whole (there, and its body not running), else
// null; a borrowed reference.  One look at sys.modules and at the module's record of its import, as
// the import statement makes, and no error made on the way.  Needs the GIL.
PyObject *held_whole(PyObject *name);

// While alive, this thread holds the lock of the libraries' first imports, for the import of `name`.
// Needs the GIL; the constructor raises the error of a signal handler that ran while it waited
// (KeyboardInterrupt), and on the thread that ends the interpreter the ImportError of a wait there
// (import_waits.hpp) rather than wait for another thread's import.
class LibraryImport {
public:
    explicit LibraryImport(const char *name);
    ~LibraryImport();
    LibraryImport(const LibraryImport &) = delete;
    LibraryImport &operator=(const LibraryImport &) = delete;

private:
    bool held_ = true;  // false: gone on beside the holder, whose wait for this thread closed a loop
};

namespace detail {
// True while the thread `thread` (its threading ident) waits for the lock, or for another thread's
// import of a module whose lock that thread holds (zp::import_module looks again every millisecond
// there rather than wait on the lock): for the tests that hold one thread inside an import until
// every other one waits.
bool waits_in_an_import(unsigned long thread);

// While alive, this thread counts as waiting for another thread's import (waits_in_an_import).
class WaitingForAnImport {
public:
    WaitingForAnImport();
    ~WaitingForAnImport();
    WaitingForAnImport(const WaitingForAnImport &) = delete;
    WaitingForAnImport &operator=(const WaitingForAnImport &) = delete;
};
}  // namespace detail

}  // namespace zentra::py
