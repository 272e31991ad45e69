// Check that the Spark package can be imported before a Spark search starts.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Import check of the Spark package used by the Spark search back-ends.";
    zp::def(
        m, "check_pyspark_version", "()",
        []() -> py::object {
            try {
                zentra::py::import_module("pyspark");
            } catch (py::error_already_set &e) {
                // Only an error that module_missing accepts gets the install advice; anything else
                // leaves here unprinted. Both bare throws pass on the original Python exception,
                // so the caller sees a failed check as an exception, not as a return value.
                if (!zp::module_missing(e)) throw;
                py::print("please install 3.0<=pyspark<3.1");
                throw;
            }
            return py::none();
        },
        "Returns None when pyspark imports; otherwise prints install advice and re-raises the ImportError.");
}
