#include "zentra/py/builder.hpp"

#include "zentra/py/interrupts.hpp"
#include "zentra/py/runtime.hpp"

namespace zentra::py::detail {

void prepare_module(pybind11::module_ & /*m*/) {
    // Load the runtime (the Function type) before the module body defines anything.
    if (!rt::api()) throw pybind11::error_already_set();
    install_interrupts();
}

}  // namespace zentra::py::detail
