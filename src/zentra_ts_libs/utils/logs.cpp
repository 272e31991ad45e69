// The package logger.
#include "zentra/py/module.hpp"

namespace py = pybind11;

ZENTRA_MODULE(m) {
    m.doc() = "The package logger `tslogger` (\"zentra-ts-libs\", level debug).";
    py::module_ logging = zentra::py::import_module("logging");
    // basicConfig sets up the root logger and does nothing when the root already has handlers, so
    // a format configured earlier by the host application stays in force.
    logging.attr("basicConfig")(py::arg("format") = "%(asctime)s - %(name)s - %(levelname)s - %(message)s");
    py::object logger = logging.attr("getLogger")("zentra-ts-libs");
    logger.attr("setLevel")(logging.attr("DEBUG"));
    m.attr("tslogger") = logger;
}
