// The PySpark back-end: PySpark is not part of this installation, so both functions raise an
// ImportError that names it.
#include "zentra/py/module.hpp"
#include "zentra/py/unavailable.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

constexpr const char *kMissing = "the drell_spark_transform back-end needs PySpark, which is not installed";

ZENTRA_MODULE(m) {
    m.doc() = "The PySpark search back-end (needs PySpark).";
    zp::def_unavailable(m, "drell_spark_transform", "(X, *args, **kwargs)", kMissing, "Raises ImportError naming PySpark.");
    zp::def_unavailable(m, "drell_spark_transform_async", "(X, *args, **kwargs)", kMissing, "Raises ImportError naming PySpark.");
}
