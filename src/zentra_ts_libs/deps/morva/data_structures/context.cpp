// Access to the process-wide engine context.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

// Exposes the process-wide context through a single function without arguments, which asks
// process_context() again at each call and passes its result on.
ZENTRA_MODULE(m) {
    m.doc() = "The process-wide engine context.";
    zm::use_engine(m);
    zp::def(m, "get_or_create", "()", [] { return zm::process_context(); },
            "The process-wide engine context, the same object as the package's _get_context().");
}
