// The Lithops back-end: Lithops is not part of this installation, so both functions raise an
// ImportError that names it.
#include "zentra/py/module.hpp"
#include "zentra/py/unavailable.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

constexpr const char *kMissing = "the drell_lithops_search back-end needs Lithops, which is not installed";

ZENTRA_MODULE(m) {
    m.doc() = "The Lithops search back-end (needs Lithops).";
    zp::def_unavailable(m, "drell_lithops_search", "(X, *args, **kwargs)", kMissing, "Raises ImportError naming Lithops.");
    zp::def_unavailable(m, "drell_lithops_search_async", "(X, *args, **kwargs)", kMissing, "Raises ImportError naming Lithops.");
}
