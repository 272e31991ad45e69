// The Lithops back-end: Lithops is not part of this installation, so both functions raise an
// ImportError that names it.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

[[noreturn]] void missing(zp::Args &) {
    zp::raise(PyExc_ImportError, "the drell_lithops_search back-end needs Lithops, which is not installed");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The Lithops search back-end (needs Lithops).";
    zp::def(m, "drell_lithops_search", "(X, *args, **kwargs)", &missing, "Raises ImportError naming Lithops.");
    zp::def(m, "drell_lithops_search_async", "(X, *args, **kwargs)", &missing, "Raises ImportError naming Lithops.");
}
