// LowVarianceFeatureElimination: drops the columns whose training variance is close to 0.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kVarianceThreshold{"sklearn.feature_selection", "VarianceThreshold"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};

// Columns whose variance is at most this are dropped.
constexpr double kThreshold = 1e-4;

struct NoParams {
    template <class D>
    static void declare(D &) {}
};

// The selector is stored on `self` only after its own fit has returned, so a table that
// scikit-learn refuses leaves the state of an earlier fit in place. As an example, a column
// alternating between 0 and 0.01 has variance 0.000025 and is dropped, while one alternating
// between 0 and 0.1 has 0.0025 and stays.
py::object fit(py::object self, py::object X, py::object /*y*/) {
    py::object selector = kVarianceThreshold()(py::arg("threshold") = kThreshold);
    selector.attr("fit")(X);
    self.attr("selector_") = selector;
    self.attr("n_features_in_") = selector.attr("n_features_in_");
    return self;
}

py::object transform(py::object self, py::object X) {
    // Without this check, a call before fit would end in a plain AttributeError from the read of
    // `selector_` below.
    kCheckIsFitted()(self, "selector_");
    // The selector applies the column choice made at fit; variances of the new X play no part.
    return self.attr("selector_").attr("transform")(X);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Feature selection by variance: columns that hardly vary are dropped.";
    py::object sk = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "LowVarianceFeatureElimination", {sk.attr("BaseEstimator"), sk.attr("TransformerMixin")},
                       "Drops the columns whose variance on the training rows is at most 1e-4, "
                       "through scikit-learn's VarianceThreshold (`selector_`). A table "
                       "in which every column varies that little is refused by fit with ValueError.");
    c.init<NoParams>();
    c.def("fit", "(self, X, y=None)", fit, "Measures the column variances of X; returns self.");
    c.def("transform", "(self, X)", transform,
          "X without the low-variance columns of the fit (NotFittedError before fit).");
    c.finish();
}
