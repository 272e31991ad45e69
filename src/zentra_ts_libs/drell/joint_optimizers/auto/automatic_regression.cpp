// Automatic regression: the regression search pipeline with voting and stacked
// ensembles of its leading pipelines.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zentra/domain/bagged_budget.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/path_search.hpp"
#include "zentra/domain/search_settings.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/search/paths.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kAutoRegression{"zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression",
                                   "AutoRegression"};
const zp::LazyAttr kUncertainty{"zentra_ts_libs.drell.estimators.regression.prediction_interval_estimation",
                                "PredictiveUncertaintyEstimator"};
const zp::LazyAttr kStackRegressor{"zentra_ts_libs.drell.estimators.regression.stacked_regression",
                                   "StackRegressor"};
const zp::LazyModule kStageGraph{"zentra_ts_libs.drell.joint_optimizers.utils.regressor_stage_graph"};
const zp::LazyAttr kMakePipeline{"sklearn.pipeline", "make_pipeline"};
const zp::LazyAttr kLinearRegression{"sklearn.linear_model", "LinearRegression"};
const zp::LazyAttr kClone{"sklearn.base", "clone"};
const zp::LazyAttr kNotFittedError{"sklearn.exceptions", "NotFittedError"};

struct RegressionParams : zp::SearchSettings {
    template <class D>
    static void declare(D &d) {
        zp::declare_search_settings(d, "Early");
        d.param("param_grid", nullptr, "Parameter grid of the search.").shown_as("dict or None");
        d.param("execution_round", 1, "Round number of the search execution.").shown_as("int");
        d.var_keyword("kwarg");
    }
};

void init_auto_regression(zp::Args &a) {
    py::object self = a.self();
    const auto &params = zp::declaration<RegressionParams>().entries();
    py::dict kw;
    for (const auto &e : params) kw[e.name.c_str()] = a[e.name];
    kw["bayesian_paramgrid"] = py::none();
    kw["rbopt_paramgrid"] = py::none();
    for (auto item : a.var_kwargs()) {
        if (kw.contains(item.first))
            zp::raise(PyExc_TypeError, "AutoRegression.__init__() got multiple values for keyword argument '" +
                                           py::str(item.first).cast<std::string>() + "'");
        kw[item.first] = item.second;
    }
    zp::super(kAutoRegression(), self).attr("__init__")(**kw);
    // the arguments as given, also where the base normalised them
    for (const auto &e : params) self.attr(e.name.c_str()) = a[e.name];
    self.attr("stacked_ensemble_estimator") = py::none();
    self.attr("voting_ensemble_estimator") = py::none();
}

// Searches the paths of the stage list on X and y and records the results as the search state.
py::object run_search(py::object self, py::object X, py::object y) {
    const auto p = zp::read<RegressionParams>(self);
    zp::PathSearchSettings settings;
    settings.cv = p.cv;
    settings.scoring = p.scoring;
    settings.total_minutes = zp::budget_minutes(p.total_execution_time, "total_execution_time");
    settings.per_path_minutes = zp::budget_minutes(p.execution_time_per_pipeline, "execution_time_per_pipeline");
    settings.keep_row_errors = true;
    py::object stages = p.stages.is_none() ? kStageGraph.attr("get_flat_dag")() : p.stages;
    zp::PathSearchResult result = zp::search_paths(stages, X, y, settings);

    py::list explored, scores, row_seconds;
    for (const auto &rec : result.records) {
        explored.append(rec.pipeline);
        scores.append(py::float_(rec.score));
        row_seconds.append(py::float_(rec.row_seconds));
    }
    self.attr("explored_estimator") = explored;
    self.attr("explored_score") = scores;
    // what a fit of each explored pipeline took per training row: the expected time of its bagged members
    self.attr("_explored_row_seconds") = row_seconds;
    // the explored pipelines that may lead (not clearly worse than the best, best first), kept with
    // the explored lists they are positions in
    py::list close;
    for (std::size_t position : zp::close_to_best(result)) close.append(py::int_(position));
    self.attr("_leader_record") = py::make_tuple(py::tuple(explored), py::tuple(scores), close);
    self.attr("number_of_combinations") = py::int_(result.records.size());
    self.attr("estimator_id") = py::int_(result.records.size() + 1);
    if (result.ranking.empty()) {
        self.attr("best_score_so_far") = py::none();
        self.attr("best_path_info") = py::none();
        std::string first = result.records.empty() ? std::string("no path was evaluated") : result.records[0].failure;
        zp::raise(PyExc_RuntimeError,
                  "none of the " + std::to_string(result.records.size()) +
                      " candidate pipelines of the stage list could be evaluated; the first failed with: " + first);
    }
    const auto &best = result.records[result.ranking.front()];
    self.attr("best_score_so_far") = py::float_(best.score);
    self.attr("best_path_info") = self.attr("_get_sklearn_str_repr")(best.pipeline);
    return self;
}
const zp::Method kRunSearch{
    "run_search", "(self, X, y)", run_search,
    "Searches the paths of the stage list (the flat regression list when `stages` is None) on `X` and `y`: "
    "every path is cross-validated with `cv` folds and `scoring` within the time budgets, and the "
    "explored pipelines, their scores, the best score and the best path are recorded; returns this "
    "object. RuntimeError when no path could be scored."};

