// The package's top-level forecasting pipeline.
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The top-level forecasting pipeline of the package.";
    py::object pipeline = zp::import_attr("sklearn.pipeline", "Pipeline");
    py::object available_if = zp::import_attr("sklearn.utils.metaestimators", "available_if");

    // Offered only when the last step can predict, as for scikit-learn's own pipeline.
    py::object final_predicts = zp::function(
        m, "_final_estimator_predicts", "(self)",
        [](py::object self) {
            py::object last = self.attr("steps")[py::int_(-1)][py::int_(1)];
            return last.is(py::str("passthrough")) ? false : zp::has_attr(last, "predict");
        },
        {}, {}, "ZentraTSPipeline._final_estimator_predicts");
    py::object predict = zp::function(
        m, "predict", "(self, X=None, **predict_params)",
        [pipeline](py::object self, py::object X, py::dict params) -> py::object {
            if (X.is_none()) {
                py::object last = self.attr("steps")[py::int_(-1)][py::int_(1)];
                return last.attr("predict")(py::none(), **params);
            }
            return pipeline.attr("predict")(self, X, **params);
        },
        "Predictions of the last step. With `X` None the last step forecasts from what it stored when "
        "fitted (the intermediate steps have nothing to transform); otherwise `X` passes through the "
        "transforms of the earlier steps first.",
        {}, "ZentraTSPipeline.predict");

    zp::ClassBuilder c(m, "ZentraTSPipeline", {pipeline},
                       "A scikit-learn pipeline whose last step is a forecaster; `predict` also forecasts "
                       "without new rows (X None).");
    c.attr("predict", available_if(final_predicts)(predict));
    c.finish();
}
