// The dummy back-end: every path evaluated once, at the parameters its steps already
// have, by the in-process search engine.
#include "zentra/domain/search_arguments.hpp"
#include "zentra/parallel/budget_clock.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// Calls the engine once per path rather than once for all, which lets it time each path and charge
// them in turn to one shared time budget. The single-entry results are gathered into lists in path
// order, with a status record beside each. Both entry points share this loop; the async one also
// puts results on its queue after each path.
constexpr const char *kEngine = "zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search";
using zentra::parallel::budget_clock;

py::object run(zp::Args &a, py::object queue, const char *func) {
    py::object search = zentra::py::import_module(kEngine).attr("drell_single_node_search");
    py::object isnan = zp::import_attr("math", "isnan");
    py::list ests, scores, stds, seconds, status;
    std::int64_t combinations = 0;
    const double start_all = budget_clock();
    const double total = zp::minutes_argument(a["total_execution_time"], func, "total_execution_time");
    // Called only for its check: a bad value is reported under this entry point's name before any
    // path runs.
    zp::minutes_argument(a["max_eval_time_minute"], func, "max_eval_time_minute");
    std::size_t k = 0;
    for (py::handle path : a["paths"]) {
        zp::check_interrupt();
        py::list one;
        one.append(path);
        double start = budget_clock();
        // The engine starts a new budget at each call, so it gets only what remains: with 10
        // minutes in total and 150 seconds used, left is 7.5. A negative total stays -1, meaning
        // no limit.
        double left = total < 0 ? -1.0 : total - (start - start_all) / 60.0;
        py::tuple r;
        // A path reached after the budget is spent still goes to the engine, with a zero budget,
        // so that it gets its entry in every list and the lists stay aligned with the paths.
        if (total >= 0 && left <= 0) {
            r = search(a["X"], a["y"], py::arg("paths") = one, py::arg("cv") = a["cv"], py::arg("scorer") = a["scorer"],
                       py::arg("total_execution_time") = 0.0, py::arg("groups") = a["groups"]);
        } else {
            // Without a grid the engine builds one empty setting, so set_params changes nothing
            // and the steps keep their own values.
            r = search(a["X"], a["y"], py::arg("param_grid") = py::none(), py::arg("paths") = one,
                       py::arg("cv") = a["cv"], py::arg("scorer") = a["scorer"], py::arg("groups") = a["groups"],
                       py::arg("max_eval_time_minute") = a["max_eval_time_minute"],
                       py::arg("total_execution_time") = left, py::arg("random_state") = a["random_state"]);
        }
        // One path went in, so entry 0 is its result; r[2] is a plain count and is summed instead.
        ests.append(py::list(r[0])[0]);
        scores.append(py::list(r[1])[0]);
        stds.append(py::list(r[3])[0]);
        combinations += r[2].cast<std::int64_t>();
        seconds.append(budget_clock() - start);
        py::dict record;
        record["path"] = k++;
        // The engine reports a failed or unreached path as a NaN score instead of raising, so "no
        // score" covers both.
        record["status"] = py::bool_(isnan(py::list(r[1])[0])) ? "no score" : "scored";
        status.append(record);
        if (!queue.is_none()) queue.attr("put")(py::make_tuple(py::list(ests), py::list(scores)));
    }
    return py::make_tuple(ests, scores, combinations, stds, seconds, status);
}

// The closing parenthesis is left off so that the async registration can append result_queue.
constexpr const char *kSig =
    "(X, y=None, total_execution_time=-1, param_grid=None, num_option_per_pipeline=10, paths=[], cv=3, "
    "scorer=None, max_eval_time_minute=-1, mode='random', groups=None, cross_val_score=None, evn_config=None, "
    "random_state=None, verbosity='low'";

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The dummy search back-end: each path evaluated once at its own parameters.";
    zp::def(m, "drell_dummy_search", std::string(kSig) + ")", [](zp::Args &a) { return run(a, py::none(), "drell_dummy_search"); },
            "Cross-validates every path once at its own parameters (the grid is not searched): returns "
            "(best_estimators, best_scores, number_of_combinations, best_scores_std, per-path seconds, per-path "
            "status records {'path', 'status'}).");
    zp::def(m, "drell_dummy_search_async", std::string(kSig) + ", result_queue=None)",
            [](zp::Args &a) { run(a, a["result_queue"], "drell_dummy_search_async"); },
            "The search of drell_dummy_search, putting (estimators, scores) on result_queue as paths finish.");
}
