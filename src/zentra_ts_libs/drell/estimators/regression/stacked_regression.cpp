// Stacking of regressors: the base models' predictions, after the input columns, are
// the features of a meta model.
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

py::object meta_features(py::object self, py::handle X) {
    py::list predictions;
    for (py::handle model : self.attr("base_models_")) predictions.append(model.attr("predict")(X));
    return py::module_::import("numpy").attr("column_stack")(predictions);
}

// The meta model's input: the input columns then the meta features, or the meta
// features alone.
py::object combined(py::object self, py::handle X, py::object M) {
    if (!zp::py_truth(self.attr("use_meta_features_only"))) return M;
    py::module_ sparse = py::module_::import("scipy.sparse");
    if (zp::py_truth(sparse.attr("issparse")(X))) return sparse.attr("hstack")(py::make_tuple(X, M));
    return py::module_::import("numpy").attr("hstack")(py::make_tuple(X, M));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Stacking of regressors over their in-sample predictions.";
    py::module_ base = py::module_::import("sklearn.base");
    py::object clone = base.attr("clone");

    zp::ClassBuilder c(m, "StackRegressor", {base.attr("BaseEstimator"), base.attr("RegressorMixin")},
                       "Trains every base model on the input; the input columns followed by the base models' "
                       "predictions (or, with `use_meta_features_only` false, the predictions alone) train "
                       "the meta model, which makes the final prediction. With `refit` true clones of the "
                       "given models are trained, otherwise the given objects themselves.");
    c.init("(self, base_models, meta_model, use_meta_features_only=True, refit=True)");
    c.def(
        "fit", "(self, X, y)",
        [clone](py::object self, py::object X, py::object y) {
            if (zp::py_truth(self.attr("refit"))) {
                self.attr("base_models_") = clone(self.attr("base_models"));
                self.attr("meta_model_") = clone(self.attr("meta_model"));
            } else {
                self.attr("base_models_") = self.attr("base_models");
                self.attr("meta_model_") = self.attr("meta_model");
            }
            for (py::handle model : self.attr("base_models_")) model.attr("fit")(X, y);
            py::object M = combined(self, X, meta_features(self, X));
            self.attr("meta_model_").attr("fit")(M, y);
            return self;
        },
        "Trains the base models on `X` and `y`, then the meta model on their in-sample predictions.");
    c.def(
        "predict", "(self, X)",
        [](py::object self, py::object X) {
            py::object M = combined(self, X, meta_features(self, X));
            return self.attr("meta_model_").attr("predict")(M);
        },
        "The meta model's predictions for `X` and the base models' predictions for it.");
    c.def("_generate_meta_features", "(self, X)", [](py::object self, py::object X) { return meta_features(self, X); },
          "The base models' predictions for `X`, one column (or one column per output) per model.");
    c.finish();
}
