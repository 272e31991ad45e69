// Bagged ensembles of chosen regressors that answer with point predictions (mean or
// median of the members) or with percentile prediction intervals.
#include <sstream>
#include <string>

#include "zentra/ensemble/member_pool.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/py/array.hpp"
#include "zentra/domain/bagged_budget.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/path_search.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/objects.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace ze = zentra::ensemble;

namespace {

const zp::LazyAttr kBaggingRegressor{"sklearn.ensemble", "BaggingRegressor"};
const zp::LazyAttr kBaseEstimator{"sklearn.base", "BaseEstimator"};
const zp::LazyAttr kNotFittedError{"sklearn.exceptions", "NotFittedError"};
const zp::LazyAttr kSafeTags{"sklearn.utils._tags", "_safe_tags"};

zp::Persistent g_module;

constexpr const char *kColumnBagging = "_MultiOutputBaggingRegressor";

// Whether `est` fits two-dimensional targets only (a multi-output wrapper, or a pipeline that
// ends in one): the estimator a pipeline fits the target with is its last step.
bool fits_target_columns_only(py::handle est) {
    py::object last = py::reinterpret_borrow<py::object>(est);
    for (int depth = 0; depth < 16; ++depth) {
        std::optional<py::object> final_step = zp::try_getattr(last, "_final_estimator");
        if (!final_step || final_step->is(last) || final_step->is_none() || py::isinstance<py::str>(*final_step))
            break;
        last = *final_step;
    }
    try {
        return zp::py_truth(kSafeTags()(last, "multioutput_only"));
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        return false;  // no tags to read: the base's own handling of the target
    }
}

// BaggingRegressor flattens a target of one column to one dimension before its members fit, which
// a multi-output wrapper refuses ("y must have at least two dimensions"): for such a regressor the
// bagging keeps a two-dimensional target as it is (its members predict one column, which the
// member stack reads as one value per row).
py::object column_bagging_class() {
    py::object bagging = kBaggingRegressor();
    zp::ClassBuilder c(py::reinterpret_borrow<py::module_>(g_module.get()), kColumnBagging, {bagging},
                       "A BaggingRegressor for a regressor that fits two-dimensional targets only (a multi-output "
                       "wrapper): a target of one column stays a column for every member.");
    c.def(
        "_validate_y", "(self, y)",
        [](py::object self, py::object y) -> py::object {
            if (py::len(zp::attr_or(y, "shape", py::tuple())) == 2) return y;
            py::object bagging_reading = kBaggingRegressor().attr("_validate_y");  // the base's own
            return bagging_reading(self, y);
        },
        "The target as the members fit it: two dimensions kept, one column included.");
    return c.finish();
}

// Every value is passed on to the bagging regressors or compared as given.
struct BaggingParams {
    py::object base_model, n_estimators, aggr_type, bootstrap, max_samples;

