// The package runtime: owns the Function type shared by every extension module.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zentra/parallel/pool.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/module_entry.hpp"
#include "zentra/py/runtime.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace rt = zentra::py::rt;

namespace {
// Creates the shared Function type, wraps it in an API record and publishes both on the module
// before registering helpers that change process-wide state. The API is installed ahead of the
// first def call, and the interrupt hooks ahead of the thread functions. The helpers are thin:
// they check or convert their Python arguments and hand over to the zentra libraries.
void runtime_body(py::module_ &m);
}  // namespace

// The entry point of every module but without prepare_module, which loads this one.
ZENTRA_MODULE_ENTRY(&runtime_body, nullptr, false)

namespace {
void runtime_body(py::module_ &m) {
    PyTypeObject *type = rt::create_function_type();
    // A null type comes with a Python exception set; throwing carries that exception out, so the
    // import fails with it.
    if (!type) throw py::error_already_set();
    // Static because the capsule below stores this address without copying the record, and it is
    // read long after this function returns.
    static rt::Api api{rt::kApiVersion, type};
    rt::install_api(&api);
    // set_num_threads and get_num_threads adjust the BLAS's count, which scans the loaded
    // libraries outside the GIL only once the hooks are in: a process may import this module alone
    zentra::py::detail::install_interrupts();
    // The handle only borrows the type; assigning the attribute takes a reference of its own.
    m.attr("Function") = py::handle(reinterpret_cast<PyObject *>(type));
    // The capsule has no destructor, so dropping the attribute frees nothing. A reader has to ask
    // for it by the same kCapsuleName.
    m.attr("_C_API") = py::capsule(&api, rt::kCapsuleName);
    m.doc() = "Runtime support shared by the package's extension modules.";
    // ValueErrors that are also ZeroDivisionError, OverflowError or KeyError (errors.hpp)
    zentra::py::add_value_error_classes(m);
    zentra::py::def(
        m, "is_function", "(obj)", [](py::handle obj) { return zentra::py::is_function(obj); },
        "True for Python functions and for the package's own functions.");
    zentra::py::def(
        m, "set_num_threads", "(n)",
        [](std::int64_t n) {
            namespace par = zentra::parallel;
            // Tested as a signed 64-bit value before the cast below: as a 32-bit unsigned, -1
            // would turn into 4294967295 and 4294967297 into 1. Both bounds are accepted.
            if (n < 1 || n > static_cast<std::int64_t>(par::kMaxThreads))
                zentra::py::raise(PyExc_ValueError, "set_num_threads(): n must be between 1 and " +
                                                        std::to_string(par::kMaxThreads) + ", got " +
                                                        std::to_string(n));
            par::set_num_threads(static_cast<unsigned>(n));
        },
        "Caps the threads one parallel loop of the package's kernels and engine may use, its\n"
        "calling thread included (the process-wide pool). Loops already running keep theirs.\n"
        "The BLAS of numpy, SciPy and LibTorch (OpenBLAS) keeps to the cap too: its threads\n"
        "are lowered to it, and raised again up to its own count at most.");
    zentra::py::def(
        m, "get_num_threads", "()",
        [] { return static_cast<std::int64_t>(zentra::parallel::num_threads()); },
        "The cap on the threads of one parallel loop: the last set_num_threads value, else\n"
        "ZENTRA_NUM_THREADS when it holds a positive integer (read once, at first use), else\n"
        "the number of processors this process may run on.");
    zentra::py::def(
        m, "_import_from", "(package, module, /, *names)",
        [](zentra::py::Args &a) {
            std::vector<std::string> names;
            // Each name goes through str(), and all are converted before the import starts, so a
            // failing conversion imports nothing. Without names the vector is empty.
            for (auto name : a.var_args()) names.push_back(py::str(name).cast<std::string>());
            zentra::py::import_into_package(a.get<std::string>(0), a.get<std::string>(1), names);
            return py::none();
        },
        "`from <module> import <names>` in the body of the package named `package` (its __name__),\n"
        "`module` written as in the statement (\".\" the package, \"._x\" its module _x).");
    zentra::py::def(
        m, "_worker_start", "(parent)",
        [](std::int64_t parent) { zentra::py::end_with_parent(static_cast<pid_t>(parent)); },
        "The initializer of the package's worker processes: the worker ends when `parent`, the\n"
        "process that started it, is gone (at once when it already is).");
}
}  // namespace
