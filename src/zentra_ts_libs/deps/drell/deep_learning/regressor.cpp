// Stand-in for the deep-learning regressors: their networks need TensorFlow, which this
// package does not carry, so every constructor raises an ImportError naming it and
// callers take their fallbacks.
#include <string>

#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Deep-learning regressors (stand-in): constructing one raises ImportError, TensorFlow being absent.";
    zp::ClassBuilder c(m, "DNNRegressor", {},
                       "A dense network regressor on TensorFlow; not available here: the constructor raises "
                       "ImportError.");
    c.def(
        "__init__", "(self, input_dimension, output_dimension=1, verbose=0, **kwargs)",
        [](py::object, py::object, py::object, py::object, py::dict) -> py::object {
            zp::raise(PyExc_ImportError,
                      "DNNRegressor needs TensorFlow, which is not available: the deep-learning regressors are "
                      "not part of this installation");
        },
        "Raises ImportError: TensorFlow is not available.");
    c.finish();
}
