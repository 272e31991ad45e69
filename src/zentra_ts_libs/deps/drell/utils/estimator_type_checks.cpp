// Estimator checks: deep-learning wrappers, estimators at all, and their fitted attributes.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kWrappers = "scikeras.wrappers";
constexpr const char *kMetaAttributes[] = {
    "coef_", "intercept_", "alpha_", "lambda_", "sigma_", "tree_", "feature_importances_", "n_features_", "n_outputs_",
};

// True when `model` is an instance of one of the wrapper classes; false when the
// wrapper library cannot be imported.
bool is_keras_wrapper(py::handle model) {
    auto regressor = zp::try_import_attr(kWrappers, "KerasRegressor");
    if (!regressor) return false;
    auto classifier = zp::try_import_attr(kWrappers, "KerasClassifier");
    if (!classifier) return false;
    return py::isinstance(model, *regressor) || py::isinstance(model, *classifier);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Checks of estimator kinds and export of fitted estimator attributes.";
    py::object np = py::module_::import("numpy");
    py::object ndarray = np.attr("ndarray");
    py::object BaseEstimator = zp::import_attr("sklearn.base", "BaseEstimator");

    zp::def(
        m, "check_model_type_is_dl", "(model)", [](py::object model) { return is_keras_wrapper(model); },
        "True when model is a KerasRegressor or KerasClassifier (False when scikeras is not installed).");
    zp::def(
        m, "check_object_is_estimator", "(model)",
        [BaseEstimator](py::object model) { return py::isinstance(model, BaseEstimator) || is_keras_wrapper(model); },
        "True when model is a scikit-learn estimator or a KerasRegressor / KerasClassifier.");

    zp::ClassBuilder b(m, "BuildFnWrapper", {}, "Holds a build function and can be called in its place.");
    b.init("(self, func)");
    b.property("__call__", [](py::object self) { return self.attr("func"); },
               "The held function: calling the holder calls it with the same arguments.");
    b.finish();

    zp::def(
        m, "get_estimator_meta_attributes", "(est)",
        [ndarray](py::object est) -> py::object {
            py::dict out;
            for (const char *name : kMetaAttributes) {
                if (!zp::try_getattr(est, name)) continue;  // a failed first read counts as absent
                py::object value = est.attr(name);
                if (py::isinstance(value, ndarray)) value = value.attr("tolist")();
                out[name] = value;
            }
            if (out.empty()) return py::none();
            return out;
        },
        "The fitted attributes coef_, intercept_, ... that est has (arrays as nested lists), or None.");
}
