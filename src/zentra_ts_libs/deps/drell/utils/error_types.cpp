// The package's exception types for missing parameters and incorrect values.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Exception types for missing parameters, missing or blank input-data parameters and incorrect values.";
    // All four types derive directly from Exception and not from one another, so a handler for one
    // does not catch the others.
    py::handle base = PyExc_Exception;
    // a[0] is the exception object itself and a[1] the constructor's argument, which is passed on
    // unformatted.
    auto first = [](zp::Args &a) { return a[1]; };
    // The only type that builds a sentence: "alpha" gives "Parameter alpha is missing in the
    // function call".
    zp::exception_class(m, "MissingParameterException", base, "Exception class for missing parameter exception",
                        "(self, param_name)", [](zp::Args &a) -> py::object {
                            return py::str("Parameter {0} is missing in the function call").attr("format")(a[1]);
                        });
    zp::exception_class(m, "InputDataParamMissingException", base,
                        "Exception class for input data missing parameters", "(self, param_names)", first);
    zp::exception_class(m, "InputDataParamBlankException", base, "Exception class for input data blank parameters",
                        "(self, param_names)", first);
    zp::exception_class(m, "IncorrectValueException", base, "Exception class for incorrect value", "(self, message)",
                        first);
}
