// NoOp: the pass-through step that makes a search stage optional.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The no-operation transformer used to make a pipeline-search stage optional.";
    py::module_ base = py::module_::import("sklearn.base");
    zp::ClassBuilder c(m, "NoOp", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                       "Transformer that passes its input through unchanged.");
    c.init("(self)");
    c.def("fit", "(self, *args)", [](py::object self, py::tuple) { return self; },
          "Does nothing and returns the estimator itself.");
    c.def("transform", "(self, X, *args)", [](py::object, py::object X, py::tuple) { return X; },
          "Returns X itself, not a copy.");
    c.finish();
}
