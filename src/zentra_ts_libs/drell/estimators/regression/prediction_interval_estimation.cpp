// Bagged ensembles of chosen regressors that answer with point predictions (mean or
// median of the members) or with percentile prediction intervals.
#include <cmath>

#include "zentra/ensemble/member_pool.hpp"
#include "zentra/py/array.hpp"
#include "zentra/py/catalogue.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/values.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace ze = zentra::ensemble;

namespace {

// The members' predictions as one (members x values) table; `shape` receives the shape
// of one member's prediction.
struct Stack {
    std::vector<double> values;
    std::size_t members = 0;
    std::vector<py::ssize_t> shape;
    ze::Pool pool() const { return {values.data(), members, members ? values.size() / members : 0}; }
};

py::list build_bagging_models(py::handle self) {
    py::object bagging = zp::import_attr("sklearn.ensemble", "BaggingRegressor");
    py::list models;
    py::object base_model = py::reinterpret_borrow<py::object>(self).attr("base_model");
    if (base_model.is_none()) return models;
    for (py::handle est : base_model)
        models.append(bagging(py::arg("estimator") = est, py::arg("n_estimators") = self.attr("n_estimators"),
                              py::arg("bootstrap") = self.attr("bootstrap"),
                              py::arg("max_samples") = self.attr("max_samples")));
    return models;
}

std::string shape_text(const std::vector<py::ssize_t> &shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

void add_member(Stack &stack, py::object prediction) {
    py::module_ np = py::module_::import("numpy");
    py::array arr = np.attr("asarray")(prediction);
    if (arr.ndim() > 1 && arr.shape(1) == 1) arr = np.attr("ravel")(arr);
    zp::f64_array values = zp::as_f64(arr);
    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    if (stack.members == 0) {
        stack.shape = shape;
    } else if (shape != stack.shape) {
        throw py::value_error("the ensemble members predicted different shapes: " + shape_text(stack.shape) +
                              " and " + shape_text(shape));
    }
    stack.values.insert(stack.values.end(), values.data(), values.data() + values.size());
    ++stack.members;
}

Stack member_predictions(py::handle self, py::handle X) {
    Stack stack;
    for (py::handle bagging : py::reinterpret_borrow<py::object>(self).attr("bagging_models")) {
        std::optional<py::object> fitted = zp::try_getattr(bagging, "estimators_");
        if (!fitted) {
            py::object not_fitted = zp::import_attr("sklearn.exceptions", "NotFittedError");
            PyErr_SetString(not_fitted.ptr(),
                            "This PredictiveUncertaintyEstimator is not fitted yet: call fit before predicting.");
            throw py::error_already_set();
        }
        for (py::handle member : *fitted) add_member(stack, member.attr("predict")(X));
    }
    if (stack.members == 0) throw py::value_error("the ensemble has no members: base_model is empty");
    return stack;
}

py::array reduce(const Stack &stack, const std::string &kind) {
    zp::f64_array out = zp::new_f64(stack.shape);
    ze::Pool pool = stack.pool();
    double *dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        if (kind == "mean")
            ze::member_mean(pool, dst);
        else
            ze::member_median(pool, dst);
    }
    return out;
}

py::array summary(py::handle self, const Stack &stack) {
    py::object aggr = py::reinterpret_borrow<py::object>(self).attr("aggr_type");
    if (aggr.equal(py::str("mean"))) return reduce(stack, "mean");
    if (aggr.equal(py::str("median"))) return reduce(stack, "median");
    zp::raise_catalogue("VERERIVEZIRU0054E", aggr);
}

// The coverage in percent, a real number in [0, 100].
double coverage(py::handle percentile) {
    double p = zp::as_real(percentile, "percentile");
    if (!(p >= 0.0 && p <= 100.0))
        throw py::value_error("percentile is the coverage of the interval in percent and must lie in [0, 100], got " +
                              py::repr(percentile).cast<std::string>());
    return p;
}

py::object interval(py::handle self, py::handle X, py::handle percentile) {
    double p = coverage(percentile);
    Stack stack = member_predictions(self, X);
    const double levels[2] = {(100.0 - p) / 2.0, 100.0 - (100.0 - p) / 2.0};
    std::vector<py::ssize_t> shape{2};
    shape.insert(shape.end(), stack.shape.begin(), stack.shape.end());
    zp::f64_array bounds = zp::new_f64(shape);
    ze::Pool pool = stack.pool();
    double *dst = bounds.mutable_data();
    {
        py::gil_scoped_release release;
        ze::member_percentiles(pool, levels, dst);
    }
    // [lower, upper] with every axis reversed: rows x 2, or outputs x rows x 2
    return py::module_::import("numpy").attr("ascontiguousarray")(bounds.attr("transpose")());
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Bagged ensembles of chosen regressors with point predictions and prediction intervals.";
    py::module_::import("zentra_ts_libs.utils.messages.messages");
    py::module_ base = py::module_::import("sklearn.base");
    py::object base_estimator = base.attr("BaseEstimator");

    zp::ClassBuilder c(m, "PredictiveUncertaintyEstimator", {base_estimator, base.attr("RegressorMixin")},
                       "Wraps every regressor of `base_model` in its own bagging regressor of `n_estimators` "
                       "copies; every fitted copy (member) predicts, and the pool of member predictions gives "
                       "the point prediction (`aggr_type` \"mean\" or \"median\") or percentile intervals.");
    c.init("(self, base_model=None, n_estimators=30, aggr_type='median', bootstrap=True, max_samples=1.0)", {},
           [](zp::Args &a) { a.self().attr("bagging_models") = build_bagging_models(a.self()); });
    c.def(
        "set_params", "(self, **params)",
        [base_estimator](py::object self, py::dict params) {
            base_estimator.attr("set_params")(self, **params);
            self.attr("bagging_models") = build_bagging_models(self);
            return self;
        },
        "Sets parameters and rebuilds the (unfitted) bagging regressors from them.");
    c.def(
        "fit", "(self, X, y)",
        [](py::object self, py::object X, py::object y) {
            py::list models = self.attr("bagging_models");
            if (models.empty()) throw py::value_error("base_model holds no regressor to bag");
            for (py::handle bagging : models) bagging.attr("fit")(X, y);
            return self;
        },
        "Fits every bagging regressor on `X` and `y`, in order; returns the estimator.");
    c.def(
        "_get_result_summary", "(self, tmp_result)",
        [](py::object self, py::object tmp_result) -> py::object {
            zp::f64_array arr = zp::as_f64(tmp_result);
            if (arr.ndim() < 1 || arr.shape(0) == 0) throw py::value_error("the prediction stack has no members");
            Stack stack;
            stack.members = static_cast<std::size_t>(arr.shape(0));
            stack.shape.assign(arr.shape() + 1, arr.shape() + arr.ndim());
            stack.values.assign(arr.data(), arr.data() + arr.size());
            return summary(self, stack);
        },
        "The point aggregation (`aggr_type`) of a prediction stack along its first axis (the members).");
    c.def(
        "predict", "(self, X)",
        [](py::object self, py::object X) -> py::object { return summary(self, member_predictions(self, X)); },
        "The mean or median (`aggr_type`) of the members' predictions: one value per row, or rows x outputs.");
    c.def(
        "predict_interval", "(self, X, percentile=95)",
        [](py::object self, py::object X, py::object percentile) { return interval(self, X, percentile); },
        "The (100 - p)/2 and 100 - (100 - p)/2 percentiles of the members' predictions for `percentile` p "
        "in [0, 100]: rows x 2 (lower, upper) for one output, outputs x rows x 2 for several.");
    c.finish();
}
