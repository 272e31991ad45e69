// Preparation of the stage list for serverless runs.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Preparation of the stage list for serverless runs.";
    zp::def(
        m, "replace_drell_classes", "(stages)",
        [](py::object stages) {
            py::list out;
            // Stages may be any iterable of iterables; a tuple stage comes out as a list. The
            // candidates are the same objects as in the input, and an empty input gives an empty
            // list.
            for (py::handle stage : stages) out.append(py::list(py::reinterpret_borrow<py::object>(stage)));
            return out;
        },
        "A new stage list of new stage lists holding the same candidates: the package's classes pickle by "
        "reference already, so none needs replacing.");
}
