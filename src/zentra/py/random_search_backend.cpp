/*
 * Hands one random search to the Python engine, with queue choosing the way: without one the
 * caller gets the engine's result, with one the queue is passed on to the async function and the
 * caller gets None.
 */
#include "zentra/py/random_search_backend.hpp"

namespace zentra::py {

py::object run_random_search(Args &a, py::object n, py::object max_eval, py::object queue) {
    py::module_ engine =
        py::module_::import("zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search");
    if (queue.is_none())
        return engine.attr("drell_single_node_search")(
            a["X"], a["y"], py::arg("param_grid") = a["param_grid"], py::arg("num_option_per_pipeline") = n,
            py::arg("n_jobs") = a["n_jobs"], py::arg("pre_dispatch") = a["pre_dispatch"], py::arg("paths") = a["paths"],
            py::arg("cv") = a["cv"], py::arg("scorer") = a["scorer"], py::arg("mode") = "random",
            py::arg("max_eval_time_minute") = max_eval, py::arg("random_state") = a["random_state"],
            py::arg("verbosity") = a["verbosity"]);
    // These arguments go by position, so their order must match the engine function's signature:
    // "random" and max_eval are told apart from their neighbours, several of them None, by place
    // alone.
    engine.attr("drell_single_node_search_async")(a["X"], a["y"], a["param_grid"], n, a["n_jobs"], a["pre_dispatch"],
                                                  a["paths"], a["cv"], a["scorer"], "random", py::none(), max_eval,
                                                  a["random_state"], -1, py::none(), py::none(), a["verbosity"],
                                                  py::none(), queue);
    return py::none();
}

}  // namespace zentra::py
