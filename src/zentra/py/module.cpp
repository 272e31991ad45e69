#include "zentra/py/builder.hpp"

#include "zentra/parallel/blas_threads.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/runtime.hpp"

namespace zentra::py::detail {

void prepare_module(pybind11::module_ & /*m*/) {
    // Load the runtime (the Function type) before the module body defines anything.
    if (!rt::api()) throw pybind11::error_already_set();
    install_interrupts();
    // a thread that comes back to the GIL while the interpreter ends stays where it is
    install_thread_end_hold();
    // the BLAS loaded so far keeps to the thread cap (later loads: LazyModule, libs.cpp)
    zentra::parallel::follow_cap_in_blas();
}

}  // namespace zentra::py::detail
