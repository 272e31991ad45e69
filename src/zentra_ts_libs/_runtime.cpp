// The package runtime: owns the Function type shared by every extension module.
#include <pybind11/pybind11.h>

#include "zentra/py/builder.hpp"
#include "zentra/py/runtime.hpp"

namespace py = pybind11;
namespace rt = zentra::py::rt;

PYBIND11_MODULE(ZENTRA_MODULE_NAME, m) {
    py::options options;
    options.disable_function_signatures();
    PyTypeObject *type = rt::create_function_type();
    if (!type) throw py::error_already_set();
    static rt::Api api{rt::kApiVersion, type};
    rt::install_api(&api);
    m.attr("Function") = py::handle(reinterpret_cast<PyObject *>(type));
    m.attr("_C_API") = py::capsule(&api, rt::kCapsuleName);
    m.doc() = "Runtime support shared by the package's extension modules.";
    zentra::py::def(
        m, "is_function", "(obj)", [](py::handle obj) { return zentra::py::is_function(obj); },
        "True for Python functions and for the package's own functions.");
}
