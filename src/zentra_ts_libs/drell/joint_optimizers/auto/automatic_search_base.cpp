// The abstract automatic-search estimators: the contract of an automatic search and
// the search pipeline that answers the estimator protocol through its best estimator.
#include "zentra/py/module.hpp"
#include "zentra/domain/search_settings.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Registers two abstract classes, the second deriving from the first and from sklearn's
// BaseEstimator. Its constructor stores the settings and an empty search state, but no search runs
// here: a subclass such as AutoRegression fills the explored lists and scores. Fitting and
// predicting read one shared attribute, `best_estimator_so_far`, and hand the call to that
// estimator. It must therefore be given as a constructor keyword or assigned first; without it
// `fit` raises while the prediction methods return None.
const zp::LazyAttr kBaseEstimator{"sklearn.base", "BaseEstimator"};

// The fourteen settings of a search, all required: the subclasses give the defaults.
struct PipelineSettings {
    template <class D>
    static void declare(D &d) {
        zp::declare_search_settings(d, nullptr);
        d.param("bayesian_paramgrid", zp::required, "Parameter grid of the Bayesian search variant.")
            .shown_as("dict or None");
        d.param("rbopt_paramgrid", zp::required, "Parameter grid of the RBF-optimisation search variant.")
            .shown_as("dict or None");
        d.param("param_grid", zp::required,
                "Parameter grid of the search, keyed by candidate name, two underscores and parameter name.")
            .shown_as("dict or None");
        d.param("execution_round", zp::required, "Round number of the search execution.").shown_as("int");
        // Lets `best_estimator_so_far` arrive as an extra keyword without being a declared
        // setting, which is why get_params has to add it by hand.
        d.var_keyword("kwarg");
    }
};

// "spark" and None name the Spark random search, "celery" the Celery one.
py::object normalised_platform(const py::object &given) {
    if (given.is_none() || zp::py_eq(given, py::str("spark"))) return py::str("spark_node_random_search");
    if (zp::py_eq(given, py::str("celery"))) return py::str("celery_node_random_search");
    // An already normalised name passes through here unchanged, so normalising twice gives the
    // same result.
    return given;
}

void init_search_pipeline(zp::Args &a) {
    py::object self = a.self();
    // the settings in constructor order, except param_grid, which follows the search state
    for (const auto &e : zp::declaration<PipelineSettings>().entries())
        if (e.name != "param_grid") self.attr(e.name.c_str()) = a[e.name];
    self.attr("_top_k_bottom_nodes") = 3;
    self.attr("_top_k_paths") = 3;
    self.attr("best_score_so_far") = py::none();
    // Each object gets new lists, so two searches never share their results.
    self.attr("explored_estimator") = py::list();
    self.attr("explored_score") = py::list();
    self.attr("csv_filename") = py::str("");
    self.attr("dill_filename") = py::str("");
    // One more than the number of explored pipelines: 1 while none is explored, and 13 after
    // AutoRegression's run_search records 12.
    self.attr("estimator_id") = 1;
    self.attr("best_path_info") = py::none();
    self.attr("number_of_combinations") = 0;
    self.attr("param_grid") = a["param_grid"];
    // Must come after the loop above, which stored the platform as given; this overwrites it with
    // the normalised name.
    self.attr("execution_platform") = normalised_platform(a["execution_platform"]);
    py::dict extra = a.var_kwargs();
    self.attr("best_estimator_so_far") =
        extra.contains("best_estimator_so_far") ? py::object(extra["best_estimator_so_far"]) : py::object(py::none());
}

// The best estimator when present: not None and true (a pipeline without steps counts
// as absent); a null object otherwise.
py::object best_of(const py::object &self) {
    // Callers test the returned handle for null, which is not the Python truth value; a Python
    // None returned here would count as present.
    py::object best = self.attr("best_estimator_so_far");
    if (best.is_none() || !zp::py_truth(best)) return py::object();
    return best;
}

// Every step adds its text and a comma, the last one too: steps ('s', A()) and ('m', B()) give
// "[('s',A()),('m',B()),]". The pipeline must have a `steps` attribute.
py::str sklearn_str_repr(py::object, py::object pipeline) {
    std::string text = "[";
    for (py::handle step : pipeline.attr("steps")) text += py::str(step).cast<std::string>() + ",";
    text += "]";
    std::string out;
    out.reserve(text.size());
    // Drops blanks and newlines everywhere, also inside quoted parameter values, so 'a b' becomes
    // 'ab' and the text is for display, not for rebuilding the pipeline.
    for (char ch : text)
        if (ch != ' ' && ch != '\n') out.push_back(ch);
    return py::str(out);
}

