// The entry point of every module, and the one written by name for the few modules whose load
// errors must reach the importer as they are: ZENTRA_MODULE wraps every error of a module body in
// ImportError("cannot import <module>: <what went wrong>"), which a module whose body is a program
// (its usage exit, its own failure) or whose load error is its documented message cannot have.
//
//   void module_body(py::module_ &m);
//   ZENTRA_MODULE_ENTRY(module_body, [] { return true; }, true)
//   void module_body(py::module_ &m) { ... }
#pragma once

#include <pybind11/pybind11.h>

// PYBIND11_PLUGIN_IMPL of a name given by a macro (ZENTRA_MODULE_NAME): the name is expanded
// before pybind11 pastes it into PyInit_<name>.
#define ZENTRA_PLUGIN_IMPL(name) PYBIND11_PLUGIN_IMPL(name)

// The entry point of the module ZENTRA_MODULE_NAME, in two phases: PyInit_<name> hands the import
// system the module's definition, the import system makes the module, puts it in sys.modules and
// then runs its body, run_module_body(the module, body, passes, prepare, the pybind11 data local to
// the module's shared object), as it runs the body of a Python module.  So a thread that imports
// the module while another runs its body finds it in sys.modules and waits for it as for any
// module, and the import system's rule for imports that would wait on each other (the one that
// comes second goes on with the module as it is so far) holds for ours too.
//
// In an interpreter other than the main one PyInit_<name> answers refuse_subinterpreter() instead,
// before pybind11 sets up its data for the process.
#define ZENTRA_MODULE_ENTRY(body, passes, prepare)                                                 \
    static int zentra_module_exec(PyObject *module) {                                              \
        return ::zentra::py::detail::run_module_body(module, (body), (passes), (prepare),          \
                                                     ::pybind11::detail::get_local_internals());   \
    }                                                                                              \
    static PyModuleDef_Slot zentra_module_slots[] = {                                              \
        {Py_mod_exec, reinterpret_cast<void *>(&zentra_module_exec)}, {0, nullptr}};               \
    static PyModuleDef zentra_module_def = {PyModuleDef_HEAD_INIT,                                 \
                                            PYBIND11_TOSTRING(ZENTRA_MODULE_NAME),                 \
                                            nullptr,                                               \
                                            0,                                                     \
                                            nullptr,                                               \
                                            zentra_module_slots,                                   \
                                            nullptr,                                               \
                                            nullptr,                                               \
                                            nullptr};                                              \
    ZENTRA_PLUGIN_IMPL(ZENTRA_MODULE_NAME) {                                                       \
        PYBIND11_CHECK_PYTHON_VERSION                                                              \
        if (PyInterpreterState_Get() != PyInterpreterState_Main())                                 \
            return ::zentra::py::detail::refuse_subinterpreter();                                  \
        PYBIND11_ENSURE_INTERNALS_READY                                                            \
        return PyModuleDef_Init(&zentra_module_def);                                               \
    }

namespace zentra::py::detail {

// What PyInit_ of every module answers in an interpreter other than the main one (a subinterpreter
// of `_xxsubinterpreters`, or of an embedder that gives each application its own): a module
// definition whose making raises ImportError("zentra_ts_libs runs in the main interpreter only:
// <module> cannot be imported in a subinterpreter"), with the module's dotted name and file as the
// error's name and path.  The modules keep Python objects for the whole process (pybind11's type
// data, the classes and objects their bodies hold, the namespace a module made again takes), made
// in the main interpreter, and pybind11 sets up its data through the GIL state API, which knows the
// main interpreter only: called from another one, it waits for the GIL that its own thread holds
// there, for ever and deaf to Ctrl-C.  This touches neither pybind11 nor that API, so the import
// fails at once, and again at every try.
PyObject *refuse_subinterpreter();

// Loads the package runtime before a module body defines anything (module.cpp).
void prepare_module(pybind11::module_ &m);

// Runs `body` on `module` (after prepare_module when `prepare`), as ZENTRA_MODULE does, and
// answers 0, or -1 with the error set.  A Python error of the body reaches the importer unwrapped
// when `passes()` is true, otherwise as ImportError("cannot import <module>: <its text>") raised
// from it (its `name` the module's; a body that failed on a module of ours whose body failed says
// what that one says went wrong, so the text names the library whatever the depth); a
// KeyboardInterrupt or a SystemExit always reaches it as itself, and so does an interrupt that
// another error carries (an import that a Ctrl-C broke, raised from it): no `except ImportError`
// fallback takes a Ctrl-C for a missing module.
//
// The body runs once in the process: a module made again after its entry left sys.modules (an
// import after `del sys.modules[name]`) takes the namespace the body made, as a module of one phase
// does, and importlib.reload runs nothing.  A body that failed runs again on the next import.
//
// A body that fails leaves nothing registered with pybind11 that would stop the next import from
// registering again (a Ctrl-C may land anywhere in it): the C++ side of each class it registered
// (its C++ type's entry, global or module-local, in `module_locals`, the pybind11 data of the
// module's own shared object, or in that of this library) is dropped, while the class object
// itself and its pybind11 type data stay for the rest of the process, so that neither a late
// release of the failed class nor the release of an instance of it that outlived the failure
// touches the classes the next import registers.  Classes other modules registered
// meanwhile (an import the body made) are left as they are.  After every body an exception
// translator that it registered again (a once-per-body registration, after a failed try) is kept
// once, at its newest place: what a translator does is the same at either place.
//
// Before it begins, a body waits for each package above its module whose body another thread is
// running, once whole (on that package's own import lock, the GIL released), as a body of one
// thread runs after its packages: a thread importing `pkg._x` finds `pkg` in sys.modules while
// another thread makes it, and `_x`'s body would read names the package has not bound yet, or wait
// for the package in the middle of its body while the package's body waits for `_x`.  The thread
// making the package that needs `_x` meanwhile is given `_x` as it is (empty: the import system
// answers so where two imports would wait for each other) and runs the body itself
// (take_over_body, zp::import_module), in the package's order as in one thread; the waiting thread
// finds the module made when it goes on.
int run_module_body(PyObject *module, void (*body)(pybind11::module_ &), bool (*passes)(), bool prepare,
                    pybind11::detail::local_internals &module_locals);

// Runs the body of `module` here when a thread that imports it waits, before the body, for a
// package (run_module_body): answers 0 (nothing to do, or the body made), or -1 with the body's
// error set, as the importer of a module of its own would see it.
int take_over_body(PyObject *module);

// True when take_over_body would run the body of `module` on this thread: a thread that imports it
// waits, before its body, for a package.
bool body_waits_for_a_package(PyObject *module);

}  // namespace zentra::py::detail
