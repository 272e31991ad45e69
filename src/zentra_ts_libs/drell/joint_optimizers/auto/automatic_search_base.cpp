// The abstract automatic-search estimators: the contract of an automatic search and
// the search pipeline that answers the estimator protocol through its best estimator.
#include "zentra/py/catalogue.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/values.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/search/settings.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The settings after the leading ones, in constructor order.
constexpr const char *kOwnSettings[] = {"bayesian_paramgrid", "rbopt_paramgrid", "param_grid", "execution_round"};

constexpr const char *kInitSignature =
    "(self, level, save_prefix, execution_platform, cv, scoring, stages, execution_time_per_pipeline, "
    "num_options_per_pipeline_for_random_search, num_option_per_pipeline_for_intelligent_search, "
    "total_execution_time, bayesian_paramgrid, rbopt_paramgrid, param_grid, execution_round, **kwarg)";

// "spark" and None name the Spark random search, "celery" the Celery one.
py::object normalised_platform(const py::object &given) {
    if (given.is_none()) return py::str("spark_node_random_search");
    if (given.equal(py::str("spark"))) return py::str("spark_node_random_search");
    if (given.equal(py::str("celery"))) return py::str("celery_node_random_search");
    return given;
}

void init_search_pipeline(zp::Args &a) {
    py::object self = a.self();
    // the settings, except param_grid, which follows the search state
    for (const char *name : zentra::search::kLeadingSettings) self.attr(name) = a[name];
    for (const char *name : kOwnSettings)
        if (std::string_view(name) != "param_grid") self.attr(name) = a[name];
    self.attr("_top_k_bottom_nodes") = 3;
    self.attr("_top_k_paths") = 3;
    self.attr("best_score_so_far") = py::none();
    self.attr("explored_estimator") = py::list();
    self.attr("explored_score") = py::list();
    self.attr("csv_filename") = py::str("");
    self.attr("dill_filename") = py::str("");
    self.attr("estimator_id") = 1;
    self.attr("best_path_info") = py::none();
    self.attr("number_of_combinations") = 0;
    self.attr("param_grid") = a["param_grid"];
    self.attr("execution_platform") = normalised_platform(a["execution_platform"]);
    py::dict extra = a.var_kwargs();
    self.attr("best_estimator_so_far") =
        extra.contains("best_estimator_so_far") ? py::object(extra["best_estimator_so_far"]) : py::object(py::none());
}

// Present: not None and true (a pipeline without steps counts as absent).
bool has_best(const py::object &self) {
    py::object best = self.attr("best_estimator_so_far");
    return !best.is_none() && zp::py_truth(best);
}

py::str sklearn_str_repr(py::handle pipeline) {
    std::string text = "[";
    for (py::handle step : py::reinterpret_borrow<py::object>(pipeline).attr("steps"))
        text += py::str(step).cast<std::string>() + ",";
    text += "]";
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        if (ch != ' ' && ch != '\n') out.push_back(ch);
    return py::str(out);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The abstract automatic-search estimators of the regression runtime.";
    py::module_::import("zentra_ts_libs.utils.messages.messages");
    py::object abc = zp::import_attr("abc", "ABC");
    py::object base_estimator = zp::import_attr("sklearn.base", "BaseEstimator");

    zp::ClassBuilder auto_cls(m, "DRELLAuto", {abc}, "The contract of an automatic-search estimator.");
    auto_cls.def_abstract("fit", "(self, X, y, **fit_params)", [](zp::Args &) { return py::none(); },
                          "Trains on the table `X` and the target `y`.");
    auto_cls.def_abstract("predict", "(self, X)", [](zp::Args &) { return py::none(); },
                          "Predictions for `X`.");
    py::object drell_auto = auto_cls.finish();

    zp::ClassBuilder c(m, "DRELLAutoPipeline", {drell_auto, base_estimator},
                       "The automatic search pipeline: the settings and state of a search, answering the "
                       "estimator protocol through the best estimator found so far (`best_estimator_so_far`, "
                       "given as a constructor keyword or assigned).");
    c.def_abstract("__init__", kInitSignature, [](zp::Args &a) { init_search_pipeline(a); },
                   "Stores the fourteen search settings unchanged (the execution platform normalised: "
                   "\"spark\" and None become \"spark_node_random_search\", \"celery\" becomes "
                   "\"celery_node_random_search\"), the initial search state, and the keyword "
                   "`best_estimator_so_far` when given; other keywords are ignored.");
    c.def_abstract("_initialize_default_stages", "(self)", [](zp::Args &) { return py::none(); },
                   "Hook in which a subclass sets its default stage list.");
    c.def("_get_sklearn_str_repr", "(self, sk_pipeline)",
          [](py::object, py::object pipeline) { return sklearn_str_repr(pipeline); },
          "The steps of a pipeline as one line without blanks: \"[('name',Estimator()),...,]\".");
    c.def_abstract(
        "fit", "(self, X, y)",
        [](py::object self, py::object X, py::object y) -> py::object {
            if (!has_best(self)) zp::raise_catalogue("VERERIVEZIRU0016E");
            self.attr("best_estimator_so_far").attr("fit")(X, y);
            return self;
        },
        "Trains the best estimator in place on `X` and `y` and returns this object.");
    c.def_abstract(
        "predict", "(self, X)",
        [](py::object self, py::object X) -> py::object {
            if (!has_best(self)) return py::none();
            return self.attr("best_estimator_so_far").attr("predict")(X);
        },
        "The best estimator's predictions for `X`, None without a best estimator.");
    c.def(
        "predict_proba", "(self, X)",
        [](py::object self, py::object X) -> py::object {
            if (!has_best(self)) return py::none();
            py::object best = self.attr("best_estimator_so_far");
            if (zp::dir_lists(best, "predict_proba")) return best.attr("predict_proba")(X);
            if (zp::dir_lists(best, "decision_function")) return best.attr("decision_function")(X);
            zp::raise_catalogue("VERERIVEZIRU0017E");
        },
        "The best estimator's `predict_proba` (or `decision_function`) for `X`, None without a best "
        "estimator.");
    c.def(
        "get_params", "(self, deep=True)",
        [base_estimator](py::object self, py::object deep) {
            py::dict params = base_estimator.attr("get_params")(self, py::arg("deep") = deep);
            params["best_estimator_so_far"] = self.attr("best_estimator_so_far");
            return params;
        },
        "The constructor parameters, and `best_estimator_so_far`, so that a clone carries the best "
        "estimator.");
    c.finish();
}
