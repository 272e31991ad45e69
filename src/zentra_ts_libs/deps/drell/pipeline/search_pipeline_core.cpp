// The search pipeline: stages of alternative techniques, every path through them
// searched over its parameter grid on an execution back-end, the best path kept and
// used as an estimator.  Every method reaches the others through `self`, so subclass
// overrides are the ones used.
#include <cmath>
#include <string>

#include "zentra/py/module.hpp"
#include "zentra/py/pool_leftovers.hpp"
#include "zentra/py/workers.hpp"
#include "zentra/search/paths.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The name core() imports, so it has to remain the import path this module is loaded under.
// LOGGER, np, pipe_tools and the registry of asynchronous runs are all read through it.
constexpr const char *kModule = "zentra_ts_libs.deps.drell.pipeline.search_pipeline_core";
// Ends in a dot because backend() appends the module text of a row directly: "drell_ray_search"
// gives a name ending in "execution_types.drell_ray_search".
constexpr const char *kBackends = "zentra_ts_libs.deps.drell.pipeline.execution_types.";

// Looks the module up at each call instead of keeping a reference, so a module attribute replaced
// at run time, such as LOGGER or np, is the one used from the next call on.
py::module_ core() { return zentra::py::import_module(kModule); }
py::object logger() { return core().attr("LOGGER"); }

// The error kind of "Execution method not supported", the multiple-labels error and
// "Model type not supported": an ordinary exception, so handlers of `Exception` catch it.
py::object search_error(const std::string &text) { return core().attr("PipelineSearchError")(text); }


// Hands out the graph object held by the pipeline, not a copy. Paths and stages are read from it
// at each use, so a set_stages call made while a run is being prepared is seen by the back-end
// call that follows.
py::object graph(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("_drellgraph"); }

// Translates the state number through the object's own dictionary: 0 gives "started", -1 gives
// "not started". pre_exec, start_run, execute and get_result compare these texts literally, so the
// dictionary filled in the constructor and those comparisons have to change together.
std::string state_text(py::handle self) {
    py::object s = py::reinterpret_borrow<py::object>(self);
    return py::str(s.attr("_execution_states")[s.attr("_current_execution_state")]).cast<std::string>();
}

// Drops column `name` from a frame when the frame has it.
py::object drop_column(py::object X, py::object name) {
    // On a pandas frame this returns a new frame, so the caller's own data keeps its columns. A
    // missing column would raise there, which is why the callers ask has_column first.
    return X.attr("drop")(py::arg("columns") = py::list(py::make_tuple(name)));
}

// Input without a `columns` attribute, such as a numpy array, answers false. The column
// descriptions then have no effect on it and it passes through the preparation unchanged.
bool has_column(py::handle X, py::handle name) {
    if (!zp::has_attr(X, "columns")) return false;
    return zp::contains(py::reinterpret_borrow<py::object>(X).attr("columns"), name);
}

// Declared ahead because the Method constants below need the function addresses, while the
// function bodies further down call one another through those constants.
py::object special_transforms(py::object self, py::object X, py::object y);
py::object pre_exec(py::object self, py::object X, py::object y, py::object exectype, py::object verbosity,
                    py::object param_grid, py::object max_eval, py::object total);
void post_exec(py::object self, py::object verbosity);

// One constant serves both the registration on the class and the internal calls, so the name and
// signature seen from Python and the ones used here cannot drift apart. Calling it with `self`
// first goes through the object, which is how an override in a subclass gets its turn.
const zp::Method kSpecialTransforms{"_specialdatatransforms", "(self, X, y)", special_transforms,
                                    "Drops the time, id and label columns and splits labels by prefix; returns (X, y)."};
// The result has three forms: None for a refusal, (X, y) normally, and (X, y, exectype) when the
// execution type had to be replaced. start_run handles all three, and an override must keep to
// them.
const zp::Method kPreExec{"_pre_exec",
                          "(self, X, y, exectype, verbosity, param_grid, max_eval_time_minute, total_execution_time)",
                          pre_exec, "Prepares a run; returns (X, y), or None when a run is already in progress."};
// Called by execute after its back-end returns, and by get_result once a complete item has
// arrived, so both kinds of run choose their best path in the same way.
const zp::Method kPostExec{"_post_exec", "(self, verbosity)", post_exec, "Closes a run: chooses and logs the best path."};

// Example: a frame with columns id, f1, f2 and target, id_column "id", label_column "target" and y
// None gives X with f1 and f2, and y as the former target column. fit, predict, predict_proba and
// score run the same preparation, so the estimator meets the same columns as during the search.
py::object special_transforms(py::object self, py::object X, py::object y) {
    py::object tc = self.attr("time_column"), ic = self.attr("id_column"), lc = self.attr("label_column");
    if (!tc.is_none() && has_column(X, tc)) X = drop_column(X, tc);
    if (!ic.is_none() && has_column(X, ic)) X = drop_column(X, ic);
    if (!lc.is_none() && has_column(X, lc)) {
        // A y passed by the caller wins over the label column. The column is still dropped
        // afterwards, as the target would otherwise remain among the features.
        if (y.is_none()) y = X[lc];
        X = drop_column(X, lc);
    }
    // The prefix is examined after the label column on purpose: a y just filled from that column
    // counts as labels too, so a label column found in X together with a prefix raises the same
    // error as an explicit y together with a prefix.
    py::object lp = self.attr("label_prefix");
    if (!lp.is_none()) {
        if (!y.is_none())
            zp::raise_object(search_error(
                "Multiple labels: labels can be indicated by one of                 label column or label prefix"));
        // data_label_split gives the features first and the labels second; its y replaces the None
        // that the check above has guaranteed.
        py::tuple split = core().attr("data_label_split")(X, lp);
        X = split[0];
        y = split[1];
    }
    return py::make_tuple(X, y);
}

