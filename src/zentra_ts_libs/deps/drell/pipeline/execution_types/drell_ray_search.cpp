// The Ray back-end: Ray is not part of this installation, so both functions raise an
// ImportError that names it.
#include "zentra/py/module.hpp"
#include "zentra/py/unavailable.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

constexpr const char *kMissing = "the drell_ray_search back-end needs Ray, which is not installed";

ZENTRA_MODULE(m) {
    m.doc() = "The Ray search back-end (needs Ray).";
    zp::def_unavailable(m, "drell_ray_search", "(X, *args, **kwargs)", kMissing, "Raises ImportError naming Ray.");
    zp::def_unavailable(m, "drell_ray_search_async", "(X, *args, **kwargs)", kMissing, "Raises ImportError naming Ray.");
}
