#include "zentra/py/sklearn_calls.hpp"

#include <string>

#include <pybind11/numpy.h>

#include "zentra/py/libs.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py {

namespace {

const LazyAttr kPipeline{"sklearn.pipeline", "Pipeline"};
const LazyAttr kTransformedTarget{"sklearn.compose", "TransformedTargetRegressor"};
const LazyAttr kBaseForest{"sklearn.ensemble._forest", "BaseForest"};
const LazyAttr kDataConversionWarning{"sklearn.exceptions", "DataConversionWarning"};

// The class of `obj` is defined in scikit-learn (subclasses made elsewhere are not: they may
// read the target in a form of their own).
bool from_sklearn(py::handle obj) {
    py::object module = attr_or(py::type::of(obj), "__module__", py::none());
    if (!PyUnicode_Check(module.ptr())) return false;
    const std::string name = module.cast<std::string>();
    return name.rfind("sklearn.", 0) == 0;
}

bool tag(const py::dict &tags, const char *name) {
    return tags.contains(name) && py_truth(tags[name]);
}

}  // namespace

bool takes_vector_target(py::handle estimator) {
    if (estimator.is_none() || !from_sklearn(estimator)) return false;
    // scikit-learn is loaded: the estimator is one of its classes (the modules of the classes
    // checked below need not be: is_instance imports none that cannot be the estimator's)
    if (kPipeline.is_instance(estimator) && py::type::of(estimator).is(kPipeline())) {
        py::list steps(estimator.attr("steps"));
        if (steps.empty()) return false;
        return takes_vector_target(py::object(steps[steps.size() - 1])[py::int_(1)]);
    }
    if (kTransformedTarget.is_instance(estimator)) return false;
    if (kBaseForest.is_instance(estimator)) return true;
    if (!has_attr(estimator, "_get_tags")) return false;
    py::object tags = estimator.attr("_get_tags")();
    if (!PyDict_Check(tags.ptr())) return false;
    py::dict d = py::reinterpret_borrow<py::dict>(tags);
    return !tag(d, "multioutput") && !tag(d, "multioutput_only");
}

py::object fit_target(py::handle estimator, py::handle y) {
    if (py::isinstance<py::array>(y)) {
        py::array a = py::reinterpret_borrow<py::array>(y);
        if (a.ndim() == 2 && a.shape(1) == 1 && takes_vector_target(estimator)) return np().attr("ravel")(a);
    }
    return py::reinterpret_borrow<py::object>(y);
}

IgnoredWarning::IgnoredWarning(py::handle category, const char *message) {
    py::object warnings = zentra::py::import_module("warnings");
    py::object scope = warnings.attr("catch_warnings")();
    scope.attr("__enter__")();
    try {
        warnings.attr("filterwarnings")("ignore", py::arg("message") = message, py::arg("category") = category);
    } catch (...) {
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    scope_ = std::move(scope);
}

IgnoredWarning::~IgnoredWarning() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        scope_.attr("__exit__")(py::none(), py::none(), py::none());
    } catch (py::error_already_set &e) {
        // the filters could not be put back; nothing better can be done in a destructor
        keep_interrupt(e);
    }
    PyErr_Restore(type, value, trace);
}

IgnoredColumnTargetWarning::IgnoredColumnTargetWarning()
    : IgnoredWarning(kDataConversionWarning(), "A column-vector y was passed when a 1d array was expected") {}

}  // namespace zentra::py