// The order matters: refuse a second run, clear the old results, mark the object as started, then
// validate. An error raised after the mark leaves the state at "started", and start_run puts it
// back to "not started".
py::object pre_exec(py::object self, py::object X, py::object y, py::object exectype, py::object verbosity,
                    py::object param_grid, py::object max_eval, py::object total) {
    py::object log = logger();
    // This check precedes any assignment, so a refused call leaves the results and the parameter
    // grid of the run in progress untouched.
    if (state_text(self) == "started") {
        log.attr("warning")("The pipeline execution has already started.");
        return py::none();
    }
    // Results of an earlier run are cleared first, so a run that fails later cannot leave an old
    // best estimator or score to be taken for its own.
    self.attr("best_estimators") = py::list();
    self.attr("best_estimator") = py::none();
    self.attr("best_scores") = py::list();
    self.attr("best_scores_std") = py::list();
    self.attr("best_score") = py::none();
    self.attr("number_of_combinations") = 0;
    self.attr("param_grid") = param_grid;
    // From here until the state changes again, another execute or execute_async on this object is
    // refused.
    self.attr("_current_execution_state") = 0;
    // A total of -1 stands for no limit and skips the comparison, which it would otherwise fail.
    // With the defaults, 10 against 2 passes; 1 against 2 raises; equal values are accepted.
    bool unlimited = py::bool_(total.equal(py::int_(-1)));
    if (!unlimited && py::bool_(total < max_eval))
        zp::raise(PyExc_ValueError, py::str("total_execution_time={} is less than the max_eval_time_minute={}")
                                        .format(total, max_eval)
                                        .cast<std::string>());
    py::tuple pair = kSpecialTransforms(self, X, y);
    X = pair[0];
    y = pair[1];
    self.attr("param_grid") = param_grid;
    // Compared after the special transforms, so the lengths are those of the data the back-end
    // will receive. Without this check a mismatch would surface only inside the cross-validation.
    py::object groups = self.attr("groups");
    if (!groups.is_none() && zp::length(X) != zp::length(groups))
        zp::raise(PyExc_ValueError,
                  "Inconsistent number of samples in groups. It should be equal to number of samples in X.");
    py::object evn = self.attr("_evn_config");
    // An n_jobs in the environment configuration is stored on the object, and call_single_node
    // prefers it to the n_jobs argument. With TUNING_PARAM n_jobs 4 and an argument of 16, the
    // single-node search gets 4.
    if (zp::contains(evn, py::str("TUNING_PARAM")) && zp::contains(evn[py::str("TUNING_PARAM")], py::str("n_jobs"))) {
        self.attr("single_node_n_jobs") = evn[py::str("TUNING_PARAM")][py::str("n_jobs")];
        log.attr("info")("*****We reset n_jobs to evn_config[TUNING_PARAM][n_jobs]:*****");
    }
    py::object pipe_tools = core().attr("pipe_tools");
    if (zp::text_is(verbosity, "high")) {
        log.attr("info")("*****All pipeline paths in the graph are:*****");
        pipe_tools.attr("print_paths")(graph(self).attr("paths"));
    }
    // The stages are replaced on the object itself, through its own set_stages. This has to happen
    // before the back-end method reads the graph's paths, since those are what it searches.
    if (zp::text_is(exectype, "serverless_search")) {
        py::object replace =
            zp::import_attr("zentra_ts_libs.deps.drell.pipeline.utils.lithops_helper", "replace_drell_classes");
        self.attr("set_stages")(replace(self.attr("stages")));
    }
    py::object stages = self.attr("stages");
    // An empty stage list is skipped here because taking its last element would raise an
    // IndexError.
    if (py::bool_(stages)) {
        py::object verbose = core().attr("verbosity_to_verbose_mapping")(verbosity);
        // Only the last stage is examined, the one holding the final estimators. An entry that is
        // itself a list is passed over, as it has no get_params to ask.
        for (py::handle entry : py::object(stages[py::int_(-1)])) {
            if (PyList_Check(entry.ptr())) continue;
            // a (name, estimator) pair, or a bare estimator (named by its class in the paths)
            py::object est = PyTuple_Check(entry.ptr()) ? py::object(py::reinterpret_borrow<py::object>(entry)[py::int_(1)])
                                                        : py::reinterpret_borrow<py::object>(entry);
            // Applies to estimators wrapping another one under the parameter name base_learner.
            // Its `verbose` is set on the learner object itself, not on a copy, and only when it
            // has such a parameter, since scikit-learn's set_params raises for unknown names.
            py::object params = est.attr("get_params")();
            if (!zp::contains(params, py::str("base_learner"))) continue;
            py::object bl = params[py::str("base_learner")];
            if (zp::contains(bl.attr("get_params")(), py::str("verbose")))
                bl.attr("set_params")(py::arg("verbose") = verbose);
        }
    }
    // The halving searches need a recent enough scikit-learn; below 0.24.2 the run goes on as a
    // complete search, reported by the third tuple element. Versions are parsed rather than
    // compared as text, because as text "0.24.10" would sort before "0.24.2".
    if (zp::text_is(exectype, "single_node_halving_complete_search") ||
        zp::text_is(exectype, "single_node_halving_random_search")) {
        py::object parse = zp::import_attr("packaging.version", "parse");
        py::object installed = parse(zp::import_attr("sklearn", "__version__"));
        if (py::bool_(installed < parse("0.24.2"))) {
            log.attr("warning")("exectype=`" + py::str(exectype).cast<std::string>() +
                                "` not supported for sklearn version lower than 0.24.2. Changing to "
                                "exectype=`single_node_complete_search`.");
            return py::make_tuple(X, y, "single_node_complete_search");
        }
    }
    return py::make_tuple(X, y);
}

// The dispatch row of an execution type: the method name and its mode ("" for the
// functional-DAG rows, which take three arguments).
struct Row {
    // An empty mode is more than a missing value: row_args uses it to choose the three-argument
    // form, and execute uses it to skip _post_exec.
    std::string method, mode;
};

// Maps an execution type to the method that runs it, or to nothing when no row fits. The rows
// return a method name rather than a function, so the call goes through the object and reaches an
// override.
std::optional<Row> dispatch(py::handle self, const std::string &t, bool async_run) {
    // The graph type is tested before the search rows because "single_node" has two meanings: on a
    // graph of type 2 it is the transform run, on any other graph it is the exhaustive search.
    // "spark_node" has a row only for type 2.
    bool dag = py::object(graph(self).attr("graphtype")).equal(py::int_(2));
    if (dag && t == "single_node") return Row{"_call_drell_single_node_functional_dag", ""};
    if (dag && t == "spark_node") return Row{"_call_drell_spark_functional_dag", ""};
    if (t == "single_node_complete_search" || t == "single_node") return Row{"_call_drell_single_node_search", "exhaustive"};
    if (t == "single_node_random_search") return Row{"_call_drell_single_node_search", "random"};
    if (t == "spark_node_random_search") return Row{"_call_spark_node_search", "random"};
    if (t == "spark_node_complete_search") return Row{"_call_spark_node_search", "exhaustive"};
    if (t == "evolutionary_search") return Row{"_call_evolutionary_search", "evolutionary"};
    if (t == "rbfopt_search") return Row{"_call_rbfopt_search", "rbfopt"};
    if (t == "hyperband_search") return Row{"_call_hyperband_search", "hyperband"};
    if (t == "bayesian_search") return Row{"_call_bayesian_search", "bayesian"};
    if (t == "serverless_search") return Row{"_call_serverless_search", "serverless"};
    if (t == "ray_search") return Row{"_call_ray_search", "ray"};
    // The dummy search has a row for execute alone. An asynchronous run asking for it falls
    // through to the "not supported" error.
    if (t == "dummy_search" && !async_run) return Row{"_call_dummy_search", "dummy"};
    return std::nullopt;
}

// An execution type that is not a string, None for example, becomes a text that equals none of the
// row names. It therefore ends in the ordinary "Execution method not supported" error instead of a
// failed cast.
std::string exectype_text(py::handle t) { return PyUnicode_Check(t.ptr()) ? py::str(t).cast<std::string>() : std::string("\x01"); }

// The arguments of a search row as `execute` passes them (without the queue).
py::list row_args(const Row &row, zp::Args &a, py::object X, py::object y) {
    // The arguments are passed by position, so their order has to follow the signature strings
    // kCallSig and kServerlessSig, and for the three-argument rows the signatures of the
    // functional-DAG methods. X and y are the prepared data, not the ones in `a`.
    py::list args;
    if (row.mode.empty()) {
        args.append(X); args.append(a["param_grid"]); args.append(a["total_execution_time"]);
        return args;
    }
    for (py::object v : {X, y, a["param_grid"], a["num_option_per_pipeline"], a["n_jobs"], a["pre_dispatch"],
                         py::object(py::str(row.mode)), a["max_eval_time_minute"], a["random_state"],
                         a["total_execution_time"], a["verbosity"]})
        args.append(v);
    // upload_data goes last here because kServerlessSig places it just before result_queue, and
    // execute_async appends the queue after this list.
    if (row.method == "_call_serverless_search") args.append(a["upload_data"]);
    return args;
}

// _pre_exec with the refusal turned into an error: (X, y, exectype).
py::tuple start_run(py::object self, zp::Args &a) {
    // Shared by execute and execute_async. On return the object is "started", and the caller has
    // to bring it out of that state on each failure of its own.
    py::object exectype = a["exectype"];
    py::object pair;
    try {
        pair = kPreExec(self, a["X"], a["y"], exectype, a["verbosity"], a["param_grid"],
                                      a["max_eval_time_minute"], a["total_execution_time"]);
    } catch (py::error_already_set &) {
        // a failed start leaves the object free for a new run
        if (state_text(self) == "started") self.attr("_current_execution_state") = -1;
        throw;
    }
    // Raised outside the try block on purpose: the "started" state belongs to the earlier run, and
    // resetting it here would let a second run begin beside the first.
    if (pair.is_none())
        zp::raise(PyExc_RuntimeError,
                  "the pipeline execution has already started and has not been collected: this run is refused "
                  "(wait for get_result or call stop_execution)");
    py::tuple t(pair);
    // A third element is the replacement for the requested execution type, and dispatch has to see
    // that one.
    if (t.size() > 2) exectype = t[2];
    return py::make_tuple(t[0], t[1], exectype);
}

