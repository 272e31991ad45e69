// An estimator whose prediction is fixed at construction.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "`CustomPrediction`: predict returns the value given as column_names, whatever the input.";
    zp::ClassBuilder c(m, "CustomPrediction", {zp::import_attr("sklearn.base", "BaseEstimator")},
                       "Estimator whose predict returns the stored column_names object.");
    c.init("(self, column_names=None)");
    c.def("fit", "(self, X)", [](py::object self, py::object) { return self; },
          "Does nothing and returns the estimator itself.");
    c.def("predict", "(self, X)", [](py::object self, py::object) { return self.attr("column_names"); },
          "The stored column_names object itself.");
    c.finish();
}
