// Stacking of regressors: the base models' predictions, after the input columns, are
// the features of a meta model.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kNotFittedError{"sklearn.exceptions", "NotFittedError"};
const zp::LazyModule kSparse{"scipy.sparse"};

struct StackParams {
    py::object base_models, meta_model;
    zp::Truth use_meta_features_only{true};
    zp::Truth refit{true};

    template <class D>
    static void declare(D &d) {
        d.param("base_models", &StackParams::base_models, zp::required,
                "Regressors or pipelines whose predictions are the meta features, in column order.")
            .shown_as("sequence of regressors");
        d.param("meta_model", &StackParams::meta_model, zp::required, "The regressor trained on the stacked features.")
            .shown_as("regressor");
        d.param("use_meta_features_only", &StackParams::use_meta_features_only, true,
                "True: the meta model receives the input columns followed by the meta features; false: the "
                "meta features alone.");
        d.param("refit", &StackParams::refit, true,
                "True: clones of the given models are trained; false: the given objects themselves.");
    }
};

// A fitted attribute; NotFittedError before fit.
py::object fitted(py::handle self, const char *name) {
    // The missing attribute is caught here so that callers get NotFittedError with the class name,
    // where a plain attribute read would give AttributeError.
    std::optional<py::object> value = zp::try_getattr(self, name);
    if (!value)
        zp::raise(kNotFittedError().ptr(),
                  "This " + zp::class_name_of(self) + " is not fitted yet: call fit before predicting.");
    return *value;
}

// Reads `base_models_`, so it works during fit as soon as the base models are trained, and raises
// NotFittedError on an object without that attribute.
py::object meta_features(py::object self, py::object X) {
    py::list predictions;
    for (py::handle model : fitted(self, "base_models_")) predictions.append(model.attr("predict")(X));
    // column_stack turns a one-dimensional prediction into a column and keeps a two-dimensional
    // one as it is: shapes (100,) and (100, 2) give (100, 3).
    return zp::lib::numpy().attr("column_stack")(predictions);
}
const zp::Method kMetaFeatures{"_generate_meta_features", "(self, X)", meta_features,
                               "The base models' predictions for `X`, one column (or one column per output) per "
                               "model."};

// The meta model's input: the input columns then the meta features, or the meta features alone.
py::object combined(const StackParams &p, py::handle X, py::object M) {
    // With 5 input columns and 3 single-output models the meta model gets 8 columns when the flag
    // is true and 3 when it is false. fit and predict both come through here, so the widths agree
    // as long as the flag is unchanged between them.
    if (!p.use_meta_features_only) return M;
    // numpy's hstack does not join scipy sparse matrices, so a sparse X takes scipy's own hstack
    // and the result is sparse too.
    if (zp::py_truth(kSparse.attr("issparse")(X))) return kSparse.attr("hstack")(py::make_tuple(X, M));
    return zp::lib::numpy().attr("hstack")(py::make_tuple(X, M));
}

py::object fit(py::object self, py::object X, py::object y) {
    const auto p = zp::read<StackParams>(self);
    // sklearn's clone accepts a list and clones each element. Without refit the attribute refers
    // to the caller's own objects, which the loop below then trains in place.
    self.attr("base_models_") = p.refit ? kClone()(p.base_models) : p.base_models;
    self.attr("meta_model_") = p.refit ? kClone()(p.meta_model) : p.meta_model;
    for (py::handle model : self.attr("base_models_")) model.attr("fit")(X, y);
    // The base models must be trained by now, since their predictions for the training X are the
    // meta model's features.
    py::object M = combined(p, X, kMetaFeatures(self, X));
    self.attr("meta_model_").attr("fit")(M, y);
    return self;
}

py::object predict(py::object self, py::object X) {
    const auto p = zp::read<StackParams>(self);
    // Looked up before the base models are run, so an unfitted object fails without any prediction
    // work.
    py::object meta = fitted(self, "meta_model_");
    return meta.attr("predict")(combined(p, X, kMetaFeatures(self, X)));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Stacking of regressors over their in-sample predictions.";
    py::object base = zp::lib::sklearn_base();

    zp::ClassBuilder c(m, "StackRegressor", {base.attr("BaseEstimator"), base.attr("RegressorMixin")},
                       "Trains every base model on the input; the input columns followed by the base models' "
                       "predictions (or, with `use_meta_features_only` false, the predictions alone) train "
                       "the meta model, which makes the final prediction. With `refit` true clones of the "
                       "given models are trained, otherwise the given objects themselves.");
    c.init<StackParams>();
    c.def("fit", "(self, X, y)", fit,
          "Trains the base models on `X` and `y`, then the meta model on their in-sample predictions.");
    c.def("predict", "(self, X)", predict,
          "The meta model's predictions for `X` and the base models' predictions for it; NotFittedError "
          "before fit.");
    c.def(kMetaFeatures);
    c.finish();
}