// Runs the whole search within the call: start_run prepares, dispatch picks the method, the
// back-end method stores its results on the object, and _post_exec selects the best path. The
// caller waits until all of it is done.
py::object execute(py::object self, zp::Args &a) {
    // Checked before start_run, so an unusable n_jobs is reported without clearing earlier results
    // or changing the state.
    zp::require_worker_count(a["n_jobs"], zp::Where::argument("DRELLPipeline.execute", "n_jobs"));
    py::tuple started = start_run(self, a);
    py::object X = started[0], y = started[1];
    std::string t = exectype_text(started[2]);
    // what the back-end's total budget leaves out, for the closing words of the run
    zentra::search::BudgetTallyScope tally(self.ptr());
    try {
        auto row = dispatch(self, t, false);
        // Inside the try block, so an unknown execution type also returns the object to "not
        // started" and leaves it ready for a corrected call.
        if (!row) zp::raise_object(search_error("Execution method not supported"));
        py::list args = row_args(*row, a, X, y);
        // Nothing is taken from the return value; the back-end methods write best_estimators,
        // best_scores and the counts to the object, and the lines below read them there.
        self.attr(row->method.c_str())(*args);
        if (row->mode.empty()) {
            // the transform run is complete once its method returns
            self.attr("_current_execution_state") = 1;
            // A transform run does not rank its paths, so all estimators and scores are returned
            // instead of a single best pair, and best_estimator remains None.
            return py::make_tuple(self.attr("best_estimators"), self.attr("best_scores"));
        }
        kPostExec(self, a["verbosity"]);
    } catch (py::error_already_set &) {
        // The state is tested because _post_exec sets "completed" before it warns. If the caller's
        // filters turn that warning into an error, the search has still finished, so its results
        // and state are kept.
        if (state_text(self) == "started") self.attr("_current_execution_state") = -1;
        throw;
    }
    return py::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
}

// Binds `plain` and `twin` of a back-end module, as every back-end method does.
std::pair<py::object, py::object> backend(const std::string &module, const std::string &plain) {
    // Both functions are looked up before either is called, so a back-end module lacking one of
    // them fails at once with an ImportError naming the missing function, whichever kind of run
    // was asked for.
    py::module_ mod = zentra::py::import_module((std::string(kBackends) + module).c_str());
    std::string twin = plain + "_async";
    if (!zp::has_attr(mod, plain.c_str()) || !zp::has_attr(mod, twin.c_str()))
        zp::raise(PyExc_ImportError, "cannot import name '" + (zp::has_attr(mod, plain.c_str()) ? twin : plain) +
                                         "' from '" + kBackends + module + "'");
    return {mod.attr(plain.c_str()), mod.attr(twin.c_str())};
}

// Unpacks exactly `n` items, then assigns them to `names` in order.
void store_result(py::object self, py::object result, std::initializer_list<const char *> names) {
    // The items are collected and counted before the first assignment, so a result of the wrong
    // length leaves the object's attributes as they were. Any iterable is accepted, as in Python's
    // own unpacking, and the error texts follow Python's: three items for four names give
    // "expected 4, got 3".
    py::list items;
    for (py::handle h : result) items.append(h);
    if (items.size() != names.size()) {
        std::string msg = items.size() > names.size()
                              ? "too many values to unpack (expected " + std::to_string(names.size()) + ")"
                              : "not enough values to unpack (expected " + std::to_string(names.size()) + ", got " +
                                    std::to_string(items.size()) + ")";
        zp::raise(PyExc_ValueError, msg);
    }
    std::size_t k = 0;
    // The position in `names` decides the attribute, so each list of names has to follow the order
    // in which its back-end returns the items.
    for (const char *n : names) self.attr(n) = items[k++];
}

