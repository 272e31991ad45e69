// The Ray back-end: Ray is not part of this installation, so both functions raise an
// ImportError that names it.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

[[noreturn]] void missing(zp::Args &) {
    zp::raise(PyExc_ImportError, "the drell_ray_search back-end needs Ray, which is not installed");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The Ray search back-end (needs Ray).";
    zp::def(m, "drell_ray_search", "(X, *args, **kwargs)", &missing, "Raises ImportError naming Ray.");
    zp::def(m, "drell_ray_search_async", "(X, *args, **kwargs)", &missing, "Raises ImportError naming Ray.");
}
