// Base classes of the feature transformers: the estimator-protocol base and the
// marker of transformers whose targets must be mapped back after prediction.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Base classes of the package's feature and window transformers.";
    py::object base = zp::lib::sklearn_base();

    // No constructor of its own: parameters come from each subclass's __init__, and a
    // subclass that never calls this base still gets get_params, clone and repr.
    zp::ClassBuilder data(m, "DataTransformer", {base.attr("BaseEstimator"), base.attr("TransformerMixin")},
                          "Base of the package's transformers: scikit-learn's estimator protocol (parameters "
                          "read from the subclass constructor, cloning, fit_transform) and no state of its own.");
    data.finish();

    zp::ClassBuilder target(m, "TargetTransformer", {},
                            "Marker base of transformers that change the targets they cut: a pipeline passes "
                            "the predictions made from such a step's rows through the step's "
                            "inverse_transform.  It defines no operation of its own.");
    target.finish();
}
