// Preparation of the regression step of the windowed forecasters, and the estimator
// type checks and window utilities they import from here.
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/domain/lookback.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/workers.hpp"
#include "zentra/series/lookback.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The module attributes the functions read when called (a caller may replace them).
zp::Globals G;

// Reached in two ways: stage_getter looks up functions in it when asked, while the ready-made
// lists are bound to this module by lazy_globals.
const zp::LazyModule kStageGraph{"zentra_ts_libs.drell.joint_optimizers.utils.regressor_stage_graph"};

// One row of the granularity table. The kind tells prepare_regressor how to turn `source` into a
// stage list: read it, call it, or call it with the worker count.
struct Granularity {
    const char *name;
    const char *source;  // a module list bound here, or a stage-list getter
    enum Kind { None, List, Getter, GetterWithJobs } kind;
};

// A List row names an attribute of this module, so a new one also needs an entry in the
// lazy_globals call below. A Getter row needs none, because its function is looked up in the
// stage-list module. Only "default" may have a null source, as its kind is handled before `source`
// is used.
constexpr Granularity kGranularities[] = {
    {"default", nullptr, Granularity::None},
    {"tiny", "tiny_reg_dag", Granularity::List},
    {"flat", "get_flat_dag", Granularity::Getter},
    {"multioutput_tiny", "get_multi_output_tiny_dag", Granularity::GetterWithJobs},
    {"multioutput_flat", "get_multi_output_flat_dag", Granularity::GetterWithJobs},
    {"optimised_multioutput_flat", "get_optimised_multi_output_flat_dag", Granularity::GetterWithJobs},
    {"regression_chain_flat", "regression_chain_flat_dag", Granularity::List},
    {"regression_chain_tiny", "regression_chain_tiny_dag", Granularity::List},
    {"MIMO_flat", "mimo_flat_dag", Granularity::List},
    {"MINO_complete_flat", "complete_mino_flat_dag", Granularity::List},
    {"multi_xgboost", "get_xgboost_multi_dag", Granularity::GetterWithJobs},
    {"multi_lgbm", "get_lgbm_multi_dag", Granularity::GetterWithJobs},
    {"xgboost", "xgb_dag", Granularity::List},
    {"lgbm", "lgbm_dag", Granularity::List},
};

// The row of an exact, case-sensitive name; null for anything else (not a text included).
const Granularity *granularity_of(py::handle name) {
    // The type test comes first because the conversion to a string would throw for a number or
    // None, whereas the caller expects null and raises its own error.
    if (!PyUnicode_Check(name.ptr())) return nullptr;
    const std::string g = name.cast<std::string>();
    for (const Granularity &row : kGranularities)
        if (g == row.name) return &row;
    return nullptr;
}

// A getter of the stage-list module, looked up when its granularity is asked for; a
// missing one fails as `from module import name` does.
py::object stage_getter(const char *name) {
    py::object graph = kStageGraph();
    if (!zp::has_attr(graph, name))
        zp::raise(PyExc_ImportError,
                  std::string("cannot import name '") + name + "' from '" + kStageGraph.name() + "'");
    return graph.attr(name);
}

