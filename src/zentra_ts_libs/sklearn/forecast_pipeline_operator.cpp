// The package's top-level forecasting pipeline.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Adds to scikit-learn's Pipeline a predict that accepts X=None. Rows, when given, take the
// parent's road through the transforms; without rows the last step is called directly.
const zp::LazyAttr kPipeline{"sklearn.pipeline", "Pipeline"};

// `steps` holds (name, estimator) pairs, so index -1 takes the last pair and index 1 its
// estimator.
py::object last_step(py::handle self) { return self.attr("steps")[py::int_(-1)][py::int_(1)]; }

// Offered only when the last step can predict, as for scikit-learn's own pipeline.
bool final_estimator_predicts(py::object self) { return zp::has_attr(last_step(self), "predict"); }

py::object predict(py::object self, py::object X, py::dict predict_params) {
    // None would fail in the transforms of the earlier steps, so they are bypassed.
    if (X.is_none()) return last_step(self).attr("predict")(py::none(), **predict_params);
    // Called on the parent class with self passed in; self.predict would come back here without
    // end.
    return kPipeline().attr("predict")(self, X, **predict_params);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The top-level forecasting pipeline of the package.";
    py::object available_if = zp::import_attr("sklearn.utils.metaestimators", "available_if");
    py::object predicts = zp::function(m, "_final_estimator_predicts", "(self)", final_estimator_predicts, {}, {},
                                       "ZentraTSPipeline._final_estimator_predicts");
    py::object predict_fn = zp::function(
        m, "predict", "(self, X=None, **predict_params)", predict,
        "Predictions of the last step. With `X` None the last step forecasts from what it stored when "
        "fitted (the intermediate steps have nothing to transform); otherwise `X` passes through the "
        "transforms of the earlier steps first.",
        {}, "ZentraTSPipeline.predict");

    zp::ClassBuilder c(m, "ZentraTSPipeline", {kPipeline()},
                       "A scikit-learn pipeline whose last step is a forecaster; `predict` also forecasts "
                       "without new rows (X None).");
    // The check runs at attribute lookup, so hasattr(pipeline, "predict") is False when the last
    // step cannot predict.
    c.attr("predict", available_if(predicts)(predict_fn));
    c.finish();
}
