// ImbalancedClassifier: an under-sampler and a classifier as one classifier; the sampler
// thins the training rows, the classifier learns from what it leaves.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};
// Fallback for models without `classes_`: numpy's unique returns the distinct labels in sorted
// order.
const zp::LazyAttr kUnique{"numpy", "unique"};

struct ImbalancedParams {
    py::object base_sampler, base_model;  // stored as given, cloned by fit
    template <class D>
    static void declare(D &d) {
        d.param("base_sampler", &ImbalancedParams::base_sampler, zp::required,
                "The under-sampler (an object with `fit_resample`), stored as given and never fitted: fit works "
                "on a clone, so one sampler may serve several classifiers.")
            .shown_as("sampler");
        d.param("base_model", &ImbalancedParams::base_model, zp::required,
                "The classifier, stored as given and never fitted: fit works on a clone, so one model may serve "
                "several classifiers.")
            .shown_as("classifier");
    }
};

// Works on local objects until the model is fitted and stores the results last. If cloning,
// resampling or fitting raises, the attributes of an earlier fit remain as they were.
py::object fit(py::object self, py::object X, py::object y) {
    const auto p = zp::read<ImbalancedParams>(self);
    // sklearn's clone copies parameters but no fitted state, so each fit starts afresh. It raises
    // TypeError for an object without `get_params`.
    py::object sampler = kClone()(p.base_sampler);
    py::object model = kClone()(p.base_model);
    // The conversion accepts a list as well as a tuple. The size is checked before indexing, so a
    // sampler that also returns, say, the kept row indices gives 3 values and a clear error.
    py::tuple resampled = py::tuple(sampler.attr("fit_resample")(X, y));
    if (resampled.size() != 2)
        zp::raise(PyExc_ValueError, "the sampler's fit_resample gave " + std::to_string(resampled.size()) +
                                        " values, not the resampled (X, y)");
    // The model sees just the rows the sampler returned. Labels [0, 0, 0, 0, 1, 1] thinned to [0,
    // 0, 1, 1] give classes [0, 1]; a class the sampler removed entirely would be unknown to the
    // model.
    model.attr("fit")(resampled[0], resampled[1]);
    // The model's own classes: those are the columns of its predict_proba.
    py::object classes = zp::has_attr(model, "classes_") ? py::object(model.attr("classes_"))
                                                         : kUnique()(resampled[1]);
    self.attr("sampler_") = sampler;
    // This attribute is the one fitted_model tests, so setting it is what makes the classifier
    // count as fitted.
    self.attr("model_") = model;
    self.attr("classes_") = classes;
    return self;
}

// Shared entry of predict and predict_proba: check_is_fitted raises NotFittedError while `model_`
// is absent, instead of a bare AttributeError.
py::object fitted_model(py::object self) {
    kCheckIsFitted()(self, "model_");
    return self.attr("model_");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A classifier for imbalanced labels: an under-sampler thins the training rows before a classifier "
              "learns from them.";
    py::object sk = zp::lib::sklearn_base();
    zp::ClassBuilder c(m, "ImbalancedClassifier", {sk.attr("BaseEstimator"), sk.attr("ClassifierMixin")},
                       "An under-sampler and a classifier as one classifier. `fit` clones both (`sampler_`, "
                       "`model_`), resamples the rows with the sampler's `fit_resample` and fits the model on the "
                       "result; `classes_` are the model's classes. `predict` and `predict_proba` are the fitted "
                       "model's. The given sampler and model are never fitted, so stage lists may share them "
                       "between candidates.");
    c.init<ImbalancedParams>();
    c.def("fit", "(self, X, y)", fit,
          "Resamples X and y with a clone of `base_sampler` and fits a clone of `base_model` on the result; "
          "returns self.");
    // No resampling happens here: each row of X gets a prediction, as the sampler acts on training
    // data alone.
    c.def(
        "predict", "(self, X)", [](py::object self, py::object X) { return fitted_model(self).attr("predict")(X); },
        "The fitted model's predictions for X (NotFittedError before fit).");
    // The probabilities come from a model trained on the thinned rows, so they tend to reflect
    // that class balance rather than the one of the original labels.
    c.def(
        "predict_proba", "(self, X)",
        [](py::object self, py::object X) { return fitted_model(self).attr("predict_proba")(X); },
        "The fitted model's class probabilities for X, one column per entry of `classes_` (NotFittedError "
        "before fit; AttributeError when the model gives none).");
    c.finish();
}