// Two scores alike: the same object, or numbers of one value.
bool same_score(py::handle a, py::handle b) {
    if (a.is(b)) return true;
    auto number = [](py::handle v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); };
    return number(a) && number(b) && a.cast<double>() == b.cast<double>();
}

// The leader positions that the last search recorded (`_leader_record`), while the explored lists
// are still those it recorded them in: the same pipelines and scores alike, position by position.
// None for explored lists assigned or changed since, and for an object stored before the record
// was kept.
std::optional<py::list> recorded_leaders(py::handle self, const py::list &explored, const py::list &scores) {
    std::optional<py::object> kept = zp::try_getattr(self, "_leader_record");
    if (!kept || !PyTuple_Check(kept->ptr()) || py::len(*kept) != 3) return std::nullopt;
    py::tuple record = py::reinterpret_borrow<py::tuple>(*kept);
    if (!PyTuple_Check(record[0].ptr()) || !PyTuple_Check(record[1].ptr()) || !PyList_Check(record[2].ptr()))
        return std::nullopt;
    py::tuple pipelines = record[0], values = record[1];
    if (pipelines.size() != explored.size() || values.size() != scores.size()) return std::nullopt;
    for (std::size_t i = 0; i < explored.size(); ++i)
        if (explored[i].ptr() != pipelines[i].ptr()) return std::nullopt;
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (!same_score(scores[i], values[i])) return std::nullopt;
    return py::list(record[2]);
}

// The explored pipelines that may lead, best first: those the last search found not clearly
// worse than its best, or whose held-out errors it could not compare (`_leader_record`); without
// a record that holds for the explored lists, every scored pipeline by score.
std::vector<std::size_t> leader_candidates(py::handle self, const py::list &explored, const py::list &scores) {
    const std::size_t n = std::min(explored.size(), scores.size());
    std::vector<double> values;
    for (std::size_t i = 0; i < n; ++i) {
        py::object s = scores[i];
        values.push_back(s.is_none() || explored[i].is_none() ? std::numeric_limits<double>::quiet_NaN()
                                                              : s.cast<double>());
    }
    std::vector<std::size_t> order = zentra::search::rank_best_first(values);
    if (order.empty()) return order;
    std::optional<py::list> kept = recorded_leaders(self, explored, scores);
    if (!kept) return order;
    std::vector<std::size_t> out;
    for (py::handle item : *kept) {
        const auto position = item.cast<std::int64_t>();
        if (position >= 0 && static_cast<std::size_t>(position) < n && !std::isnan(values[position]))
            out.push_back(static_cast<std::size_t>(position));
    }
    // the best pipeline always leads
    if (out.empty() || out.front() != order.front()) out.insert(out.begin(), order.front());
    return out;
}

