// The engine module: registers every engine type (once, for all client modules),
// the engine package tree, the process context and the Java-bridge conversions.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/context.hpp"
#include "zentra/domain/morva/convert.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

ZENTRA_MODULE(m) {
    m.doc() = "The forecasting engine's types, package tree and process context.";
    zm::install_engine_error_translator();
    zm::bind_context(m);
    zm::bind_engine(m);
    zp::def(m, "_get_context", "()", [] { return zm::get_context(); },
            "The process-wide engine context (created on the first call).");
    zp::def(m, "_context_started", "()", [] { return zm::context_started(); },
            "Whether the process context exists yet.");
    // MORVA_LAZY_JVM is read once, when the package is imported: "true" defers the
    // context to the first request.
    py::object environ = zentra::py::import_module("os").attr("environ");
    py::object lazy = environ.attr("get")("MORVA_LAZY_JVM");
    if (!(py::isinstance<py::str>(lazy) && lazy.cast<std::string>() == "true")) zm::get_context();
}
