// Estimator checks: deep-learning wrappers, estimators at all, and their fitted attributes.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kWrappers = "scikeras.wrappers";
constexpr const char *kMetaAttributes[] = {
    "coef_", "intercept_", "alpha_", "lambda_", "sigma_", "tree_", "feature_importances_", "n_features_", "n_outputs_",
};

const zp::LazyAttr kBaseEstimator{"sklearn.base", "BaseEstimator"};

// True when `model` is an instance of one of the wrapper classes; false when the
// wrapper library cannot be imported.  The library is not imported for an object that cannot be
// one (an instance has loaded it).
bool is_keras_wrapper(py::handle model) {
    return zp::is_instance_of(model, kWrappers, "KerasRegressor") || zp::is_instance_of(model, kWrappers, "KerasClassifier");
}

bool is_estimator(py::handle model) { return kBaseEstimator.is_instance(model) || is_keras_wrapper(model); }

py::object meta_attributes(py::object est) {
    py::object ndarray = zp::lib::numpy().attr("ndarray");
    py::dict out;
    for (const char *name : kMetaAttributes) {
        if (!zp::try_getattr(est, name)) continue;  // a failed first read counts as absent
        py::object value = est.attr(name);
        out[name] = zp::is_instance(value, ndarray) ? value.attr("tolist")() : value;
    }
    if (out.empty()) return py::none();
    return out;
}

struct WrapperParams {
    py::object func;

    template <class D>
    static void declare(D &d) {
        d.param("func", &WrapperParams::func, zp::required, "The build function the holder stands for.");
    }
};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Checks of estimator kinds and export of fitted estimator attributes.";

    zp::def(m, "check_model_type_is_dl", "(model)", is_keras_wrapper,
            "True when model is a KerasRegressor or KerasClassifier (False when scikeras is not installed).");
    zp::def(m, "check_object_is_estimator", "(model)", is_estimator,
            "True when model is a scikit-learn estimator or a KerasRegressor / KerasClassifier.");

    zp::ClassBuilder b(m, "BuildFnWrapper", {}, "Holds a build function and can be called in its place.");
    b.init<WrapperParams>();
    b.property("__call__", [](py::object self) { return zp::read<WrapperParams>(self).func; },
               "The held function: calling the holder calls it with the same arguments.");
    b.finish();

    zp::def(m, "get_estimator_meta_attributes", "(est)", meta_attributes,
            "The fitted attributes coef_, intercept_, ... that est has (arrays as nested lists), or None.");
}