py::object get_leaders(py::object self, std::int64_t num_leader) {
    if (num_leader < 1) zp::raise(PyExc_ValueError, "num_leader must be at least 1, got " + std::to_string(num_leader));
    py::list explored(self.attr("explored_estimator"));
    py::list scores(self.attr("explored_score"));
    const std::vector<std::size_t> order = leader_candidates(self, explored, scores);
    if (order.empty())
        zp::raise(kNotFittedError().ptr(),
                  "There are no search results to choose leaders from: fit an ensemble first.");
    // fewer leaders than asked for: further clones of them, in turn, best first, so the ensemble
    // keeps its members
    py::list out;
    for (std::int64_t k = 0; k < num_leader; ++k)
        out.append(kClone()(explored[order[static_cast<std::size_t>(k) % order.size()]]));
    return out;
}
const zp::Method kGetLeaders{
    "get_leaders", "(self, num_leader)", get_leaders,
    "`num_leader` fresh, unfitted clones of the leading pipelines of the last search, best first. A pipeline "
    "leads when its held-out errors are not clearly worse than the best pipeline's: over the test rows of "
    "the search's folds, the mean of its squared errors less the best pipeline's (row by row, summed over "
    "the outputs) is at most one standard error of those differences (or a thousandth of the best's "
    "mean squared error) above zero, a rule that holds whatever the series' scale. The best pipeline always "
    "leads; the others follow by score, and a pipeline whose held-out errors could not be computed (its "
    "predict failed after the scorer had scored) leads by its score alone. When `explored_estimator` or "
    "`explored_score` no longer hold what the search recorded, every scored pipeline leads, by score. When "
    "fewer pipelines lead than `num_leader`, the list is filled with further clones of the leaders, in turn, "
    "best first, so an ensemble keeps its members (each clone is bagged on samples of its own)."};

// The bagging settings of an ensemble fit.
struct Bagging {
    py::object n_estimators, aggr_type, bootstrap, max_samples;
};

// The expected seconds of one bagged member of each of `base`: the search's fit time per training
// row of the explored pipeline it is a clone of (matched by its text), times the rows of X;
// NaN for a regressor the search did not time.
std::vector<double> member_seconds(py::handle self, py::handle base, py::handle X) {
    std::vector<double> out;
    std::optional<py::object> explored = zp::try_getattr(self, "explored_estimator");
    std::optional<py::object> seconds = zp::try_getattr(self, "_explored_row_seconds");
    std::map<std::string, double> by_text;
    if (explored && seconds && PyList_Check(explored->ptr()) && PyList_Check(seconds->ptr())) {
        py::list e(*explored), s(*seconds);
        for (std::size_t i = 0; i < std::min(e.size(), s.size()); ++i) {
            const double v = py::float_(s[i]).cast<double>();
            if (v > 0) by_text.emplace(py::repr(e[i]).cast<std::string>(), v);
        }
    }
    const double rows = static_cast<double>(std::max<std::int64_t>(0, zp::table_rows(X)));
    for (py::handle est : base) {
        auto it = by_text.find(py::repr(est).cast<std::string>());
        out.push_back(it == by_text.end() ? std::numeric_limits<double>::quiet_NaN() : it->second * rows);
    }
    return out;
}

// Bags `base`, fits the bagged ensemble within what is left of `whole` and only then
// stores it under `attr`, so a failed fit keeps the previous ensemble.
py::object fit_ensemble(py::object self, py::object X, py::object y, const char *attr, py::object base,
                        const Bagging &b, const zentra::search::Budget &whole) {
    py::object ensemble = kUncertainty()(py::arg("base_model") = base, py::arg("n_estimators") = b.n_estimators,
                                         py::arg("aggr_type") = b.aggr_type, py::arg("bootstrap") = b.bootstrap,
                                         py::arg("max_samples") = b.max_samples);
    // unlimited: the ensemble's own fit under the thread rule
    if (py::list(ensemble.attr("bagging_models")).empty() || !whole.limited())
        zp::fit_member(ensemble, X, y);
    else
        zp::fit_bagging_within(ensemble, X, y, whole, "total_execution_time", member_seconds(self, base, X),
                               zp::BudgetUse::after_search);
    self.attr(attr) = ensemble;
    return self;
}

// The budget of a whole ensemble fit: `total_execution_time` minutes from now.
zentra::search::Budget whole_fit_budget(py::handle self) {
    const auto p = zp::read<RegressionParams>(self);
    return zentra::search::Budget(zp::budget_minutes(p.total_execution_time, "total_execution_time"));
}

py::object leaders_on(py::object self, py::object X, py::object y, std::int64_t num_leader) {
    kRunSearch(self, X, y);
    return kGetLeaders(self, num_leader);
}

