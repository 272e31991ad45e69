// Automatic regression: the regression search pipeline with voting and stacked
// ensembles of its leading pipelines.
#include <cmath>

#include "zentra/py/catalogue.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/path_search.hpp"
#include "zentra/py/values.hpp"
#include "zentra/search/paths.hpp"
#include "zentra/search/settings.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The settings after the leading ones, in constructor order.
constexpr const char *kOwnSettings[] = {"param_grid", "execution_round"};

zp::Persistent auto_regression_cls;

py::object search_module() { return py::module_::import("zentra_ts_libs.drell.joint_optimizers.utils.regressor_stage_graph"); }

void init_auto_regression(zp::Args &a) {
    py::object self = a.self();
    py::dict kw;
    for (const char *name : zentra::search::kLeadingSettings) kw[name] = a[name];
    for (const char *name : kOwnSettings) kw[name] = a[name];
    kw["bayesian_paramgrid"] = py::none();
    kw["rbopt_paramgrid"] = py::none();
    for (auto item : a.var_kwargs()) {
        if (kw.contains(item.first)) {
            throw py::type_error("AutoRegression.__init__() got multiple values for keyword argument '" +
                                 py::str(item.first).cast<std::string>() + "'");
        }
        kw[item.first] = item.second;
    }
    zp::super(auto_regression_cls.obj(), self).attr("__init__")(**kw);
    for (const char *name : zentra::search::kLeadingSettings) self.attr(name) = a[name];
    for (const char *name : kOwnSettings) self.attr(name) = a[name];
    self.attr("stacked_ensemble_estimator") = py::none();
    self.attr("voting_ensemble_estimator") = py::none();
}

// Runs the path search on X, y and records its results as the search state.
void run_search(py::object self, py::handle X, py::handle y) {
    py::object stages = self.attr("stages");
    if (stages.is_none()) stages = search_module().attr("get_flat_dag")();
    zp::PathSearchSettings settings;
    settings.cv = self.attr("cv");
    settings.scoring = self.attr("scoring");
    settings.total_minutes = zp::budget_minutes(self.attr("total_execution_time"), "total_execution_time");
    settings.per_path_minutes =
        zp::budget_minutes(self.attr("execution_time_per_pipeline"), "execution_time_per_pipeline");
    zp::PathSearchResult result = zp::search_paths(stages, X, y, settings);

    py::list explored, scores;
    for (const auto &rec : result.records) {
        explored.append(rec.pipeline);
        scores.append(py::float_(rec.score));
    }
    self.attr("explored_estimator") = explored;
    self.attr("explored_score") = scores;
    self.attr("number_of_combinations") = py::int_(result.records.size());
    self.attr("estimator_id") = py::int_(result.records.size() + 1);
    if (result.ranking.empty()) {
        self.attr("best_score_so_far") = py::none();
        self.attr("best_path_info") = py::none();
        std::string first = result.records.empty() ? std::string("no path was evaluated") : result.records[0].failure;
        PyErr_SetString(PyExc_RuntimeError,
                        ("none of the " + std::to_string(result.records.size()) +
                         " candidate pipelines of the stage list could be evaluated; the first failed with: " + first)
                            .c_str());
        throw py::error_already_set();
    }
    const auto &best = result.records[result.ranking.front()];
    self.attr("best_score_so_far") = py::float_(best.score);
    self.attr("best_path_info") = self.attr("_get_sklearn_str_repr")(best.pipeline);
}

py::ssize_t leader_count(py::handle num_leader) {
    std::int64_t n = zp::as_integer(num_leader, "num_leader");
    if (n < 1) throw py::value_error("num_leader must be at least 1, got " + std::to_string(n));
    return static_cast<py::ssize_t>(n);
}

py::list leaders(py::object self, py::handle num_leader) {
    py::ssize_t wanted = leader_count(num_leader);
    py::list explored = py::list(self.attr("explored_estimator"));
    py::list scores = py::list(self.attr("explored_score"));
    std::vector<double> values;
    for (std::size_t i = 0; i < std::min(explored.size(), scores.size()); ++i) {
        py::object s = scores[i];
        double v = s.is_none() || explored[i].is_none() ? std::numeric_limits<double>::quiet_NaN() : s.cast<double>();
        values.push_back(v);
    }
    std::vector<std::size_t> order = zentra::search::rank_best_first(values);
    if (order.empty()) {
        py::object not_fitted = zp::import_attr("sklearn.exceptions", "NotFittedError");
        PyErr_SetString(not_fitted.ptr(),
                        "There are no search results to choose leaders from: fit an ensemble first.");
        throw py::error_already_set();
    }
    py::object clone = zp::import_attr("sklearn.base", "clone");
    py::list out;
    for (std::size_t k = 0; k < order.size() && static_cast<py::ssize_t>(k) < wanted; ++k)
        out.append(clone(explored[order[k]]));
    return out;
}

py::object require(py::object self, const char *attr, const char *message_id) {
    py::object ensemble = self.attr(attr);
    if (ensemble.is_none()) zp::raise_catalogue_of(zp::import_attr("sklearn.exceptions", "NotFittedError").ptr(), message_id, py::tuple());
    return ensemble;
}