// With a queue, which means in the child of an asynchronous run, the work goes to the `_async`
// function and nothing is stored on the object. Without one, the plain function returns the
// results and store_result places them.
void call_single_node(py::object self, zp::Args &a) {
    auto [plain, twin] = backend("drell_single_node_search", "drell_single_node_search");
    // Set by pre_exec from the environment configuration, or None, in which case the caller's
    // n_jobs applies.
    py::object n_jobs = self.attr("single_node_n_jobs");
    if (n_jobs.is_none()) n_jobs = a["n_jobs"];
    py::object queue = a["result_queue"];
    py::object paths = graph(self).attr("paths");
    if (py::bool_(queue)) {
        // These arguments are positional, so their order is part of the agreement with the
        // back-end's asynchronous function. The object's `scoring` is what the synchronous call
        // below passes under the name `scorer`.
        twin(a["X"], a["y"], a["param_grid"], a["num_option_per_pipeline"], n_jobs, a["pre_dispatch"], paths,
             self.attr("cv"), self.attr("scoring"), a["mode"], self.attr("groups"), a["max_eval_time_minute"],
             a["random_state"], a["total_execution_time"], self.attr("_pipeline_type"),
             self.attr("_pipeline_init_param"), a["verbosity"], self.attr("_evn_config"), queue);
        return;
    }
    py::object result = plain(a["X"], a["y"], py::arg("param_grid") = a["param_grid"],
                              py::arg("num_option_per_pipeline") = a["num_option_per_pipeline"],
                              py::arg("n_jobs") = n_jobs, py::arg("pre_dispatch") = a["pre_dispatch"],
                              py::arg("paths") = paths, py::arg("cv") = self.attr("cv"),
                              py::arg("scorer") = self.attr("scoring"), py::arg("mode") = a["mode"],
                              py::arg("groups") = self.attr("groups"),
                              py::arg("max_eval_time_minute") = a["max_eval_time_minute"],
                              py::arg("random_state") = a["random_state"],
                              py::arg("total_execution_time") = a["total_execution_time"],
                              py::arg("pipeline_type") = self.attr("_pipeline_type"),
                              py::arg("pipeline_init_param") = self.attr("_pipeline_init_param"),
                              py::arg("verbosity") = a["verbosity"], py::arg("evn_config") = self.attr("_evn_config"));
    store_result(self, result, {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std"});
}

// The counterpart of call_single_node for graphs of type 2: no y, no cross-validation settings and
// no mode, since the paths transform the data rather than compete on a score. The asynchronous
// function takes the queue as `result_out`.
void call_single_node_dag(py::object self, zp::Args &a) {
    auto [plain, twin] = backend("exploration.drell_single_node_transform", "drell_single_node_transform");
    py::object queue = a["result_queue"];
    py::object paths = graph(self).attr("paths");
    if (py::bool_(queue)) {
        twin(a["X"], py::arg("paths") = paths, py::arg("param_grid") = a["param_grid"],
             py::arg("total_execution_time") = a["total_execution_time"], py::arg("result_out") = queue);
        return;
    }
    py::object result = plain(a["X"], py::arg("paths") = paths, py::arg("param_grid") = a["param_grid"],
                              py::arg("total_execution_time") = a["total_execution_time"]);
    store_result(self, result, {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std"});
}

// The Spark back-ends: bound first, then the core's own import of PySpark (not installed
// here) fails with its ImportError.
void call_spark(const char *module, const char *function) {
    backend(module, function);
    zentra::py::import_module("pyspark").attr("SparkContext");
}

// One row per back-end that call_other can drive: the Python method name, the module and function
// to bind, and the keywords the function accepts. `six` tells that its result has six items
// instead of four.
struct OtherBackend {
    const char *method, *module, *function;
    std::vector<const char *> keywords;
    bool six;
};

// The keyword lists differ from back-end to back-end; the rbfopt and hyperband rows, for instance,
// have no max_eval_time_minute. A name added to a row is forwarded at once, so the Python function
// has to accept it, and call_other has to find it on the object or among the call's arguments.
const std::vector<OtherBackend> &other_backends() {
    static const std::vector<OtherBackend> table = {
        {"_call_bayesian_search", "bayesian_model_selection", "bayesian_search",
         {"param_grid", "paths", "cv", "scorer", "pre_dispatch", "n_jobs", "num_option_per_pipeline",
          "max_eval_time_minute", "random_state", "verbosity"}, false},
        {"_call_evolutionary_search", "evolutionary_model_selection", "evolutionary_search",
         {"param_grid", "paths", "cv", "scorer", "pre_dispatch", "n_jobs", "max_eval_time_minute", "random_state",
          "verbosity"}, false},
        {"_call_rbfopt_search", "rbfopt_model_selection", "rbfopt_search",
         {"param_grid", "paths", "cv", "scorer", "pre_dispatch", "n_jobs", "num_option_per_pipeline", "random_state",
          "verbosity"}, false},
        {"_call_hyperband_search", "hyperband_model_selection", "hyperband_search",
         {"param_grid", "paths", "cv", "scorer", "pre_dispatch", "n_jobs", "num_option_per_pipeline", "random_state",
          "verbosity"}, false},
        {"_call_dummy_search", "drell_dummy_search", "drell_dummy_search",
         {"total_execution_time", "param_grid", "num_option_per_pipeline", "paths", "cv", "scorer",
          "max_eval_time_minute", "mode", "groups", "cross_val_score", "evn_config", "random_state", "verbosity"}, true},
        {"_call_ray_search", "drell_ray_search", "drell_ray_search",
         {"total_execution_time", "param_grid", "num_option_per_pipeline", "paths", "cv", "scorer",
          "max_eval_time_minute", "mode", "groups", "cross_val_score", "evn_config", "random_state", "verbosity"}, true},
        {"_call_serverless_search", "drell_lithops_search", "drell_lithops_search",
         {"param_grid", "num_option_per_pipeline", "paths", "cv", "scorer", "max_eval_time_minute", "mode", "groups",
          "cross_val_score", "evn_config", "upload_data", "random_state", "verbosity", "pipeline_type",
          "pipeline_init_param"}, true},
    };
    return table;
}

// The model-selection, dummy, Ray and serverless members: the keywords of their table row.
void call_other(py::object self, zp::Args &a, const std::string &method) {
    // The method name has to be one of the table's rows, since the pointer is used without a
    // further test. The class registration below passes such names only.
    const OtherBackend *row = nullptr;
    for (const auto &r : other_backends())
        if (method == r.method) row = &r;
    auto [plain, twin] = backend(row->module, row->function);
    py::dict kw;
    // Names that describe the pipeline are read from the object; the remaining ones are taken from
    // the call under their own name. A new keyword that lives on the object therefore needs its
    // own branch, or it would be looked up among the arguments.
    for (const char *k : row->keywords) {
        std::string key = k;
        if (key == "paths") kw[k] = graph(self).attr("paths");
        else if (key == "cv") kw[k] = self.attr("cv");
        else if (key == "scorer") kw[k] = self.attr("scoring");
        else if (key == "groups") kw[k] = self.attr("groups");
        else if (key == "cross_val_score") kw[k] = self.attr("_cross_val_score");
        else if (key == "evn_config") kw[k] = self.attr("_evn_config");
        else if (key == "pipeline_type") kw[k] = self.attr("_pipeline_type");
        else if (key == "pipeline_init_param") kw[k] = self.attr("_pipeline_init_param");
        else if (key == "mode") kw[k] = "random";
        else kw[k] = a[key];
    }
    py::object queue = a["result_queue"];
    if (py::bool_(queue)) {
        // Added after the loop and for the `_async` function only; the plain function is called
        // without this keyword.
        kw["result_queue"] = queue;
        twin(a["X"], a["y"], **kw);
        return;
    }
    py::object result = plain(a["X"], a["y"], **kw);
    // The two additional items, execution times and activations, come last, so the first four
    // names are the same for both lengths.
    if (row->six)
        store_result(self, result, {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std",
                                    "execution_time_for_best_estimators", "activations"});
    else
        store_result(self, result, {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std"});
}

// Selects by the largest score, so a metric where less is better has to be given in negated form,
// as scikit-learn's "neg_" scorers are. For scores [NaN, 0.8, 0.8] the maximum is 0.8 and the
// second path is returned, the first one to reach it.
py::tuple best_results(py::object, py::object estimators, py::object scores) {
    py::object np = core().attr("np");
    // every path failed (NaN scores): no best path, after numpy's all-NaN warning
    py::object best = np.attr("nanmax")(scores);
    if (py::bool_(np.attr("isnan")(best))) return py::make_tuple(py::none(), py::none());
    py::list s(scores);
    for (std::size_t k = 0; k < s.size(); ++k) {
        // NaN equals nothing, itself included, so failed paths are passed over without a test of
        // their own.
        if (py::object(s[k]).equal(best)) {
            // The copy separates the best estimator from its entry in best_estimators: fitting it
            // later leaves the entry as the search delivered it.
            py::object est = core().attr("copy").attr("deepcopy")(py::list(estimators)[k]);
            return py::make_tuple(est, s[k]);
        }
    }
    return py::make_tuple(py::none(), py::none());
}

void post_exec(py::object self, py::object verbosity) {
    // Set first, before reports and warnings, so an error raised while reporting does not make a
    // finished search look as if it were still running.
    self.attr("_current_execution_state") = 1;
    py::object log = logger();
    py::object pipe_tools = core().attr("pipe_tools");
    if (zp::text_is(verbosity, "medium") || zp::text_is(verbosity, "high")) {
        if (!self.attr("label_column").is_none())
            log.attr("info")("DRELL pipeline execution for target: %s", self.attr("label_column"));
        pipe_tools.attr("print_estimators_and_scores")(self.attr("best_estimators"), self.attr("best_scores"));
    }
    py::object scores = self.attr("best_scores");
    // An empty score list skips the selection, as numpy's nanmax raises on an empty sequence.
    // best_estimator then keeps the None that pre_exec put there.
    if (py::bool_(scores)) {
        // Looked up on the object, so a subclass can replace the selection rule by overriding
        // get_best_results. Its result must have the estimator first and the score second.
        py::tuple pair = self.attr("get_best_results")(self.attr("best_estimators"), scores);
        self.attr("best_estimator") = pair[0];
        self.attr("best_score") = pair[1];
        // a run of execute whose back-end ran out of time says how far it got
        const auto *tally = zentra::search::open_budget_tally(self.ptr());
        // Running out of time explains a missing best estimator better than the general message
        // does, so this case comes first and the two are not reported together.
        if (tally && tally->ran_out) {
            std::string text =
                zentra::search::budget_ran_out("total_execution_time", tally->evaluated, tally->paths, tally->scored);
            if (pair[0].is_none()) text += ": no best estimator was chosen";
            // PyErr_WarnEx returns a negative value when the caller's warning filters turn the
            // warning into an error; the pending Python error then has to be passed on as a C++
            // exception.
            if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
        } else if (pair[0].is_none()) {
            log.attr("warning")("Every one of the %d explored pipeline paths failed or scored NaN: no best "
                                "estimator was chosen.", zp::length(scores));
        }
    }
    // The closing text needs a copy of the attributes and the pipeline's printed form, so nothing
    // of it is built when the logger would discard it.
    if (!py::bool_(log.attr("isEnabledFor")(core().attr("logging").attr("INFO")))) return;
    if (py::bool_(self.attr("best_estimator"))) {
        // The template is filled from a copy of the object's attributes, so {best_score} and
        // {label_column} resolve by name. The two extra fields go into the copy and do not become
        // attributes of the pipeline.
        py::dict fields = self.attr("__dict__").attr("copy")();
        fields["plstring"] = pipe_tools.attr("get_pipeline_str")(self.attr("best_estimator"));
        fields["number_of_paths"] = zp::length(graph(self).attr("paths"));
        std::string blanks(20, ' ');
        std::string text = self.attr("label_column").is_none()
                               ? "The best estimator for all {number_of_paths} pipeline paths \n" + blanks +
                                     "is: {plstring} with a score of {best_score}"
                               : "The best estimator for all {number_of_paths} pipeline paths\n" + blanks +
                                     "for target {label_column} is: {plstring} with a\n" + blanks +
                                     "score of {best_score}";
        log.attr("info")(py::str(text).attr("format_map")(fields));
    } else {
        log.attr("info")("No best estimator found (or set).");
    }
}

// ---- asynchronous runs --------------------------------------------------------------
// Each object's queue and child live in a module-level registry keyed by the object's
// id, outside its pickled state; the slots `result_queue` and `task` name the latest run.

py::dict registry() { return core().attr("_async_runs"); }

// Returns the (queue, process) pair of this object's latest asynchronous run, or None. The key is
// the object's address, so a copy or an unpickled pipeline does not find the run of its original.
py::object own_run(py::handle self) {
    py::object key = py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()));
    py::dict reg = registry();
    if (reg.contains(key)) return reg[key];
    return py::none();
}

// The child's work: the back-end method on the child's copy of the object, with the queue.
void run_child(py::object pipeline, py::object method, py::object args) {
    py::list a(args);
    // execute_async appends the queue as the last argument, and this line relies on that: a
    // failure has to be reported on the same queue the parent reads.
    py::object queue = a[a.size() - 1];
    try {
        pipeline.attr(method)(*a);
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        // The failure travels as ([], [], "ValueError: ..."). get_result recognises it by the
        // empty first item and a length above two, so both properties have to stay.
        queue.attr("put")(py::make_tuple(py::list(), py::list(),
                                         py::str(e.type().attr("__name__").cast<std::string>() + ": " +
                                                 py::str(e.value()).cast<std::string>())));
    }
    // the process ends with its work, not at its pool's idle time-out
    zp::end_idle_pools();
}

// Prepares the run in the calling process, then lets a child do the search on its own copy of the
// object. What the child stores on that copy is not seen here; results come back through the queue
// and are placed by get_result.
void execute_async(py::object self, zp::Args &a) {
    zp::require_worker_count(a["n_jobs"], zp::Where::argument("DRELLPipeline.execute_async", "n_jobs"));
    py::tuple started = start_run(self, a);
    py::object X = started[0], y = started[1];
    std::string t = exectype_text(started[2]);
    py::module_ m = core();
    py::object ctx = m.attr("multiprocessing").attr("get_context")("forkserver");
    py::object queue = ctx.attr("Queue")();
    m.attr("result_queue") = queue;
    // The third argument marks an asynchronous run, which excludes the dummy search.
    auto row = dispatch(self, t, true);
    if (!row) {
        // start_run has already marked the object as started, so this failure has to undo it, or
        // the next run would be refused.
        self.attr("_current_execution_state") = -1;
        zp::raise_object(search_error("Execution method not supported"));
    }
    py::list args = row_args(*row, a, X, y);
    args.append(queue);
    // The target is taken from the module by name because a forkserver child receives its target
    // and arguments pickled, and a function pickles as its module and name. The method is sent as
    // text for the same purpose and looked up on the copy.
    py::object proc = ctx.attr("Process")(py::arg("target") = m.attr("_run_child"),
                                          py::arg("args") = py::make_tuple(self, row->method, py::tuple(args)));
    m.attr("task") = proc;
    // Registered before the start, replacing the entry of an earlier run of this object.
    // get_result and stop_execution use this pair, so several pipelines can run side by side
    // without reading each other's queue.
    registry()[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = py::make_tuple(queue, proc);
    try {
        // Pickling happens in this call, so a pipeline or data that cannot be pickled fails here.
        // No child is working then, and the object is released for another attempt.
        proc.attr("start")();
    } catch (py::error_already_set &) {
        self.attr("_current_execution_state") = -1;
        throw;
    }
}

// What the run's child left named after it (the memmapping folders of its pools, their named
// semaphores), once it has ended: a child killed (stop_execution's SIGTERM, any other signal)
// runs no exit hook, and one killed as a pool made its folder had not yet told its resource
// tracker, which would remove it.  A child still running is left as it is.
void remove_child_leftovers(py::handle proc) {
    py::object pid = proc.attr("pid");
    // A process that was not started has no pid, and one still running has no exit code. In both
    // cases there is nothing to remove yet.
    if (pid.is_none() || py::object(proc.attr("exitcode")).is_none()) return;
    zp::remove_leftovers_of_ended(static_cast<pid_t>(pid.cast<long long>()));
}

// Takes at most one item from the queue per call. A full result completes the run, a partial one
// is handed back with the state still "started", a reported failure releases the object, and an
// empty queue gives None or a further wait, depending on `block`.
py::object get_result(py::object self, py::object block, py::object verbosity) {
    py::object log = logger();
    std::string st = state_text(self);
    if (st == "started") {
        py::object run = own_run(self);
        if (run.is_none())
            zp::raise(PyExc_NameError, "name 'result_queue' is not defined: no asynchronous run of this pipeline "
                                       "is in progress, so there is no result to collect");
        py::object queue = run[py::int_(0)], proc = run[py::int_(1)];
        py::object empty = core().attr("queue").attr("Empty");
        py::object item;
        while (true) {
            try {
                // A blocking wait is cut into half-second pieces because an unlimited get would
                // not notice that the child has died. After each piece the process is examined
                // below.
                item = py::bool_(block) ? queue.attr("get")(py::arg("block") = true, py::arg("timeout") = 0.5)
                                        : queue.attr("get")(py::arg("block") = false);
                break;
            } catch (py::error_already_set &e) {
                // Other errors, such as an item that cannot be unpickled, are passed on; an empty
                // queue is the only one that means "try again".
                if (!e.matches(empty)) throw;
                const bool ended = !py::bool_(proc.attr("is_alive")());
                // a poll that does not wait says only that nothing is there; the run stays "started"
                if (!py::bool_(block)) {
                    if (ended) remove_child_leftovers(proc);
                    return py::none();
                }
                // a child that ended has put all it will: a wait for more would never return
                if (ended && py::bool_(queue.attr("empty")())) {
                    self.attr("_current_execution_state") = -1;
                    remove_child_leftovers(proc);
                    zp::raise(PyExc_RuntimeError, "the asynchronous search ended without a complete result");
                }
            }
        }
        // Testing the item before its first element keeps an empty item from raising an
        // IndexError. A non-empty first element means estimators have arrived.
        if (py::bool_(item) && py::bool_(item[py::int_(0)])) {
            self.attr("best_estimators") = item[py::int_(0)];
            self.attr("best_scores") = item[py::int_(1)];
            // One score per path marks a complete result. With 12 paths and 5 scores the item is
            // partial: it is stored and returned as it came, without _post_exec, and a later call
            // can fetch the next one.
            if (zp::length(self.attr("best_scores")) == zp::length(graph(self).attr("paths"))) {
                self.attr("_current_execution_state") = 1;
                kPostExec(self, verbosity);
                return py::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
            }
        } else if (zp::length(item) > 2) {
            // the child failed: the object is free for a new run
            self.attr("_current_execution_state") = -1;
        }
        return item;
    }
    if (st == "completed") {
        log.attr("warning")("The pipeline execution has finished.");
        return py::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
    }
    log.attr("warning")("The pipeline execution has not started.");
    return py::none();
}

// How long stop_execution waits for the search's child after SIGTERM, and again after SIGKILL.
constexpr double kStopWaitSeconds = 10.0;

// Ends the child in steps: SIGTERM, then SIGKILL if it is still alive. The waits add up to about 1
// + 10 + 10 + 1 = 22 seconds at most. The state is left alone, so items already on the queue can
// still be collected by get_result.
void stop_execution(py::object self) {
    try {
        py::object run = own_run(self);
        // Without a run of its own the object falls back on the module's `task`. Before the first
        // asynchronous run that attribute does not exist, and the resulting AttributeError is
        // absorbed by the handler below.
        py::object proc = run.is_none() ? core().attr("task") : py::object(run[py::int_(1)]);
        py::object sleep = zp::import_attr("time", "sleep");
        if (py::bool_(proc.attr("is_alive")())) {
            proc.attr("terminate")();
            sleep(1);
            // a child that does not end on SIGTERM (its handler busy, the signal blocked) is killed
            // once kStopWaitSeconds have passed: the wait for it is bounded
            proc.attr("join")(py::arg("timeout") = kStopWaitSeconds);
            // join with a time-out returns without an error when the time has passed, so whether
            // the child ended has to be asked separately.
            if (py::bool_(proc.attr("is_alive")())) {
                proc.attr("kill")();
                proc.attr("join")(py::arg("timeout") = kStopWaitSeconds);
            }
            sleep(1);
        }
        remove_child_leftovers(proc);
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
    }
}

// ---- reports -----------------------------------------------------------------------

py::dict summary(py::object self, py::object enable_param_grid, py::object is_auto) {
    py::dict out;
    py::object g = graph(self);
    py::list stages(g.attr("stages"));
    const std::size_t S = stages.size();
    out["total_stage"] = S;
    // Python integers are used for the counts because products over many stages or parameters can
    // exceed 64 bits.
    py::int_ nodes(0), product(1);
    for (std::size_t i = 0; i < S; ++i) {
        py::int_ n(zp::length(stages[i]));
        nodes = py::int_(nodes + n);
        // Each stage but the last counts one extra choice, that of leaving the stage out. Stages
        // of 2, 3 and 2 nodes give (2+1) * (3+1) * 2 = 24, while total_nodes is 7. Without stages
        // the product stays 1.
        product = py::int_(product * (i + 1 < S ? py::int_(n + py::int_(1)) : n));
    }
    out["total_nodes"] = nodes;
    out["total_paths"] = zp::length(g.attr("paths"));
    // The product is reported only with is_auto; otherwise the number of pipelines equals the
    // number of paths in the graph.
    out["total_pipelines"] = py::bool_(is_auto) ? py::object(product) : py::object(out["total_paths"]);
    if (py::bool_(enable_param_grid)) {
        py::int_ count(0);
        py::object grid = self.attr("param_grid");
        if (py::bool_(grid)) {
            py::object gen = zp::import_attr("zentra_ts_libs.deps.drell.utils.pipe_tools", "gen_pipeline_and_grid");
            py::list pair(gen(self.attr("paths"), grid));
            if (pair.size() != 2)
                zp::raise(PyExc_ValueError, pair.size() > 2 ? "too many values to unpack (expected 2)"
                                                            : "not enough values to unpack (expected 2)");
            for (py::handle one : pair[1]) {
                py::object items = py::reinterpret_borrow<py::object>(one).attr("items")();
                if (zp::length(one) == 0) {
                    count = py::int_(count + py::int_(1));
                    continue;
                }
                py::int_ factor(1);
                // The combinations of one path are the product of its value counts: three values
                // for one parameter and two for another give 6. An empty value list is left out,
                // since a factor of 0 would wipe out the whole path. A path without parameters
                // still counts as one pipeline.
                for (py::handle kv : items) {
                    py::ssize_t k = zp::length(py::reinterpret_borrow<py::object>(kv)[py::int_(1)]);
                    if (k > 0) factor = py::int_(factor * py::int_(k));
                }
                count = py::int_(count + factor);
            }
        }
        out["total_pipelines_with_parameter_instantaneous"] = count;
    }
    return out;
}

// Example with top_k 2: scores 0.5, 0.9 and 0.7 give the threshold 0.7, so two paths qualify. A
// node occurring in both gets 2/2 = 1.0, a node in one of them 0.5. A top_k of zero or less
// returns an empty list, other calls a dictionary.
py::object result_analysis(py::object self, std::int64_t top_k) {
    if (top_k <= 0) return py::list();
    py::object np = core().attr("np");
    py::list scores(self.attr("best_scores"));  // TypeError for None, as iterating it
    py::list kept;
    // The comparison is false for NaN, so this keeps the scores of any sign and drops those of
    // failed paths.
    for (py::handle s : scores)
        if (py::bool_(np.attr("abs")(s) >= py::int_(0))) kept.append(s);
    py::dict out;
    if (kept.empty()) return out;
    py::object sorted = np.attr("sort")(kept);
    py::object threshold = sorted[py::int_(0)];
    // The sort is ascending, so index -top_k is the top_k-th best score. With top_k or fewer
    // usable scores the smallest one stays the threshold, and every path with a usable score
    // qualifies.
    if (static_cast<std::int64_t>(kept.size()) > top_k) threshold = sorted[py::int_(-top_k)];
    py::list paths(graph(self).attr("paths"));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        py::object s = scores[i];  // IndexError when a path has no score entry
        // Written as a negated >= so that a NaN score is skipped as well; testing s < threshold
        // would let it through. Paths tied with the threshold all qualify, so a share can exceed
        // 1.
        if (!py::bool_(s >= threshold)) continue;
        for (py::handle step : paths[i]) {
            py::object name = py::reinterpret_borrow<py::object>(step)[py::int_(0)];
            out[name] = out.contains(name) ? py::object(py::int_(out[name]) + py::int_(1)) : py::object(py::int_(1));
        }
    }
    py::dict result;
    // The divisor is top_k even when fewer paths qualified: a node in both of two scored paths
    // gets 2/5 = 0.4 with the default top_k of 5.
    for (auto kv : out) result[kv.first] = py::float_(kv.second.cast<double>() / (static_cast<double>(top_k) * 1.0));
    return result;
}

// Each value is turned into text by Python's str, so attributes that are still None appear as
// "None" and the description also works on a new pipeline.
py::str describe(py::object self) {
    auto text = [&](const char *attr) { return py::str(self.attr(attr)).cast<std::string>(); };
    return py::str(py::str(self.attr("__class__").attr("__name__")).cast<std::string>() +
                   "(Pipeline Id=" + text("pipeline_id") + ", Stages=" + text("stages") +
                   ", Id Column=" + text("id_column") + ", Time Column=" + text("time_column") +
                   ", Label Column=" + text("label_column") + ", Label Prefix=" + text("label_prefix") +
                   ", Cross Validation=" + text("cv") + ", Scoring=" + text("scoring") +
                   ", Best Estimator=" + text("best_estimator") + ", Best Score=" + text("best_score") + ")");
}

// ---- use of the best estimator ------------------------------------------------------

py::object require_best(py::object self, const char *text) {
    // A guard for the methods that use the best estimator. It is called before the data is
    // prepared, so a missing estimator is reported first, with a message fitting the method.
    py::object best = self.attr("best_estimator");
    if (best.is_none()) zp::raise(PyExc_Exception, text);
    return best;
}

// The @0 and @1 stand for default values supplied as objects at registration, in that order: the
// processor count and an empty grid. execute and execute_async share this text, so both take the
// same arguments.
constexpr const char *kExecuteSig =
    "(self, X, y=None, exectype='single_node_complete_search', n_jobs=@0, pre_dispatch='2*n_jobs', "
    "verbosity='low', param_grid=@1, num_option_per_pipeline=10, max_eval_time_minute=2, upload_data=True, "
    "random_state=None, total_execution_time=10)";
// row_args fills these parameters by position up to `verbosity`. The trailing result_queue stays
// None in a synchronous run, and that selects the plain back-end function.
constexpr const char *kCallSig =
    "(self, X, y, param_grid, num_option_per_pipeline, n_jobs, pre_dispatch, mode, max_eval_time_minute, "
    "random_state, total_execution_time, verbosity, result_queue=None)";
constexpr const char *kServerlessSig =
    "(self, X, y, param_grid, num_option_per_pipeline, n_jobs, pre_dispatch, mode, max_eval_time_minute, "
    "random_state, total_execution_time, verbosity, upload_data, result_queue=None)";

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The search pipeline: stages of alternative techniques searched path by path over parameter grids.";
    // These modules become attributes of this one because the functions above fetch them through
    // core(), for example core().attr("copy"). Removing a name here breaks such a lookup only when
    // the function runs.
    for (const char *name : {"collections", "copy", "logging", "multiprocessing", "warnings", "queue"})
        m.attr(name) = zentra::py::import_module(name);
    m.attr("np") = zentra::py::import_module("numpy");
    m.attr("BaseEstimator") = zp::import_attr("sklearn.base", "BaseEstimator");
    m.attr("Pipeline") = zp::import_attr("sklearn.pipeline", "Pipeline");
    m.attr("DRELLGraph") = zp::import_attr("zentra_ts_libs.deps.drell.pipeline.graph", "DRELLGraph");
    m.attr("DRELLParamGrid") = zp::import_attr("zentra_ts_libs.deps.drell.pipeline.search_param_grid", "DRELLParamGrid");
    m.attr("pipe_tools") = zentra::py::import_module("zentra_ts_libs.deps.drell.utils.pipe_tools");
    m.attr("data_label_split") = zp::import_attr("zentra_ts_libs.deps.drell.utils.data_split_tools", "data_label_split");
    m.attr("GraphType") = m.attr("pipe_tools").attr("GraphType");
    m.attr("verbosity_to_verbose_mapping") = m.attr("pipe_tools").attr("verbosity_to_verbose_mapping");
    m.attr("LOGGER") = zentra::py::import_module("logging").attr("getLogger")(m.attr("__name__"));
    // Lives in the module rather than on the pipelines because queues and processes cannot be
    // pickled with an object that is sent to a child.
    m.attr("_async_runs") = py::dict();
    zp::exception_class(m, "PipelineSearchError", PyExc_Exception,
                        "Raised for an execution type without a back-end, labels given twice, and a model type "
                        "the pipeline cannot hold. It is an ordinary Exception.");
    zp::def(m, "_run_child", "(pipeline, method, args)", &run_child,
            "The child process of an asynchronous run: the back-end method with its queue; a failure puts "
            "([], [], error text).");

    // Asked once, when the module is loaded, and used as the default n_jobs of execute and
    // execute_async from then on.
    py::object cpu = zentra::py::import_module("multiprocessing").attr("cpu_count")();
    py::object grid_cls = m.attr("DRELLParamGrid");
    py::object default_type = m.attr("GraphType").attr("Default").attr("value");

    zp::ClassBuilder c(m, "DRELLPipeline", {m.attr("BaseEstimator"), zentra::py::import_module("builtins").attr("object")},
                       "A search pipeline built on the ideas of scikit-learn's and PySpark's pipelines: steps are "
                       "assembled and cross-validated together while parameters change, but each step may hold "
                       "several techniques; every combination of techniques across the steps is tried as a path, "
                       "and for each path the parameter settings of a DRELLParamGrid are tried.\n\n"
                       "Example: pipeline = DRELLPipeline(); pipeline.set_stages([[PCA()], [LogisticRegression(), "
                       "SVC()]]); pipeline.execute(X_train, y_train); pipeline.fit(X_train, y_train); "
                       "pipeline.predict(X_test). A single frame that includes the target is described with "
                       "add_input_meta_data (an id column and a label column).\n\n"
                       "Errors of the kind PipelineSearchError (\"Execution method not supported\", the "
                       "multiple-labels error, \"Model type not supported\") are ordinary exceptions.");
    c.attr("SOURCE_NODE_LABEL", py::str("Start"));
    c.init("(self, graphtype=@0)", {default_type}, [grid_cls](zp::Args &a) {
        py::object self = a["self"];
        py::object gt = a["graphtype"];
        py::dict d = self.attr("__dict__");
        // Clearing the attributes makes a second __init__ call on the same object equal to a new
        // construction, with no result or setting left over.
        d.attr("clear")();
        py::module_ mod = core();
        self.attr("number_of_combinations") = 0;
        self.attr("pipeline_id") = mod.attr("pipe_tools").attr("create_pipeline_id")();
        self.attr("cv") = 3;
        for (const char *n : {"groups", "best_score", "best_estimator", "scoring", "best_estimators", "best_scores",
                              "best_scores_std", "best_fit_time", "best_score_time",
                              "execution_time_for_best_estimators", "activations", "time_column", "id_column",
                              "label_column", "label_prefix"})
            self.attr(n) = py::none();
        self.attr("param_grid") = grid_cls(py::arg("gridtype") = "empty");
        self.attr("_cross_val_score") = py::none();
        self.attr("_pipeline_type") = mod.attr("Pipeline");
        self.attr("_pipeline_init_param") = py::dict();
        // Stored under the constructor's argument name because scikit-learn's get_params,
        // inherited from BaseEstimator, reads each constructor parameter from the attribute of the
        // same name.
        self.attr("graphtype") = gt;
        self.attr("_drellgraph") = mod.attr("DRELLGraph")(py::arg("graphtype") = gt);
        self.attr("_evn_config") = py::dict();
        self.attr("single_node_n_jobs") = py::none();
        // The keys are the numbers kept in _current_execution_state. state_text looks them up
        // here, so a new state needs an entry before it is assigned.
        py::dict states;
        states[py::int_(-1)] = "not started";
        states[py::int_(0)] = "started";
        states[py::int_(1)] = "completed";
        self.attr("_execution_states") = states;
        self.attr("_current_execution_state") = -1;
    });
    c.property("_is_execution_finished", [](py::object self) { return py::str(state_text(self)); },
               "The name of the current execution state: \"not started\", \"started\" or \"completed\".");
    c.def("add_input_meta_data", "(self, time_column=None, id_column=None, label_column=None, label_prefix=None)",
          [](py::object self, py::object t, py::object i, py::object l, py::object p) {
              self.attr("time_column") = t;
              self.attr("id_column") = i;
              self.attr("label_column") = l;
              self.attr("label_prefix") = p;
          },
          "Stores the four column descriptions (an omitted one as None).");
    // These setters differ only in names, so one loop registers them. The argument name is part of
    // the Python interface, because callers may pass it by keyword.
    struct Setter { const char *name, *arg, *attr; };
    for (Setter s : {Setter{"set_cross_validation", "obj", "cv"}, Setter{"set_cross_val_score", "cross_val_score", "_cross_val_score"},
                     Setter{"set_pipeline_type_for_path", "pipeline_type", "_pipeline_type"},
                     Setter{"set_pipeline_init_param_for_path", "pipeline_init_param", "_pipeline_init_param"},
                     Setter{"set_groups", "groups", "groups"}, Setter{"set_scoring", "scoring", "scoring"}}) {
        // Copied so that each registered function owns its attribute name after the loop variable
        // is gone.
        std::string attr = s.attr;
        c.def(s.name, std::string("(self, ") + s.arg + ")",
              [attr](py::object self, py::object v) { self.attr(attr.c_str()) = v; },
              std::string("Stores the argument unchanged in `") + s.attr + "`.");
    }
    c.def("set_best_estimator", "(self, obj)",
          [](py::object self, py::object obj) {
              self.attr("best_estimator") = obj;
              // The earlier score belonged to another estimator, so keeping it would pair the new
              // one with a number it did not earn.
              self.attr("best_score") = py::none();
          },
          "Puts `obj` in place as the best estimator and clears `best_score`.");
    c.def("set_param_grid", "(self, obj)", [](py::object self, py::object v) { self.attr("param_grid") = v; },
          "Stores the argument unchanged in `param_grid`.");
    c.def("get_best_estimator", "(self)", [](py::object self) { return self.attr("best_estimator"); });
    c.def("set_stages", "(self, stages)",
          [](py::object self, py::object stages) { graph(self).attr("set_stages")(stages); },
          "Hands the stage list to the graph.");
    c.def("create_graph", "(self)",
          [](py::object self) {
              py::object warnings = core().attr("warnings");
              // The context manager is driven by hand: its __exit__ restores the caller's warning
              // filters and has to run on the error path as well. The drawing itself is made after
              // that, so its own warnings follow the caller's filters.
              py::object catcher = warnings.attr("catch_warnings")();
              catcher.attr("__enter__")();
              try {
                  warnings.attr("simplefilter")("always", zentra::py::import_module("builtins").attr("DeprecationWarning"));
                  warnings.attr("warn")("create_graph() method is deprecated. Use drellgraph.asimage() instead",
                                        zentra::py::import_module("builtins").attr("DeprecationWarning"),
                                        py::arg("stacklevel") = 2);
              } catch (py::error_already_set &) {
                  catcher.attr("__exit__")(py::none(), py::none(), py::none());
                  throw;
              }
              catcher.attr("__exit__")(py::none(), py::none(), py::none());
              return graph(self).attr("asimage")();
          },
          "Deprecated: the graph's drawing (drellgraph.asimage()), after a DeprecationWarning shown on every call.");
    c.def("set_environment_config", "(self, evn_conf)",
          [](py::object self, py::object v) { self.attr("_evn_config") = v; },
          "Stores the environment configuration (the caller's dictionary itself).");
    c.property("paths", [](py::object self) { return graph(self).attr("paths"); }, "The graph's paths.");
    c.property("drellgraph", [](py::object self) { return graph(self); }, "The stage graph itself.");
    c.property("stages", [](py::object self) { return graph(self).attr("stages"); }, "The graph's stages.");
    c.def("summary", "(self, enable_param_grid=False, is_auto=False)", &summary,
          "Counts of the search space: stages, candidate nodes, paths, pipelines and, with enable_param_grid, "
          "parameter combinations (an empty grid counts one, parameters without values are skipped).");
    c.def(kSpecialTransforms);
    c.def("run_fit_on_all_paths", "(self, X, y=None)",
          [](py::object self, py::object X, py::object y) {
              py::object ests = self.attr("best_estimators");
              // Covers both None, from a pipeline that has not run, and the empty list that
              // pre_exec leaves.
              if (ests.is_none() || !py::bool_(ests)) zp::raise(PyExc_Exception, "best_estimators not found. Please execute the pipeline.");
              py::object log = logger();
              log.attr("debug")(py::str(ests));
              py::list out;
              for (py::handle e : ests) {
                  py::object est = py::reinterpret_borrow<py::object>(e);
                  // Tested one pipeline at a time inside the loop, so pipelines before the first
                  // one with several steps have already been fitted when this raises.
                  if (zp::length(est.attr("steps")) > 1) zp::raise(PyExc_Exception, "Pipeline with only one layer supported.");
                  est.attr("fit")(X, y);
                  for (py::handle step : est.attr("steps")) {
                      log.attr("debug")("appending %s", py::str(step));
                      out.append(py::reinterpret_borrow<py::object>(step)[py::int_(1)]);
                  }
              }
              return out;
          },
          "Fits every path's best pipeline (one step each) in place and returns their estimators.");
    c.def("execute_async", kExecuteSig, [](zp::Args &a) { execute_async(a["self"], a); },
          "Runs the search of `execute` in a child process (a forkserver context: the object, X and y must "
          "pickle); collect it with get_result. A run refused because one is in progress raises RuntimeError.",
          {cpu, grid_cls(py::arg("gridtype") = "empty")});
    c.def("get_result", "(self, block=False, verbosity='low')", &get_result,
          "The result of the asynchronous run: (best_estimator, best_score) once complete, a partial or failed "
          "item as it came, or None when nothing is on the queue (block=True waits instead); a poll that does not "
          "wait leaves the state \"started\", also after the child has ended (stop_execution, a child killed, or "
          "one that ended without its result). A blocking poll that finds the child ended and nothing left on "
          "the queue raises RuntimeError \"the asynchronous search ended without a complete result\" instead of "
          "waiting forever, and sets the state to \"not started\", so that the object can run again. A poll that "
          "finds the child ended first removes what it left named after it in the shared-memory and temporary "
          "folders (its pools' memmapping folders and semaphores). After a completed run it returns the same "
          "pair with a warning; before any run (and after that blocking poll), None with a warning.");
    c.def("get_best_results", "(self, best_estimators, best_scores)", &best_results,
          "The first path with the NaN-ignoring maximum score: (deep copy of its estimator, score), or (None, None).");
    c.def("stop_execution", "(self)", &stop_execution,
          "Ends the child process of the asynchronous run (SIGTERM, then waits for it) and removes what it left "
          "named after it in the shared-memory and temporary folders; returns None. The state stays "
          "\"started\": get_result(block=False) then takes, one per call, what the child put before it ended, "
          "then returns None; a new run is refused until a complete item has been taken or a blocking "
          "get_result has raised RuntimeError \"the asynchronous search ended without a complete result\" "
          "(which sets the state to \"not started\"). Errors of the kind Exception (no run) are ignored.");
    c.def(kPreExec);
    c.def(kPostExec);
    c.def("_call_drell_single_node_functional_dag", "(self, X, param_grid, total_execution_time, result_queue=None)",
          [](zp::Args &a) { call_single_node_dag(a["self"], a); });
    c.def("_call_drell_spark_functional_dag", "(self, X, param_grid, total_execution_time, result_queue=None)",
          [](zp::Args &) { call_spark("exploration.drell_spark_transform", "drell_spark_transform"); },
          "The functional-DAG run on Spark (needs PySpark).");
    c.def("_call_drell_single_node_search", kCallSig, [](zp::Args &a) { call_single_node(a["self"], a); },
          "The in-process search back-end.");
    c.def("_call_spark_node_search", kCallSig, [](zp::Args &) { call_spark("drell_spark_search", "drell_spark_search"); },
          "The search on Spark (needs PySpark).");
    // Each name listed here needs a row in other_backends(), where call_other finds the module and
    // keywords. The name is copied into the function because the registration outlives the loop.
    for (const char *name : {"_call_bayesian_search", "_call_evolutionary_search", "_call_rbfopt_search",
                             "_call_hyperband_search", "_call_dummy_search", "_call_ray_search"}) {
        std::string method = name;
        c.def(name, kCallSig, [method](zp::Args &a) { call_other(a["self"], a, method); });
    }
    // Registered apart from the loop because its signature has upload_data in front of the queue.
    c.def("_call_serverless_search", kServerlessSig,
          [](zp::Args &a) { call_other(a["self"], a, "_call_serverless_search"); });
    c.def("_call_custom_search", "(self)", [](py::object) {});
    c.def("execute", kExecuteSig, [](zp::Args &a) { return execute(a["self"], a); },
          "Runs the search and returns (best_estimator, best_score). A run refused because one is in progress "
          "raises RuntimeError after the warning; a failed run leaves the object ready for a new one. When the "
          "in-process back-end's total_execution_time ran out, a UserWarning tells how many of the paths it "
          "evaluated and scored (and that no best estimator was chosen, when none was).",
          {cpu, grid_cls(py::arg("gridtype") = "empty")});
    c.def("get_best_model", "(self)", [](py::object self) {
        logger().attr("warning")("Deprecated: Instead of this use get_best_estimator method.");
        return self.attr("best_estimator");
    });
    c.def("get_best_score", "(self)", [](py::object self) { return self.attr("best_score"); });
    c.def("set_best_model", "(self, pipeline)", [](py::object self, py::object p) {
        logger().attr("warning")("Deprecated: Instead of this use set_best_estimator method.");
        // Stricter than set_best_estimator: only an instance of scikit-learn's Pipeline is
        // accepted, and the test comes before the assignments, so a refused model leaves the
        // present one in place.
        if (!py::isinstance(p, core().attr("Pipeline"))) zp::raise_object(search_error("Model type not supported"));
        self.attr("best_estimator") = p;
        self.attr("best_score") = py::none();
    });
    c.def("get_best_estimators_and_scores", "(self)",
          [](py::object self) { return py::make_tuple(self.attr("best_estimators"), self.attr("best_scores")); });
    c.def("fit", "(self, X, y=None, **kwargs)", [](py::object self, py::object X, py::object y, py::object) {
        py::object best = require_best(self, "fit should be a called only if best_estimator is initialized or generated.");
        py::tuple pair = kSpecialTransforms(self, X, y);
        return best.attr("fit")(pair[0], pair[1]);
    }, "Fits the best estimator on the prepared data and returns what its fit returns.");
    c.def("predict", "(self, X, **kwargs)", [](py::object self, py::object X, py::object kw) {
        py::object best = require_best(self, "Train the model first by calling execute/fit method");
        // y is passed as None because there is nothing to learn from. If X still holds the label
        // column it is dropped here, so the same frame can serve for fitting and for prediction.
        py::tuple pair = kSpecialTransforms(self, X, py::none());
        return best.attr("predict")(pair[0], **py::dict(kw));
    });
    c.def("predict_proba", "(self, X, **kwargs)", [](py::object self, py::object X, py::object) {
        py::object best = require_best(self, "Train the model first by calling execute/fit method");
        py::tuple pair = kSpecialTransforms(self, X, py::none());
        return best.attr("predict_proba")(pair[0]);
    });
    c.def("score", "(self, X, y=None)", [](py::object self, py::object X, py::object y) -> py::object {
        py::object best = require_best(self, "Train the model first by calling execute/fit method");
        py::tuple pair = kSpecialTransforms(self, X, y);
        py::object scoring = self.attr("scoring");
        // A callable is tried first and is called the scikit-learn way, as scorer(estimator, X,
        // y). A name is checked against scikit-learn's list before it is looked up, and None or an
        // empty value leaves the matter to the estimator's own score method.
        if (PyCallable_Check(scoring.ptr())) return scoring(best, pair[0], pair[1]);
        if (py::bool_(scoring)) {
            py::object names = zp::import_attr("sklearn.metrics", "get_scorer_names")();
            if (!zp::contains(names, scoring)) zp::raise(PyExc_Exception, "Scoring option is not supported");
            return zp::import_attr("sklearn.metrics", "get_scorer")(scoring)(best, pair[0], pair[1]);
        }
        return best.attr("score")(pair[0], pair[1]);
    }, "The configured scoring of the best estimator: a callable, a scorer name, or its own score.");
    c.def("pipeline_graph_result_analysis", "(self, top_k=5)", &result_analysis,
          "How often each node occurs among the paths scoring at least the top_k-th best score, over top_k.");
    c.def("__str__", "(self)", &describe, "One line describing the pipeline.");
    // Goes through Python's str, so a subclass that overrides __str__ changes both texts.
    c.def("__repr__", "(self)", [](py::object self) { return py::str(self); });
    c.def("get_best_pipelines", "(self)", [](py::object) {});
    c.finish();
}
