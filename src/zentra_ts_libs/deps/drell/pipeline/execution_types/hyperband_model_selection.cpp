// The hyperband model-selection back-end.  Without an optimiser library of its own it runs
// the in-process search engine in random mode: per path, num_option_per_pipeline settings sampled
// from the path's sub-grid, seeded by random_state.
#include "zentra/py/module.hpp"
#include "zentra/domain/random_search_backend.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

py::object run(zp::Args &a, py::object queue, const char *func) {
    return zp::run_random_search(a, a["num_option_per_pipeline"], py::object(py::int_(-1)), queue, func);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The hyperband model-selection back-end (a seeded random search over each path's grid).";
    zp::def(m, "hyperband_search", "(X, y=None, param_grid=None, paths=[], cv=3, scorer=None, pre_dispatch='2*n_jobs', n_jobs=1, num_option_per_pipeline=10, random_state=None, verbosity='low')", [](zp::Args &a) { return run(a, py::none(), "hyperband_search"); },
            "A seeded random search of every path (the in-process engine in mode 'random'): returns "
            "(best_estimators, best_scores, number_of_combinations, best_scores_std), one entry per path.");
    zp::def(m, "hyperband_search_async", "(X, y=None, param_grid=None, paths=[], cv=3, scorer=None, pre_dispatch='2*n_jobs', n_jobs=1, num_option_per_pipeline=10, random_state=None, verbosity='low', result_queue=None)", [](zp::Args &a) { run(a, a["result_queue"], "hyperband_search_async"); },
            "The search of hyperband_search, putting (estimators, scores) on result_queue as paths finish.");
}