// Searches on X and y, bags `base_of(leaders)`, fits the bagged ensemble and only then
// stores it under `attr`, so a failed fit keeps the previous ensemble.
py::object fit_ensemble(zp::Args &a, const py::object &uncertainty, const char *attr,
                        const std::function<py::object(py::object)> &base_of) {
    py::object self = a.self(), X = a["X"], y = a["y"];
    run_search(self, X, y);
    py::object top = self.attr("get_leaders")(a["num_leader"]);
    py::object ensemble = uncertainty(py::arg("base_model") = base_of(top), py::arg("n_estimators") = a["n_estimators"],
                                      py::arg("aggr_type") = a["aggr_type"], py::arg("bootstrap") = a["bootstrap"],
                                      py::arg("max_samples") = a["max_samples"]);
    ensemble.attr("fit")(X, y);
    self.attr(attr) = ensemble;
    return self;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Automatic regression with voting and stacked ensembles of the leading pipelines of its search.";
    py::object uncertainty = zp::import_attr("zentra_ts_libs.drell.estimators.regression.prediction_interval_estimation",
                                             "PredictiveUncertaintyEstimator");
    py::object search_base =
        zp::import_attr("zentra_ts_libs.drell.joint_optimizers.auto.automatic_search_base", "DRELLAutoPipeline");
    py::module_::import("zentra_ts_libs.utils.messages.messages");
    py::object stack_regressor =
        zp::import_attr("zentra_ts_libs.drell.estimators.regression.stacked_regression", "StackRegressor");
    py::object make_pipeline = zp::import_attr("sklearn.pipeline", "make_pipeline");
    py::object linear = zp::import_attr("sklearn.linear_model", "LinearRegression");
    zp::import_attr("sklearn.exceptions", "NotFittedError");

    zp::ClassBuilder c(m, "AutoRegression", {search_base},
                       "The regression search pipeline: searches the paths of its stage list (the flat regression "
                       "list when `stages` is None) with time-ordered cross-validation (`cv` folds) and `scoring` "
                       "(the pipeline's own score when None) within `total_execution_time` minutes overall and "
                       "`execution_time_per_pipeline` minutes per path, and builds voting and stacked ensembles "
                       "of the leading pipelines. `fit` and `predict` go through `best_estimator_so_far`.");
    c.def("__init__",
          "(self, level='Early', save_prefix='automatic_regression_output_', "
          "execution_platform='spark_node_random_search', cv=5, scoring=None, stages=None, "
          "execution_time_per_pipeline=2, num_options_per_pipeline_for_random_search=10, "
          "num_option_per_pipeline_for_intelligent_search=30, total_execution_time=10, param_grid=None, "
          "execution_round=1, **kwarg)",
          [](zp::Args &a) { init_auto_regression(a); });
    c.def("_initialize_default_stages", "(self)", [](py::object self) { return self.attr("stages"); },
          "The stage list as stored (None unless one was given).");
    c.def(
        "fit", "(self, X, y)",
        [](py::object self, py::object X, py::object y) {
            zp::super(auto_regression_cls.obj(), self).attr("fit")(X, y);
            return self;
        },
        "Refits the best estimator found so far on `X` and `y`; returns this object.");
    c.def(
        "predict", "(self, X)",
        [](py::object self, py::object X) { return zp::super(auto_regression_cls.obj(), self).attr("predict")(X); },
        "The best estimator's predictions for `X` (None without a best estimator).");
    c.def("get_leaders", "(self, num_leader)", [](py::object self, py::object n) { return leaders(self, n); },
          "Fresh, unfitted clones of the `num_leader` best pipelines of the last search, best first (fewer "
          "when fewer pipelines could be scored).");
    c.def(
        "fit_stacked_ensemble",
        "(self, X, y, num_leader=5, n_estimators=30, aggr_type='median', bootstrap=True, max_samples=1.0, "
        "meta_regressor_for_stack=@0)",
        [stack_regressor, make_pipeline, uncertainty](zp::Args &a) {
            py::object meta = a["meta_regressor_for_stack"];
            return fit_ensemble(a, uncertainty, "stacked_ensemble_estimator", [&](py::object top) {
                py::list base;
                base.append(make_pipeline(stack_regressor(py::arg("base_models") = top, py::arg("meta_model") = meta)));
                return py::object(base);
            });
        },
        "Searches on `X`, `y`, stacks the `num_leader` leading pipelines under `meta_regressor_for_stack` "
        "and bags the stack; the ensemble replaces the previous one once it is fitted.",
        zp::Defaults{linear()});
    c.def(
        "predict_stacked_ensemble", "(self, X)",
        [](py::object self, py::object X) {
            return require(self, "stacked_ensemble_estimator", "VERERIVEZIRU0014E").attr("predict")(X);
        },
        "The stacked ensemble's point predictions for `X`.");
    c.def(
        "fit_voting_ensemble",
        "(self, X, y, num_leader=5, n_estimators=30, aggr_type='median', bootstrap=True, max_samples=1.0)",
        [uncertainty](zp::Args &a) {
            return fit_ensemble(a, uncertainty, "voting_ensemble_estimator", [](py::object top) { return top; });
        },
        "Searches on `X`, `y` and bags each of the `num_leader` leading pipelines; the ensemble replaces the "
        "previous one once it is fitted.");
    c.def(
        "predict_voting_ensemble", "(self, X)",
        [](py::object self, py::object X) {
            return require(self, "voting_ensemble_estimator", "VERERIVEZIRU0015E").attr("predict")(X);
        },
        "The voting ensemble's point predictions for `X`.");
    c.def(
        "predict_stacked_ensemble_interval", "(self, X, prediction_percentile=95)",
        [](py::object self, py::object X, py::object p) {
            return require(self, "stacked_ensemble_estimator", "VERERIVEZIRU0014E").attr("predict_interval")(X, p);
        },
        "The stacked ensemble's prediction intervals for `X` at `prediction_percentile`.");
    c.def(
        "predict_voting_ensemble_interval", "(self, X, prediction_percentile=95)",
        [](py::object self, py::object X, py::object p) {
            return require(self, "voting_ensemble_estimator", "VERERIVEZIRU0015E").attr("predict_interval")(X, p);
        },
        "The voting ensemble's prediction intervals for `X` at `prediction_percentile`.");
    auto_regression_cls = c.finish();
}
