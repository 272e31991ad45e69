// DeepAD: several PredAD pipelines side by side, combined element by element by the
// smallest residual of any member, then scored and labelled by the inherited PredAD
// methods.  The members form a plain list of estimators, not (name, estimator) pairs, so
// the Pipeline helpers (parameter listing, indexing, tags) are not used on it: it has the
// plain estimator protocol over its five parameters.
#include "zentra/py/array.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

#include <cmath>
#include <limits>

namespace py = pybind11;
namespace zp = zentra::py;
using namespace pybind11::literals;

namespace {

zp::Globals G;

py::object base_estimator() { return zp::lib::sklearn_base().attr("BaseEstimator"); }

// The element-wise minimum over the members, NaN ignored (NaN where every member is NaN),
// without the warning numpy's nanmin gives for such elements.
py::object aggregate_residuals(py::object, py::object residuals, py::object distance_metric) {
    if (!zp::text_is(distance_metric, "min")) zp::raise(PyExc_Exception, "Allowed distance metrics in DeepAD are ['min']");
    py::object stacked = zp::np().attr("stack")(residuals);  // one shape for all, at least one member
    zp::f64_array s = zp::as_f64(stacked);
    py::tuple shape = stacked.attr("shape");
    std::vector<py::ssize_t> out_shape;
    for (py::size_t d = 1; d < shape.size(); ++d) out_shape.push_back(shape[d].cast<py::ssize_t>());
    zp::f64_array out = zp::new_f64(out_shape);
    const auto members = static_cast<std::size_t>(shape[0].cast<py::ssize_t>());
    const auto cells = static_cast<std::size_t>(out.size());
    {
        ::zentra::py::WithoutGil release;
        const double *src = s.data();
        double *dst = out.mutable_data();
        for (std::size_t c = 0; c < cells; ++c) dst[c] = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t m = 0; m < members; ++m)
            for (std::size_t c = 0; c < cells; ++c) {
                const double v = src[m * cells + c];
                if (!std::isnan(v) && (std::isnan(dst[c]) || v < dst[c])) dst[c] = v;
            }
    }
    return out;
}
const zp::Method kAggregate{"_aggregate_residuals", "(self, residuals, distance_metric='min')", aggregate_residuals,
                            "The element-wise minimum of residual tables of one shape, NaN ignored (NaN where "
                            "every member holds NaN); \"min\" is the only metric."};

struct DeepADParams {
    py::object distance_metric, steps;
    template <class D>
    static void declare(D &d) {
        d.param("steps", &DeepADParams::steps, zp::required, "List of PredAD pipelines, the members; never fitted or changed here.");
        d.param("distance_metric", &DeepADParams::distance_metric, "min", "Aggregation of the member residuals; \"min\" is the only one.");
        d.param("observation_window", 10, "Window length of the scoring methods.");
        d.param("scoring_method", "Chi-Square", "Scoring or label method, as for PredAD.");
        d.param("scoring_threshold", 10, "Threshold of the scoring method, as for PredAD.");
    }
};

py::object fit(py::object self, py::object X) {
    py::list fitted;
    for (py::handle member : zp::read<DeepADParams>(self).steps) fitted.append(G("clone")(member));
    self.attr("estimators_") = fitted;
    py::list errors;
    for (py::handle est : fitted) {
        est.attr("fit")(X);
        errors.append(est.attr("training_error_"));
    }
    self.attr("training_error_") = kAggregate(self, errors, zp::read<DeepADParams>(self).distance_metric);
    return self;
}

py::object prediction_error(py::object self, py::object X, py::object append_training_error) {
    py::list errors;
    for (py::handle est : self.attr("estimators_"))
        errors.append(est.attr("prediction_error")(X, "append_training_error"_a = append_training_error));
    return kAggregate(self, errors, zp::read<DeepADParams>(self).distance_metric);
}

py::object get_params(py::object self, py::object deep) {
    return base_estimator().attr("get_params")(self, "deep"_a = deep);
}

py::object set_params(py::object self, py::dict params) {
    return base_estimator().attr("set_params")(self, **params);
}

// scikit-learn's tags without the Pipeline's own, which read the first step as a pair.
py::object get_tags(py::object self) {
    py::object inspect = zentra::py::import_module("inspect");
    py::object pipeline_tags = zp::import_attr("sklearn.pipeline", "Pipeline").attr("_more_tags");
    py::dict tags(zentra::py::import_module("sklearn.utils._tags").attr("_DEFAULT_TAGS"));
    py::list mro = inspect.attr("getmro")(py::type::of(self));
    for (py::ssize_t i = py::len(mro) - 1; i >= 0; --i) {
        py::object cls = mro[i];
        if (!zp::has_attr(cls, "_more_tags")) continue;
        py::object more = cls.attr("_more_tags");
        if (more.is(pipeline_tags)) continue;
        tags.attr("update")(more(self));
    }
    return tags;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The ensemble of prediction-residual anomaly pipelines DeepAD.";
    G.bind(m);
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    py::object base = zp::import_attr("zentra_ts_libs.deps.drell.time_series.pipeline", "PredAD");
    m.attr("PredAD") = base;
    m.attr("clone") = zp::import_attr("sklearn.base", "clone");
    zp::lazy_globals(m, {{"np", "numpy"}});

    zp::ClassBuilder c(m, "DeepAD", {base},
                       "Several PredAD pipelines over one series, combined element by element by the smallest "
                       "residual of any member, then scored and labelled as by a single PredAD. The members are "
                       "cloned and the clones fitted (estimators_); the given ones stay unfitted.");
    c.init<DeepADParams>([](zp::Args &a) { a.self().attr("scoring_noise_adjustment") = py::none(); });
    c.def("fit", "(self, X)", fit,
          "Fits a clone of every member on X and sets estimators_ and training_error_, the combined training "
          "residuals; returns the estimator.");
    c.def("prediction_error", "(self, X, append_training_error=False)", prediction_error,
          "The combined residual tables of the members' prediction_error over X.");
    c.def(kAggregate);
    c.def("get_params", "(self, deep=True)", get_params, "The five constructor parameters.");
    c.def("set_params", "(self, **params)", set_params, "Sets constructor parameters; returns the estimator.");
    c.def("_get_tags", "(self)", get_tags, "scikit-learn's estimator tags, without the pipeline's step tags.");
    // the pipeline's property reads the last step as a pair; a plain estimator has no type
    c.property("_estimator_type", [](py::object) { return py::none(); },
               "None: neither a classifier nor a regressor for scikit-learn's checks.");
    c.finish();
}