    template <class D>
    static void declare(D &d) {
        using P = BaggingParams;
        d.param("base_model", &P::base_model, nullptr, "The chosen regressors; each gets its own bagging regressor.")
            .shown_as("list of regressors or None");
        d.param("n_estimators", &P::n_estimators, 30, "Fitted copies (members) per bagging regressor.").shown_as("int");
        d.param("aggr_type", &P::aggr_type, "median", "Point aggregation of the members: \"mean\" or \"median\".")
            .shown_as("str");
        d.param("bootstrap", &P::bootstrap, true, "Whether each copy's rows are drawn with replacement.")
            .shown_as("bool");
        d.param("max_samples", &P::max_samples, 1.0, "Rows each copy is fitted on: a fraction or a count.")
            .shown_as("int or float");
    }
};

py::list build_bagging_models(py::handle self) {
    const auto p = zp::read<BaggingParams>(self);
    py::list models;
    if (p.base_model.is_none()) return models;
    for (py::handle est : p.base_model) {
        py::object cls = fits_target_columns_only(est) ? g_module.get().attr(kColumnBagging) : kBaggingRegressor();
        models.append(cls(py::arg("estimator") = est, py::arg("n_estimators") = p.n_estimators,
                          py::arg("bootstrap") = p.bootstrap, py::arg("max_samples") = p.max_samples));
    }
    return models;
}

std::string shape_text(const std::vector<py::ssize_t> &shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + (shape.size() == 1 ? ",)" : ")");
}

// A (members x values) view of a prediction stack: members along the first axis.
ze::Pool pool_of(const zp::f64_array &stack) {
    const auto members = static_cast<std::size_t>(stack.shape(0));
    return {stack.data(), members, members ? static_cast<std::size_t>(stack.size()) / members : 0};
}

// The members' predictions, in the order of `bagging_models` and of their members, as
// one array whose first axis runs over the members.  A prediction of one column counts
// as one value per row.
zp::f64_array member_stack(py::handle self, py::handle X) {
    std::vector<double> values;
    std::vector<py::ssize_t> shape;
    py::ssize_t members = 0;
    // the members predict under the member thread rule too: one thread on fewer than 10000 rows
    // (a team of OpenMP threads for a few rows costs more than it gives, most on a busy machine)
    zp::MemberThreads threads(X, 1);
    for (py::handle bagging : py::reinterpret_borrow<py::object>(self).attr("bagging_models")) {
        std::optional<py::object> fitted = zp::try_getattr(bagging, "estimators_");
        if (!fitted)
            zp::raise(kNotFittedError().ptr(),
                      "This PredictiveUncertaintyEstimator is not fitted yet: call fit before predicting.");
        for (py::handle member : *fitted) {
            py::array arr = zp::lib::numpy().attr("asarray")(member.attr("predict")(X));
            if (arr.ndim() > 1 && arr.shape(1) == 1) arr = zp::lib::numpy().attr("ravel")(arr);
            zp::f64_array one = zp::as_f64(arr);
            std::vector<py::ssize_t> own(one.shape(), one.shape() + one.ndim());
            if (members == 0)
                shape = own;
            else if (own != shape)
                zp::raise(PyExc_ValueError, "the ensemble members predicted different shapes: " + shape_text(shape) +
                                                " and " + shape_text(own));
            values.insert(values.end(), one.data(), one.data() + one.size());
            ++members;
        }
    }
    if (members == 0) zp::raise(PyExc_ValueError, "the ensemble has no members: base_model is empty");
    shape.insert(shape.begin(), members);
    zp::f64_array stack = zp::new_f64(shape);
    std::copy(values.begin(), values.end(), stack.mutable_data());
    return stack;
}

py::object result_summary(py::object self, py::object tmp_result) {
    zp::f64_array stack = zp::as_f64(tmp_result);
    if (stack.ndim() < 1 || stack.shape(0) == 0) zp::raise(PyExc_ValueError, "the prediction stack has no members");
    py::object aggr = zp::read_param<py::object>(self, "aggr_type");
    const bool mean = zp::py_eq(aggr, py::str("mean"));
    if (!mean && !zp::py_eq(aggr, py::str("median"))) zp::raise_catalogue("VERERIVEZIRU0054E", aggr);
    zp::f64_array out = zp::new_f64(std::vector<py::ssize_t>(stack.shape() + 1, stack.shape() + stack.ndim()));
    const ze::Pool pool = pool_of(stack);
    double *dst = out.mutable_data();
    {
        ::zentra::py::WithoutGil release;
        if (mean)
            ze::member_mean(pool, dst);
        else
            ze::member_median(pool, dst);
    }
    return out;
}
const zp::Method kResultSummary{"_get_result_summary", "(self, tmp_result)", result_summary,
                                "The point aggregation (`aggr_type`) of a prediction stack along its first axis "
                                "(the members)."};

std::string number_text(double x) {
    std::ostringstream out;
    out << x;
    return out.str();
}

// The UserWarning of an interval whose members are too few to bound its percentiles
// (ze::members_to_bound): their count, what it does to the bounds, what the bounds are,
// and how to get more members.
void warn_few_members(std::size_t members, std::size_t needed, double percentile) {
    const double low = (100.0 - percentile) / 2.0;
    const std::string n = std::to_string(members);
    std::string text = "the " + number_text(percentile) + "% prediction interval rests on " + n + " bagged member" +
                       (members == 1 ? "" : "s") + ", too few to bound its " + number_text(low) + "th and " +
                       number_text(100.0 - low) + "th percentiles (that takes " + std::to_string(needed) +
                       " members): ";
    if (members == 1)
        text += "its one member gives both bounds, so the interval has zero width";
    else
        text += "each bound falls between the two outermost members' predictions on its side, so the extremes of " +
                n + " predictions set it";
    text += ". The bounds are percentiles of the members' predictions, the spread of the ensemble (how far its "
            "members disagree), not a calibrated " + number_text(percentile) + "% interval of new values, and "
            "they promise no share of new values within them. More leaders or more estimators per leader add "
            "members; where the fit's time budget left members out (the fit's warning says so, and why a larger "
            "budget may not help), a fit with a total_execution_time of None or below 0 fits them all (a "
            "forecaster or a search bags its leaders anew at every fit; this estimator keeps what a budget cut "
            "until set_params rebuilds it).";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

py::object interval(py::object self, py::object X, double percentile) {
    if (!(percentile >= 0.0 && percentile <= 100.0))
        zp::raise(PyExc_ValueError,
                  "percentile gives the interval's bounds, the (100 - p)/2-th and 100 - (100 - p)/2-th "
                  "percentiles of the members' predictions, and must lie in [0, 100], got " +
                      py::repr(py::float_(percentile)).cast<std::string>());
    zp::f64_array stack = member_stack(self, X);
    const auto members = static_cast<std::size_t>(stack.shape(0));
    if (const std::size_t needed = ze::members_to_bound(percentile); members > 0 && members < needed)
        warn_few_members(members, needed, percentile);
    const double levels[2] = {(100.0 - percentile) / 2.0, 100.0 - (100.0 - percentile) / 2.0};
    std::vector<py::ssize_t> shape{2};
    shape.insert(shape.end(), stack.shape() + 1, stack.shape() + stack.ndim());
    zp::f64_array bounds = zp::new_f64(shape);
    const ze::Pool pool = pool_of(stack);
    double *dst = bounds.mutable_data();
    {
        ::zentra::py::WithoutGil release;
        ze::member_percentiles(pool, levels, dst);
    }
    // [lower, upper] with every axis reversed: rows x 2, or outputs x rows x 2
    return zp::lib::numpy().attr("ascontiguousarray")(bounds.attr("transpose")());
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Bagged ensembles of chosen regressors with point predictions and prediction intervals.";
    g_module = py::reinterpret_borrow<py::object>(m);
    // made on its first use (scikit-learn's ensembles load then), and by name for a pickle's load
    zp::lazy_globals(m, {{kColumnBagging, column_bagging_class}});
    py::object base = zp::lib::sklearn_base();

    zp::ClassBuilder c(m, "PredictiveUncertaintyEstimator", {base.attr("BaseEstimator"), base.attr("RegressorMixin")},
                       "Wraps every regressor of `base_model` in its own bagging regressor of `n_estimators` "
                       "copies; every fitted copy (member) predicts, and the pool of member predictions gives "
                       "the point prediction (`aggr_type` \"mean\" or \"median\") or percentile intervals.");
    c.init<BaggingParams>([](zp::Args &a) { a.self().attr("bagging_models") = build_bagging_models(a.self()); });
    c.def(
        "set_params", "(self, **params)",
        [](py::object self, py::dict params) {
            kBaseEstimator().attr("set_params")(self, **params);
            self.attr("bagging_models") = build_bagging_models(self);
            return self;
        },
        "Sets parameters and rebuilds the (unfitted) bagging regressors from them.");
    c.def(
        "fit", "(self, X, y, *, total_execution_time=None)",
        [](py::object self, py::object X, py::object y, std::optional<double> total_execution_time) {
            py::list models = self.attr("bagging_models");
            if (models.empty()) zp::raise(PyExc_ValueError, "base_model holds no regressor to bag");
            const zentra::search::Budget budget(zp::budget_minutes(total_execution_time, "total_execution_time"));
            if (budget.limited()) {
                zp::fit_bagging_within(self, X, y, budget, "total_execution_time");
                return self;
            }
            zp::MemberThreads threads(X, 1);  // the member thread rule
            for (py::handle bagging : models) {
                zp::check_interrupt();
                zp::LimitedTemplate limited(bagging, threads.threads());
                bagging.attr("fit")(X, y);
            }
            return self;
        },
        "Fits every bagging regressor on `X` and `y`, in order; returns the estimator. With "
        "`total_execution_time` (minutes; None or negative: unlimited) the fit stops adding members when "
        "that time has passed: a member starts only when the time it is expected to take (the mean of "
        "the members before it) fits in what is left, the first regressor keeps at least one member, regressors "
        "not reached are dropped from `bagging_models` and `base_model`, and a UserWarning gives the members "
        "kept. On tables of fewer than 10000 rows every member fits with one thread (XGBoost estimators whose "
        "`n_jobs` is unset fit with `n_jobs=1`; OpenMP and BLAS run one thread).");
    c.def(kResultSummary);
    c.def(
        "predict", "(self, X)",
        [](py::object self, py::object X) { return kResultSummary(self, member_stack(self, X)); },
        "The mean or median (`aggr_type`) of the members' predictions: one value per row, or rows x outputs. "
        "On fewer than 10000 rows the members predict with one OpenMP and BLAS thread.");
    c.def("predict_interval", "(self, X, percentile=95)", interval,
          "The (100 - p)/2 and 100 - (100 - p)/2 percentiles of the members' predictions for `percentile` p "
          "in [0, 100]: rows x 2 (lower, upper) for one output, outputs x rows x 2 for several. The bounds "
          "are the spread of the ensemble (how far its members disagree), not a calibrated p % interval of "
          "new values: they promise no share of new values within them. Members too few to bound the "
          "percentiles (fewer than (100 + p)/(100 - p), and always one: its bounds coincide) give a "
          "UserWarning with their count.");
    c.finish();
}