py::object fit_best(py::object self, py::object X, py::object y) {
    py::object best = best_of(self);
    // Without a best estimator there is nothing to train, so this raises instead of returning
    // quietly as predict_best does.
    if (!best) zp::raise_catalogue("VERERIVEZIRU0016E");
    best.attr("fit")(X, y);
    return self;
}

py::object predict_best(py::object self, py::object X) {
    py::object best = best_of(self);
    return best ? best.attr("predict")(X) : py::object(py::none());
}

py::object predict_proba_best(py::object self, py::object X) {
    py::object best = best_of(self);
    if (!best) return py::none();
    // The order matters: an estimator with both methods answers with probabilities. The fallback
    // returns decision scores, which need not lie between 0 and 1, and an estimator with neither
    // method raises.
    if (zp::dir_lists(best, "predict_proba")) return best.attr("predict_proba")(X);
    if (zp::dir_lists(best, "decision_function")) return best.attr("decision_function")(X);
    zp::raise_catalogue("VERERIVEZIRU0017E");
}

py::dict get_params(py::object self, py::object deep) {
    py::dict params = kBaseEstimator().attr("get_params")(self, py::arg("deep") = deep);
    // sklearn collects parameter names from the constructor signature and skips `**kwarg`, so this
    // entry would be lost without the line. sklearn's clone passes it back as a keyword, holding
    // an unfitted copy of the estimator. Even with `deep` true, the estimator's own nested
    // parameters are not added.
    params["best_estimator_so_far"] = self.attr("best_estimator_so_far");
    return params;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The abstract automatic-search estimators of the regression runtime.";

    zp::ClassBuilder auto_cls(m, "DRELLAuto", {zp::import_attr("abc", "ABC")},
                              "The contract of an automatic-search estimator.");
    auto_cls.def_abstract("fit", "(self, X, y, **fit_params)", [](zp::Args &) { return py::none(); },
                          "Trains on the table `X` and the target `y`.");
    auto_cls.def_abstract("predict", "(self, X)", [](zp::Args &) { return py::none(); },
                          "Predictions for `X`.");
    // The class has to be finished first, because the object returned here is a base of the next
    // one.
    py::object drell_auto = auto_cls.finish();

    // Built from the same declaration that the constructor loops over, so the signature, the
    // documentation and the stored attributes stay in step.
    const zp::DeclaredSignature settings = zp::declared_signature<PipelineSettings>();
    zp::ClassBuilder c(m, "DRELLAutoPipeline", {drell_auto, kBaseEstimator()},
                       "The automatic search pipeline: the settings and state of a search, answering the "
                       "estimator protocol through the best estimator found so far (`best_estimator_so_far`, "
                       "given as a constructor keyword or assigned).\n\n" +
                           settings.doc_section);
    // Abstract, yet with a working body: a subclass must define its own `__init__` and reach this
    // one through super, as AutoRegression does. The same holds for `fit` and `predict` below.
    c.def_abstract("__init__", settings.text, init_search_pipeline,
                   "Stores the fourteen search settings unchanged (the execution platform normalised: "
                   "\"spark\" and None become \"spark_node_random_search\", \"celery\" becomes "
                   "\"celery_node_random_search\"), the initial search state, and the keyword "
                   "`best_estimator_so_far` when given; other keywords are ignored.");
    c.def_abstract("_initialize_default_stages", "(self)", [](zp::Args &) { return py::none(); },
                   "Hook in which a subclass sets its default stage list.");
    c.def("_get_sklearn_str_repr", "(self, sk_pipeline)", sklearn_str_repr,
          "The steps of a pipeline as one line without blanks: \"[('name',Estimator()),...,]\".");
    c.def_abstract("fit", "(self, X, y)", fit_best,
                   "Trains the best estimator in place on `X` and `y` and returns this object.");
    c.def_abstract("predict", "(self, X)", predict_best,
                   "The best estimator's predictions for `X`, None without a best estimator.");
    c.def("predict_proba", "(self, X)", predict_proba_best,
          "The best estimator's `predict_proba` (or `decision_function`) for `X`, None without a best "
          "estimator.");
    c.def("get_params", "(self, deep=True)", get_params,
          "The constructor parameters, and `best_estimator_so_far`, so that a clone carries the best "
          "estimator.");
    c.finish();
}
