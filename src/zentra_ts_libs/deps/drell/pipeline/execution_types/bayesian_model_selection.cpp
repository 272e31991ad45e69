// The Bayesian model-selection back-end.  Without an optimiser library of its own it runs
// the in-process search engine in random mode: per path, num_option_per_pipeline settings sampled
// from the path's sub-grid, seeded by random_state.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Forwards both entry points to the Python-level engine module, with the mode fixed to "random". A
// None queue selects the engine function that returns its result tuple; any other queue selects
// the async one, which delivers through the queue. Sampling, cross-validation and refitting all
// happen in the engine, so nothing is kept here between calls.
constexpr const char *kEngine = "zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search";

py::object run(zp::Args &a, py::object queue) {
    py::module_ engine = py::module_::import(kEngine);
    py::object n = a["num_option_per_pipeline"], max_eval = a["max_eval_time_minute"];
    // Groups and the total time budget stay at the engine's defaults, so only max_eval_time_minute
    // limits the time. The sample count is an upper bound: a sub-grid of lists with 3 x 2 values
    // has 6 settings, so asking for 10 yields 6.
    if (queue.is_none())
        return engine.attr("drell_single_node_search")(
            a["X"], a["y"], py::arg("param_grid") = a["param_grid"], py::arg("num_option_per_pipeline") = n,
            py::arg("n_jobs") = a["n_jobs"], py::arg("pre_dispatch") = a["pre_dispatch"], py::arg("paths") = a["paths"],
            py::arg("cv") = a["cv"], py::arg("scorer") = a["scorer"], py::arg("mode") = "random",
            py::arg("max_eval_time_minute") = max_eval, py::arg("random_state") = a["random_state"],
            py::arg("verbosity") = a["verbosity"]);
    // These arguments are positional and must follow the order of the engine's signature. The
    // first None stands for groups, -1 means no total budget, and the None for pipeline_type makes
    // the engine use scikit-learn's Pipeline.
    engine.attr("drell_single_node_search_async")(a["X"], a["y"], a["param_grid"], n, a["n_jobs"], a["pre_dispatch"],
                                                  a["paths"], a["cv"], a["scorer"], "random", py::none(), max_eval,
                                                  a["random_state"], -1, py::none(), py::none(), a["verbosity"],
                                                  py::none(), queue);
    return py::none();
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The Bayesian model-selection back-end (a seeded random search over each path's grid).";
    zp::def(m, "bayesian_search", "(X, y=None, param_grid=None, paths=[], cv=3, scorer=None, pre_dispatch='2*n_jobs', n_jobs=1, num_option_per_pipeline=10, max_eval_time_minute=-1, random_state=None, verbosity='low')", [](zp::Args &a) { return run(a, py::none()); },
            "A seeded random search of every path (the in-process engine in mode 'random'): returns "
            "(best_estimators, best_scores, number_of_combinations, best_scores_std), one entry per path.");
    zp::def(m, "bayesian_search_async", "(X, y=None, param_grid=None, paths=[], cv=3, scorer=None, pre_dispatch='2*n_jobs', n_jobs=1, num_option_per_pipeline=10, max_eval_time_minute=-1, random_state=None, verbosity='low', result_queue=None)", [](zp::Args &a) { run(a, a["result_queue"]); },
            "The search of bayesian_search, putting (estimators, scores) on result_queue as paths finish.");
}