// `classes` is the name of a module list, read at call time, so a replaced or extended list takes
// effect at once. It is made a tuple because PyObject_IsInstance does not accept a list.
bool is_instance_of_any(py::handle model, const char *classes) {
    py::tuple types(G(classes));
    // The Keras list is empty when the wrapper could not be imported, and the answer is then
    // plainly false.
    if (types.empty()) return false;
    int r = PyObject_IsInstance(model.ptr(), types.ptr());
    // A negative result means the check itself raised, for example in a custom __instancecheck__,
    // and that Python exception is passed on.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Checks r_type before dag_granularity, so when both are wrong the error concerns r_type. Stage
// lists are fetched after both checks, so a bad argument does not reach a getter. For
// "AutoRegressor" and "flat" the result is the name with an AutoRegression built from the list
// that get_flat_dag() returns.
py::tuple prepare_regressor(py::object dag_granularity, py::object total_execution_time,
                            py::object execution_time_per_pipeline, py::object r_type, py::object execution_platform,
                            py::object n_leaders_for_ensemble, py::object n_estimators_for_pred_interval,
                            py::object max_samples_for_pred_interval, py::object ensemble_type, py::object n_jobs) {
    // 0 (False too) is one worker; every other value goes to the getter unchecked
    if (zp::py_eq(n_jobs, py::int_(0))) n_jobs = py::int_(1);
    // Keywords shared by both regressor classes; the ensemble settings are added further down.
    py::dict options;
    options["total_execution_time"] = total_execution_time;
    options["execution_time_per_pipeline"] = execution_time_per_pipeline;
    options["execution_platform"] = execution_platform;
    py::dict regressors;
    // The classes are read from the module at each call, so a replacement set on the module is the
    // one that gets built.
    regressors["AutoRegressor"] = G("AutoRegression");
    regressors["AutoEnsemble"] = G("EnsembleRegressor");
    if (!regressors.contains(r_type)) zp::raise_catalogue("VERERIVEZIRU0036E", r_type);
    // The ensemble arguments are passed on for this type alone; with "AutoRegressor" they are
    // accepted and have no effect.
    if (zp::py_eq(r_type, py::str("AutoEnsemble"))) {
        options["n_leaders_for_ensemble"] = n_leaders_for_ensemble;
        options["n_estimators_for_pred_interval"] = n_estimators_for_pred_interval;
        options["max_samples_for_pred_interval"] = max_samples_for_pred_interval;
        options["ensemble_type"] = ensemble_type;
    }
    const Granularity *chosen = granularity_of(dag_granularity);
    if (!chosen) zp::raise_catalogue("VERERIVEZIRU0037E");
    py::object cls = regressors[r_type];
    py::object stages;
    switch (chosen->kind) {
        // Leaves out the `stages` keyword altogether instead of passing None, so the class applies
        // its own default.
        case Granularity::None: return py::make_tuple(r_type, cls(**options));
        case Granularity::List: stages = G(chosen->source); break;
        case Granularity::Getter: stages = stage_getter(chosen->source)(); break;
        case Granularity::GetterWithJobs: stages = stage_getter(chosen->source)(n_jobs); break;
    }
    // The unpacked options must not contain "stages", or Python would see the keyword twice.
    return py::make_tuple(r_type, cls(py::arg("stages") = stages, **options));
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Preparation of the regression step of the windowed forecasters, estimator type checks and "
              "window utilities.";
    // Ties G to this module; the functions below look up their classes, lists and cpu_count
    // through it.
    G.bind(m);
    // The bound names must stay as they are, because prepare_regressor looks up AutoRegression and
    // EnsembleRegressor by text.
    zp::import_names(m, "zentra_ts_libs.drell.joint_optimizers.auto.automatic_regression", {"AutoRegression"});
    zp::import_names(m, "zentra_ts_libs.drell.estimators.regression.ensemble_regression", {"EnsembleRegressor"});
    zp::import_names(m, "zentra_ts_libs.utils.messages.messages", {"Messages"});
    // the module-level stage lists of the stage-list module, read from it on first use and
    // passed on without copying
    const char *graph = kStageGraph.name();
    // The first text of each entry is the attribute name here and must equal the `source` of a
    // List row above; the other two say where the value comes from.
    zp::lazy_globals(m, {{"tiny_reg_dag", graph, "tiny_reg_dag"},
                         {"regression_chain_flat_dag", graph, "regression_chain_flat_dag"},
                         {"regression_chain_tiny_dag", graph, "regression_chain_tiny_dag"},
                         {"mimo_flat_dag", graph, "mimo_flat_dag"},
                         {"complete_mino_flat_dag", graph, "complete_mino_flat_dag"},
                         {"xgb_dag", graph, "xgb_dag"},
                         {"lgbm_dag", graph, "lgbm_dag"}});

    // The Keras regressor wrapper is optional: without it no object counts as one.
    py::list deep_learning;
    // A successful import adds the wrapper to the list; otherwise the list stays empty and the
    // module has no KerasRegressor attribute.
    if (auto keras = zp::try_import_attr("tensorflow.keras.wrappers.scikit_learn", "KerasRegressor")) {
        m.attr("KerasRegressor") = *keras;
        deep_learning.append(*keras);
    }
    py::object base_estimator = zp::lib::sklearn_base().attr("BaseEstimator");
    m.attr("BaseEstimator") = base_estimator;
    zp::import_names(m, "multiprocessing", {"cpu_count"});
    m.attr("MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING") = deep_learning;
    // A separate list is filled entry by entry. Appending BaseEstimator to the Keras list itself
    // would make check_model_type_is_dl accept scikit-learn estimators.
    py::list as_estimator;
    for (py::handle cls : deep_learning) as_estimator.append(cls);
    as_estimator.append(base_estimator);
    m.attr("MODEL_TYPES_SUPPORTED_AS_ESTIMATOR") = as_estimator;

    zp::def(m, "check_model_type_is_dl", "(model)",
            [](py::object model) { return is_instance_of_any(model, "MODEL_TYPES_SUPPORTED_FOR_DEEP_LEARNING"); },
            "True when `model` is a Keras regressor wrapper (never, when Keras is not installed).");
    zp::def(m, "check_object_is_estimator", "(model)",
            [](py::object model) { return is_instance_of_any(model, "MODEL_TYPES_SUPPORTED_AS_ESTIMATOR"); },
            "True when `model` is a scikit-learn estimator (or a Keras regressor wrapper).");
    zp::def(m, "get_optimized_n_jobs", "(n_jobs=-1, no_outputs=1)",
            [](py::object n_jobs, std::int64_t no_outputs) {
                const std::int64_t jobs = zp::worker_count_of(n_jobs, zp::Where::argument("get_optimized_n_jobs", "n_jobs"));
                // The processor count is read through the module at each call, so it can be
                // replaced there. On 8 processors, -1 stands for 7 workers, and 3 outputs reduce
                // that to 3.
                return zentra::series::optimized_n_jobs(jobs, no_outputs, G("cpu_count")().cast<std::int64_t>());
            },
            "The number of parallel workers for a job of `no_outputs` independent outputs: -1 means all "
            "processors but one, any value below 1 means one worker, and never more workers than outputs.");
    // For [3, [0, 5]] the inner list counts as 6, which is the result; a plain 12 comes back as
    // 12.
    zp::def(m, "get_max_lookback", "(lookback_win)", [](py::object w) { return zp::get_max_lookback(w); },
            "The largest look-back of a window setting: a value that is not a list is returned unchanged; for "
            "a list, the largest entry, a list entry counting as its largest lag plus one (-1 for an empty "
            "list).");
    // The default n_jobs of -1 is handed to the getters as it is, without passing through
    // get_optimized_n_jobs.
    zp::def(m, "prepare_regressor",
            "(dag_granularity, total_execution_time, execution_time_per_pipeline, r_type, "
            "execution_platform='spark_node_random_search', n_leaders_for_ensemble=1, "
            "n_estimators_for_pred_interval=5, max_samples_for_pred_interval=1.0, ensemble_type='voting', "
            "n_jobs=-1)",
            prepare_regressor,
            "The pair (`r_type`, a new unfitted regressor): an AutoRegression for \"AutoRegressor\", an "
            "EnsembleRegressor for \"AutoEnsemble\", built with the time budgets and platform (and for "
            "\"AutoEnsemble\" the ensemble settings), and with the candidate stage list that "
            "`dag_granularity` names (none for \"default\"). `n_jobs` (0 counts as 1) reaches only the "
            "stage-list getters that take a worker count.");
}
