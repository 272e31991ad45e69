// A regressor that learns a target of several columns with any single-output regressor:
// one copy per column through scikit-learn's multi-output wrapper.
#include "zentra/py/module.hpp"
#include "zentra/py/not_fitted.hpp"
#include "zentra/py/workers.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Called in `fit` on the branch for two or more target columns only; a one-column fit makes no use
// of it.
const zp::LazyAttr kMultiOutput{"sklearn.multioutput", "MultiOutputRegressor"};

// `fit` and `repr` read the settings back from the estimator through this struct. The trained
// object is kept apart in `regressor_`, so `regressor` is never replaced by the multi-output
// wrapper.
struct WrappedParams {
    py::object regressor;  // an estimator, or None
    py::object n_jobs;     // handed to the multi-output wrapper as given

    template <class D>
    static void declare(D &d) {
        using P = WrappedParams;
        d.param("regressor", &P::regressor, nullptr, "The regressor to train (fitted itself for a one-column target).");
        d.param("n_jobs", &P::n_jobs, nullptr, "Parallel jobs of the multi-output wrapper; None leaves the choice to scikit-learn.");
    }
};

// The width of y decides what is trained. A shape of (100,) or (100, 1) takes the regressor
// itself, so `regressor_` and `regressor` are then one object and training changes the one the
// caller passed in. A shape of (100, 3) takes a MultiOutputRegressor, which trains three clones
// and leaves `regressor` untrained.
py::object fit(py::object self, py::object X, py::object y) {
    const auto p = zp::read<WrappedParams>(self);
    const zp::Where jobs = zp::Where::parameter_of("ZentraWindowedWrappedRegressor", "n_jobs");
    // Comes before any assignment to self, so a value refused here leaves an earlier `regressor_`
    // in place.
    zp::require_worker_count(p.n_jobs, jobs);  // whatever the target's width
    const py::object &regressor = p.regressor;
    py::object chosen = regressor;
    py::tuple shape = y.attr("shape");  // a target without dimensions fails here
    // The size test must come first, because the shape (100,) has no entry 1 to read. A target of
    // shape (100, 0) also keeps the plain regressor, since 0 > 1 is false.
    if (shape.size() > 1 && shape[1].cast<py::ssize_t>() > 1)
        chosen = kMultiOutput()(py::arg("estimator") = regressor, py::arg("n_jobs") = zp::capped_workers(p.n_jobs, jobs));
    self.attr("regressor_") = chosen;
    // Scoped to the function, so it covers the training call below; declared after that call it
    // would cover nothing.
    zp::PackagePools pools;  // the multi-output wrapper's pool
    chosen.attr("fit")(X, y);
    return self;
}

// Needs an earlier `fit`, which is what sets `regressor_`. No test of the width is needed, since a
// plain regressor and the wrapper both offer `predict`.
py::object predict(py::object self, py::object X) { return zp::fitted_attr(self, "regressor_").attr("predict")(X); }

py::list get_estimators(py::object self) {
    if (auto fitted = zp::try_getattr(self, "regressor_")) {
        // The test is on the attribute, not on the wrapper's class. After a three-column fit the
        // result is the three fitted clones, but a random forest fitted on one column also has
        // `estimators_` and answers with its trees.
        if (zp::has_attr(*fitted, "estimators_")) return fitted->attr("estimators_");
        py::list one;
        one.append(*fitted);
        return one;
    }
    py::list one;
    auto given = zp::try_getattr(self, "regressor");
    // None fills the list when the instance has no `regressor` attribute at all, so the result has
    // one entry in this case too.
    one.append(given ? *given : py::none());
    return one;
}

// Both names are asked of the live objects, so a subclass shows its own name. An instance around
// LinearRegression reads "ZentraWindowedWrappedRegressor(LinearRegression)".
std::string repr(py::object self) {
    py::object regressor = zp::read<WrappedParams>(self).regressor;
    const std::string inner = regressor.is_none() ? "None" : py::str(py::type::of(regressor).attr("__name__")).cast<std::string>();
    return py::str(py::type::of(self).attr("__name__")).cast<std::string>() + "(" + inner + ")";
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "A regressor that learns several target columns with any single-output regressor.";
    zp::ClassBuilder c(m, "ZentraWindowedWrappedRegressor", {zp::lib::sklearn_base().attr("BaseEstimator")},
                       "Fits `regressor` itself on a target of one column, or one copy of it per column "
                       "through `MultiOutputRegressor(n_jobs)` on a target of two or more columns.");
    c.init<WrappedParams>();
    c.def("fit", "(self, X, y)", fit, "Sets `regressor_` (the regressor, or the multi-output wrapper) and fits it.");
    c.def("predict", "(self, X)", predict, "The predictions of `regressor_`, unchanged.");
    // Registered as a property, so callers write `get_estimators` without parentheses.
    c.property("get_estimators", get_estimators,
               "The fitted per-column copies after a multi-column fit (any `estimators_` of `regressor_`), "
               "otherwise a list holding `regressor_`, or `regressor` before fit.");
    c.def("__repr__", "(self)", repr, "Class name and the class name of `regressor`: \"Name(Regressor)\".");
    c.finish();
}
