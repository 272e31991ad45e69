// Exceptions of the engine client: every engine error reaches Python as
// TSErrorWithMessage carrying the engine's text.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Exceptions of the forecasting engine client.";
    py::object base = zp::exception_class(m, "TSError", PyExc_Exception, "An error of the time-series engine.");
    zp::exception_class(m, "TSErrorWithMessage", base, "An engine error carrying the engine's message.");
}
