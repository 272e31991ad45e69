// The common base of the causal-discovery estimators: the two operation names every causal
// estimator answers to, and scikit-learn's estimator protocol through BaseEstimator.
#include "zentra/py/module.hpp"
#include "zentra/py/shared_errors.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The body of the abstract methods: the bare class, the error carries no message.
void not_implemented(zp::Args &) { zp::raise_bare(PyExc_NotImplementedError); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The common base class of the causal-discovery estimators.";
    m.attr("abc") = zentra::py::import_module("abc");
    py::object base_estimator = zp::import_attr("sklearn.base", "BaseEstimator");
    m.attr("BaseEstimator") = base_estimator;

    // BaseEstimator alone: the ordinary metaclass, so the abstract markers of fit and
    // get_weighted_causes are reported but never enforced.
    zp::ClassBuilder c(m, "CausalityEstimator", {base_estimator},
                       "Base of the causal estimators. It holds no data and no logic: a subclass declares its own "
                       "constructor parameters and its own fit and get_weighted_causes. The base contributes no "
                       "estimator parameter; fit and get_weighted_causes are marked abstract (as introspection "
                       "reports) without the marker being enforced, so the class and incomplete subclasses "
                       "instantiate.");
    c.init_unlisted("(self, *argv, **kwargs)",
                    "Accepts any positional and keyword arguments and ignores them; nothing is stored. The "
                    "constructor lists no parameter, so get_params is empty and repr reads "
                    "\"CausalityEstimator()\".");
    c.def_abstract("fit", "(self, *argv, **kwargs)", not_implemented,
                   "Learns the causal structure from data (subclasses). Here it raises NotImplementedError, "
                   "whatever the arguments.");
    c.def_abstract("get_weighted_causes", "(self, *argv, **kwargs)", not_implemented,
                   "The causes of a variable with their weights (subclasses). Here it raises "
                   "NotImplementedError, whatever the arguments.");
    c.finish();
}