py::object fit_voting_ensemble(py::object self, py::object X, py::object y, std::int64_t num_leader,
                               py::object n_estimators, py::object aggr_type, py::object bootstrap,
                               py::object max_samples) {
    const zentra::search::Budget whole = whole_fit_budget(self);
    return zp::undo_on_interrupt(self, [&] {
        py::object leaders = leaders_on(self, X, y, num_leader);
        return fit_ensemble(self, X, y, "voting_ensemble_estimator", leaders,
                            {n_estimators, aggr_type, bootstrap, max_samples}, whole);
    });
}

py::object fit_stacked_ensemble(py::object self, py::object X, py::object y, std::int64_t num_leader,
                                py::object n_estimators, py::object aggr_type, py::object bootstrap,
                                py::object max_samples, py::object meta_regressor_for_stack) {
    const zentra::search::Budget whole = whole_fit_budget(self);
    return zp::undo_on_interrupt(self, [&] {
        py::object leaders = leaders_on(self, X, y, num_leader);
        py::list base;
        base.append(kMakePipeline()(kStackRegressor()(py::arg("base_models") = leaders,
                                                      py::arg("meta_model") = meta_regressor_for_stack)));
        return fit_ensemble(self, X, y, "stacked_ensemble_estimator", base,
                            {n_estimators, aggr_type, bootstrap, max_samples}, whole);
    });
}

// The one meta regressor that every stacked ensemble fit without a meta regressor of its
// own shares, made on first use and kept for the process.
py::object shared_meta_regressor() {
    static PyObject *meta = nullptr;
    if (!meta) meta = kLinearRegression()().release().ptr();
    return py::reinterpret_borrow<py::object>(meta);
}

