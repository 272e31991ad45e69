// NoOp: the pass-through step that makes a search stage optional.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// NoOp takes no parameters.
struct NoParams {
    // Left empty so that c.init<NoParams>() has nothing to declare.
    template <class D>
    static void declare(D &) {}
};

py::object fit(py::object self, py::tuple) { return self; }
// Since X is not copied, a later step that changes it in place also changes the caller's data.
py::object transform(py::object, py::object X, py::tuple) { return X; }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The no-operation transformer used to make a pipeline-search stage optional.";
    py::object base = zp::lib::sklearn_base();
    // BaseEstimator supplies get_params, which check_custom_stage_random_state demands of stage
    // candidates; TransformerMixin supplies fit_transform, built on the two methods below.
    zp::ClassBuilder c(m, "NoOp", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                       "Transformer that passes its input through unchanged.");
    c.init<NoParams>();
    c.def("fit", "(self, *args)", fit, "Does nothing and returns the estimator itself.");
    c.def("transform", "(self, X, *args)", transform, "Returns X itself, not a copy.");
    c.finish();
}
