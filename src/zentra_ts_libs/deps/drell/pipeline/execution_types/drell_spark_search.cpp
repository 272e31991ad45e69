// The PySpark back-end: PySpark is not part of this installation, so both functions raise an
// ImportError that names it.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

[[noreturn]] void missing(zp::Args &) {
    zp::raise(PyExc_ImportError, "the drell_spark_search back-end needs PySpark, which is not installed");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The PySpark search back-end (needs PySpark).";
    zp::def(m, "drell_spark_search", "(X, *args, **kwargs)", &missing, "Raises ImportError naming PySpark.");
    zp::def(m, "drell_spark_search_async", "(X, *args, **kwargs)", &missing, "Raises ImportError naming PySpark.");
}
