// ModelbasedFeatureGenerator: a wrapped model's predictions (and a classifier's class
// probabilities) placed in front of a table's columns, as features for a later step.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Shared by every call of transform below, which uses it to turn its input into a checked array
// before anything else happens.
const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};

struct GeneratorParams {
    py::object estimator;
    template <class D>
    static void declare(D &d) {
        d.param("estimator", &GeneratorParams::estimator, zp::required,
                "The wrapped estimator, stored as given: fit fits this very object (no copy), so a search should "
                "hand each candidate its own clone.")
            .shown_as("estimator");
    }
};

// Trains the stored estimator in place, so a second fit works on the same object. y needs a shape
// attribute: a plain list raises, and only after the estimator itself has been fitted.
py::object fit(py::object self, py::object X, py::object y, py::dict fit_params) {
    py::object estimator = zp::read<GeneratorParams>(self).estimator;
    estimator.attr("fit")(X, y, **fit_params);
    py::tuple shape = py::tuple(y.attr("shape"));
    // A target of shape (100,) gives 1 and one of shape (100, 3) gives 3. transform reshapes its
    // predictions to this width, so it has to follow each new fit.
    self.attr("y_shape") = zp::length(shape) > 1 ? py::object(shape[1]) : py::object(py::int_(1));
    return self;
}

py::object transform(py::object self, py::object X) {
    py::object np = zp::lib::numpy();
    // check_array yields a plain array, so column labels of a data frame are gone here, and with
    // its default settings it raises on NaN or infinite values.
    X = kCheckArray()(X);
    // This is the block used when no probabilities are available; the classifier branch replaces
    // it with probabilities and X side by side.
    py::object block = np.attr("copy")(X);
    py::object estimator = zp::read<GeneratorParams>(self).estimator;
    const py::object classifier = zp::lib::sklearn_base().attr("ClassifierMixin");
    // PyObject_IsSubclass returns 1, 0 or -1. The else branch separates a plain "no" from a failed
    // check, whose pending Python error must be thrown and not carried into the next call.
    if (PyObject_IsSubclass(py::type::of(estimator).ptr(), classifier.ptr()) == 1) {
        if (py::object proba = zp::callable_attr_or_null(estimator, "predict_proba"))
            block = np.attr("hstack")(py::make_tuple(proba(X), X));
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // A one-target predict usually returns shape (n,), which hstack cannot join to a
    // two-dimensional block. With y_shape 1 the reshape makes it (n, 1); for 3 classes and 4 input
    // columns the result then has 1 + 3 + 4 = 8 columns.
    py::object predictions =
        np.attr("reshape")(estimator.attr("predict")(X), py::make_tuple(-1, self.attr("y_shape")));
    return np.attr("hstack")(py::make_tuple(predictions, block));
}

py::str text(py::object self) {
    return py::str(std::string(py::str(py::type::of(self).attr("__name__"))) + "(estimator=" +
                   std::string(py::str(zp::read<GeneratorParams>(self).estimator)) + ")");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Model-based feature generation: a fitted model's outputs as features in front of a table's columns.";
    py::object sk = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "ModelbasedFeatureGenerator", {sk.attr("BaseEstimator"), sk.attr("TransformerMixin")},
                       "Places the wrapped estimator's predictions, and for a classifier that offers them its class "
                       "probabilities, in front of the columns of a table.\n\ntransform(X) returns, left to right, "
                       "the `y_shape` prediction columns, the `predict_proba` columns (only for a ClassifierMixin "
                       "subclass whose `predict_proba` can be looked up and called), then the columns of X.  `y_shape` is the "
                       "target width seen by the last fit (1 before).");
    // Setting the width at construction lets transform read it before any fit of this object, for
    // instance around an estimator that was already fitted on a single target.
    c.init<GeneratorParams>([](zp::Args &a) { a.self().attr("y_shape") = 1; });
    c.def("fit", "(self, X, y, **fit_params)", fit,
          "Fits the wrapped estimator on X and y (fit_params passed on), then records `y_shape`; returns self.");
    c.def("transform", "(self, X)", transform,
          "hstack of the predictions (n, y_shape), the class probabilities of a classifier, and X (checked with "
          "check_array).");
    c.def("__str__", "(self)", text, "The class name and the wrapped estimator: Name(estimator=...).");
    // Going through str(self) means that a subclass which overrides __str__ changes its repr as
    // well.
    c.def(
        "__repr__", "(self)", [](py::object self) { return py::str(self); }, "The same text as __str__.");
    c.finish();
}
