// TransformedTarget: a pipeline whose last step learns a transformed target and whose
// predictions are mapped back to the target's own scale.
#include "zentra/py/module.hpp"
#include "zentra/domain/windowed_pipeline.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
using namespace pybind11::literals;

namespace {

const zp::LazyAttr kCheckArray{"sklearn.utils.validation", "check_array"};
const zp::LazyAttr kCheckIsFitted{"sklearn.utils.validation", "check_is_fitted"};
const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kFunctionTransformer{"sklearn.preprocessing", "FunctionTransformer"};

// Holds the base class itself, so fit and predict can call its unbound methods with self. Going
// through self would land in this class's own methods again. It is filled when the module is
// initialised, before an instance can exist.
zp::Persistent pipeline_cls;

py::ssize_t ndim(py::handle a) { return a.attr("ndim").cast<py::ssize_t>(); }
// The dimension test comes first because a one-dimensional array has no shape[1] to read. Shape
// (5, 1) gives true; (5,), (5, 2) and (5, 1, 1) give false.
bool one_column_table(py::handle a) { return ndim(a) == 2 && a.attr("shape")[py::int_(1)].cast<py::ssize_t>() == 1; }

// Carries the target-side settings, plus declarations for the arguments that the base pipeline
// keeps. Those are marked not_stored and have no member here, since the base constructor receives
// them.
struct TransformedTargetParams {
    py::object check_inverse, func, inverse_func, transformer;
    template <class D>
    static void declare(D &d) {
        d.param("steps", zp::required, "List of (name, component) pairs; stored by the base pipeline.")
            .not_stored();
        d.keyword_only();
        d.param("transformer", &TransformedTargetParams::transformer, nullptr, "Estimator applied to the target (cloned at fit).");
        d.param("func", &TransformedTargetParams::func, nullptr, "Forward function of the target.");
        d.param("inverse_func", &TransformedTargetParams::inverse_func, nullptr, "Inverse function of the target.");
        d.param("check_inverse", &TransformedTargetParams::check_inverse, true, "Handed to the function transformer.");
        d.param("memory", nullptr, "Handed to the base pipeline.").not_stored();
        d.param("verbose", false, "Handed to the base pipeline.").not_stored();
    }
};

py::object pre_fit(py::object self, py::object y) {
    const auto p = zp::read<TransformedTargetParams>(self);
    py::object transformer = p.transformer;
    py::object func = p.func;
    py::object inverse_func = p.inverse_func;
    py::object built;
    // A transformer excludes both functions, so setting either one beside it is enough to raise.
    if (!transformer.is_none() && (!func.is_none() || !inverse_func.is_none())) {
        zp::raise(PyExc_ValueError, "'transformer' and functions 'func'/'inverse_func' cannot both be set.");
    } else if (!transformer.is_none()) {
        // Fitting a clone leaves the `transformer` parameter unfitted, so repeated fits start from
        // the same configuration.
        built = kClone()(transformer);
    } else {
        if (!func.is_none() && inverse_func.is_none())
            zp::raise(PyExc_ValueError, "When 'func' is provided, 'inverse_func' must also be provided");
        // With neither function set, both arguments are None and scikit-learn's function
        // transformer acts as the identity, so the target passes through unscaled. Its
        // validate=True demands two-dimensional input, which is why fit reshapes a flat target
        // first.
        built = kFunctionTransformer()("func"_a = func, "inverse_func"_a = inverse_func, "validate"_a = true,
                                       "check_inverse"_a = p.check_inverse);
    }
    self.attr("transformer_") = built;
    built.attr("fit")(y);
    return py::none();
}
const zp::Method kPreFit{"_pre_fit", "(self, y)", pre_fit,
                         "Builds `transformer_` (a clone of `transformer`, or a function transformer of `func` "
                         "and `inverse_func`) and fits it on the two-dimensional target."};

// Prepares the target, learns its transformation, then trains the base pipeline on the transformed
// values. The order matters: `transformer_` must be fitted before it can transform, and predict
// later relies on both `transformer_` and `_training_dim`.
py::object fit(py::object self, py::object X, py::object y, py::dict fit_params) {
    // NaN and infinite targets raise here, before any state is written to self. One-dimensional
    // targets and those with more than two dimensions are let through.
    y = kCheckArray()(y, "accept_sparse"_a = false, "force_all_finite"_a = true, "ensure_2d"_a = false,
                      "dtype"_a = "numeric", "allow_nd"_a = true);
    // Recorded before the reshape below, because predict needs the caller's original dimension:
    // (5,) stores 1, while (5, 1) stores 2.
    self.attr("_training_dim") = ndim(y);
    // Turns a flat target of shape (n,) into a table of shape (n, 1); other shapes go on as they
    // are.
    py::object y_2d = ndim(y) == 1 ? y.attr("reshape")(py::make_tuple(-1, 1)) : y;
    kPreFit(self, y_2d);
    py::object y_trans = self.attr("transformer_").attr("transform")(y_2d);
    // A single transformed column is flattened to (n,) for the last step, even when the caller
    // passed an (n, 1) table. Several columns stay a table.
    if (one_column_table(y_trans)) y_trans = zp::lib::numpy().attr("squeeze")(y_trans, "axis"_a = 1);
    pipeline_cls.obj().attr("fit")(self, X, y_trans, **fit_params);
    return self;
}

// Runs the base prediction on the transformed scale, then undoes the transformation with the
// `transformer_` learnt in fit. Keyword arguments go to the base pipeline only.
py::object predict(py::object self, py::object X, py::dict predict_params) {
    kCheckIsFitted()(self);
    py::object pred = pipeline_cls.obj().attr("predict")(self, X, **predict_params);
    py::object inverse = self.attr("transformer_").attr("inverse_transform");
    // The inverse expects a table, as in fit, so flat predictions of shape (n,) become (n, 1)
    // first.
    py::object pred_trans = ndim(pred) == 1 ? inverse(pred.attr("reshape")(py::make_tuple(-1, 1))) : inverse(pred);
    // Restores the dimension the target had in fit. For five rows, a flat training target gives
    // (5,) back, whereas an (n, 1) training target leaves the result at (5, 1).
    if (self.attr("_training_dim").cast<py::ssize_t>() == 1 && one_column_table(pred_trans))
        pred_trans = zp::lib::numpy().attr("squeeze")(pred_trans, "axis"_a = 1);
    return pred_trans;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A pipeline fitted on a transformed target that predicts on the target's own scale.";
    py::object pipeline = zp::import_attr("sklearn.pipeline", "Pipeline");
    pipeline_cls = pipeline;
    zp::ClassBuilder c(m, "TransformedTarget", {pipeline},
                       "A scikit-learn pipeline whose last step is fitted on the target transformed by "
                       "`transformer` (or `func`), and whose predictions are mapped back by its inverse.");
    c.init<TransformedTargetParams>([pipeline](zp::Args &a) {
        // The base constructor stores the three arguments declared as not stored in
        // TransformedTargetParams; leaving one out here would lose the caller's value.
        pipeline.attr("__init__")(a.self(), a["steps"], "memory"_a = a["memory"], "verbose"_a = a["verbose"]);
    });
    c.def(kPreFit);
    c.def("fit", "(self, X, y, **fit_params)", fit,
          "Validates the target, fits `transformer_` on it and the pipeline on the transformed target.");
    c.def("predict", "(self, X, **predict_params)", predict,
          "The pipeline's predictions mapped back through `transformer_`.");
    c.finish();
}