// The fitted ensemble stored under `attr`; NotFittedError with the catalogue text `id` without one.
py::object ensemble_of(py::handle self, const char *attr, const char *id) {
    py::object ensemble = self.attr(attr);
    if (ensemble.is_none()) zp::raise_catalogue_of(kNotFittedError().ptr(), id, py::tuple());
    return ensemble;
}
py::object voting(py::handle self) {
    return ensemble_of(self, "voting_ensemble_estimator", "VERERIVEZIRU0015E");
}
py::object stacked(py::handle self) {
    return ensemble_of(self, "stacked_ensemble_estimator", "VERERIVEZIRU0014E");
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Automatic regression with voting and stacked ensembles of the leading pipelines of its search.";
    // the modules of ours that the search and the ensemble fits call into load with this one: loaded at
    // a first fit, their shared objects would be mapped there, with the GIL held
    zentra::py::import_module("zentra_ts_libs.drell.joint_optimizers.utils.regressor_stage_graph");
    zentra::py::import_module("zentra_ts_libs.drell.estimators.regression.prediction_interval_estimation");
    zentra::py::import_module("zentra_ts_libs.drell.estimators.regression.stacked_regression");

    zp::ClassBuilder c(
        m, "AutoRegression",
        {zp::import_attr("zentra_ts_libs.drell.joint_optimizers.auto.automatic_search_base", "DRELLAutoPipeline")},
        "The regression search pipeline: searches the paths of its stage list (the flat regression "
        "list when `stages` is None) with time-ordered cross-validation (`cv` folds) and `scoring` "
        "(the pipeline's own score when None) within `total_execution_time` minutes overall and "
        "`execution_time_per_pipeline` minutes per path, and builds voting and stacked ensembles "
        "of the leading pipelines. `total_execution_time` bounds the whole ensemble fit: the search "
        "spends it first and the bagged members get what is left, added one at a time; a path or a "
        "member starts only when the time it is expected to take (measured on those before it) fits in "
        "what is left (the first path scored and the best leader's first member always run; what is "
        "left out is told by a UserWarning). A larger budget keeps more members where the search evaluates "
        "every path within the smaller one; where it does not, the larger budget also lets the search score "
        "slower pipelines, which may lead with slower members and keep fewer; a `total_execution_time` of None or "
        "below 0 fits every member. The ensembles' intervals are percentiles of the members' predictions, "
        "the spread of the ensemble (how far its members disagree), not calibrated intervals of new "
        "values. On tables of fewer than 10000 rows every member fits with "
        "one thread (XGBoost estimators whose `n_jobs` is unset get `n_jobs=1`, and OpenMP and BLAS run "
        "one thread); on larger ones with the package's thread cap. Ctrl-C ends a search or an ensemble "
        "fit with KeyboardInterrupt and leaves the object as it was. `fit` and `predict` go through "
        "`best_estimator_so_far`.");
    c.init<RegressionParams>(init_auto_regression);
    c.def("_initialize_default_stages", "(self)",
          [](py::object self) { return zp::read_param<py::object>(self, "stages"); },
          "The stage list as stored (None unless one was given).");
    c.def(
        "fit", "(self, X, y)",
        [](py::object self, py::object X, py::object y) {
            // a bagged ensemble as the best estimator is refitted within the budget of the whole fit
            py::object best = self.attr("best_estimator_so_far");
            if (!best.is_none() && kUncertainty.is_instance(best)) {
                best.attr("fit")(X, y, py::arg("total_execution_time") =
                                           zp::read_param<py::object>(self, "total_execution_time"));
                return self;
            }
            // the refit of the best path follows the member thread rule, as its fold fits did
            zp::MemberThreads threads(X, 1);
            std::optional<zp::LimitedTemplate> limited;
            if (!best.is_none()) limited.emplace(best, threads.threads());
            zp::super(kAutoRegression(), self).attr("fit")(X, y);
            return self;
        },
        "Refits the best estimator found so far on `X` and `y` under the member thread rule (one thread on "
        "tables of fewer than 10000 rows); returns this object. A bagged ensemble "
        "(PredictiveUncertaintyEstimator) as the best estimator is refitted within `total_execution_time` "
        "minutes (members not fitted in time are left out, with a UserWarning).");
    c.def(
        "predict", "(self, X)",
        [](py::object self, py::object X) { return zp::super(kAutoRegression(), self).attr("predict")(X); },
        "The best estimator's predictions for `X` (None without a best estimator).");
    c.def(kRunSearch);
    c.def(kGetLeaders);
    c.def("fit_stacked_ensemble",
          "(self, X, y, num_leader=5, n_estimators=30, aggr_type='median', bootstrap=True, max_samples=1.0, "
          "meta_regressor_for_stack=@0)",
          fit_stacked_ensemble,
          "Searches on `X`, `y`, stacks the `num_leader` leading pipelines under `meta_regressor_for_stack` "
          "(by default one LinearRegression shared by every call) and bags the stack, the search and the "
          "bagging together within `total_execution_time` minutes (members not fitted in time are left out, "
          "at least one is kept); the ensemble replaces the previous one once it is fitted.",
          zp::Defaults().add(zp::Factory{py::cpp_function(shared_meta_regressor), py::none()}));
    c.def("predict_stacked_ensemble", "(self, X)",
          [](py::object self, py::object X) { return stacked(self).attr("predict")(X); },
          "The stacked ensemble's point predictions for `X`.");
    c.def("fit_voting_ensemble",
          "(self, X, y, num_leader=5, n_estimators=30, aggr_type='median', bootstrap=True, max_samples=1.0)",
          fit_voting_ensemble,
          "Searches on `X`, `y` and bags each of the `num_leader` leading pipelines, the search and the bagging "
          "together within `total_execution_time` minutes (members not fitted in time are left out; the best "
          "leader keeps at least one); the ensemble replaces the previous one once it is fitted.");
    c.def("predict_voting_ensemble", "(self, X)",
          [](py::object self, py::object X) { return voting(self).attr("predict")(X); },
          "The voting ensemble's point predictions for `X`.");
    c.def("predict_stacked_ensemble_interval", "(self, X, prediction_percentile=95)",
          [](py::object self, py::object X, py::object p) { return stacked(self).attr("predict_interval")(X, p); },
          "The stacked ensemble's bounds for `X`: the (100 - p)/2-th and 100 - (100 - p)/2-th percentiles of its "
          "members' predictions for `prediction_percentile` p, the spread of the ensemble, not a calibrated "
          "p % interval of new values.");
    c.def("predict_voting_ensemble_interval", "(self, X, prediction_percentile=95)",
          [](py::object self, py::object X, py::object p) { return voting(self).attr("predict_interval")(X, p); },
          "The voting ensemble's bounds for `X`: the (100 - p)/2-th and 100 - (100 - p)/2-th percentiles of its "
          "members' predictions for `prediction_percentile` p, the spread of the ensemble, not a calibrated "
          "p % interval of new values.");
    c.finish();
}
