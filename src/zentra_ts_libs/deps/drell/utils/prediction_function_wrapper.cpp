// An estimator whose prediction is fixed at construction.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The constructor parameters of CustomPrediction, shared by init and predict through declare.
struct PredictionParams {
    py::object column_names;

    template <class D>
    static void declare(D &d) {
        d.param("column_names", &PredictionParams::column_names, nullptr, "What predict returns, whatever the input.");
    }
};

// Keeps nothing from X; returning self allows fit(X).predict(X).
py::object fit(py::object self, py::object) { return self; }
// Reads the parameter from self and nothing from fit, so predict also works unfitted. The result
// is not matched to X: three stored names come back for ten rows too.
py::object predict(py::object self, py::object) { return zp::read<PredictionParams>(self).column_names; }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "`CustomPrediction`: predict returns the value given as column_names, whatever the input.";
    zp::ClassBuilder c(m, "CustomPrediction", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Estimator whose predict returns the stored column_names object.");
    c.init<PredictionParams>();
    c.def("fit", "(self, X)", fit, "Does nothing and returns the estimator itself.");
    c.def("predict", "(self, X)", predict, "The stored column_names object itself.");
    c.finish();
}
