// Sampler: the base of the approximation samplers, which replace a series table by a
// coarser representation (transform) and map such a representation back
// (inverse_transform).  The base itself is the identity: it hands its input back.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

struct NoParams {
    template <class D>
    static void declare(D &) {}
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The base class of the approximation samplers.";
    zp::ClassBuilder c(m, "Sampler", {zp::lib::sklearn_base().attr("TransformerMixin")},
                       "Reduces or increases the size of its input through transformations and inverse "
                       "transformations.  The base is the identity sampler: transform and inverse_transform return "
                       "the very object passed in (changing the result changes the input).");
    c.init<NoParams>({}, "Stores nothing.");
    c.def("fit", "(self, X, y=None)", [](py::object self, py::object, py::object) { return self; },
          "Fits the sampler transformer (the base learns nothing).");
    c.def("transform", "(self, X, y=None)", [](py::object, py::object X, py::object) { return X; },
          "Transforms a time series dataset to sampled form (the base returns X itself).");
    c.def(
        "fit_transform", "(self, X, y=None, **fit_params)",
        [](py::object self, py::object X, py::object, py::dict) { return self.attr("fit")(X).attr("transform")(X); },
        "Fits a sampler representation and transforms the data accordingly: fit(X), then transform(X) on what fit "
        "returned; y and fit_params go to neither.");
    c.def("inverse_transform", "(self, X)", [](py::object, py::object X) { return X; },
          "The time series that the sampled representations X stand for (the base returns X itself).");
    c.finish();
}
