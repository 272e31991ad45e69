/*
 * Checks the worker count and time budget, then passes the bound arguments to the engine in random
 * mode. Without a queue the engine's result is returned; with one, the asynchronous entry is
 * called and None comes back.
 */
#include "zentra/domain/random_search_backend.hpp"

#include <string>

#include "zentra/domain/search_arguments.hpp"

namespace zentra::py {

py::object run_random_search(Args &a, py::object n, py::object max_eval, py::object queue, const char *func) {
    try {
        // Only these two checks sit inside the try: an exception from the engine call below
        // reaches the caller unchanged, queue or not.
        n_jobs_argument(a["n_jobs"], func);
        minutes_argument(max_eval, func, "max_eval_time_minute");
    } catch (py::error_already_set &e) {
        // the asynchronous form reports a failure on its queue, as the engine does
        if (queue.is_none() || !e.matches(PyExc_Exception)) throw;
        // A ValueError with the text "bad" is reported as "ValueError: bad", the third item after
        // two empty lists.
        const std::string text =
            py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
        queue.attr("put")(py::make_tuple(py::list(), py::list(), py::str(text)));
        return py::none();
    }
    py::module_ engine =
        zentra::py::import_module("zentra_ts_libs.deps.drell.pipeline.execution_types.drell_single_node_search");
    if (queue.is_none())
        return engine.attr("drell_single_node_search")(
            a["X"], a["y"], py::arg("param_grid") = a["param_grid"], py::arg("num_option_per_pipeline") = n,
            py::arg("n_jobs") = a["n_jobs"], py::arg("pre_dispatch") = a["pre_dispatch"], py::arg("paths") = a["paths"],
            py::arg("cv") = a["cv"], py::arg("scorer") = a["scorer"], py::arg("mode") = "random",
            py::arg("max_eval_time_minute") = max_eval, py::arg("random_state") = a["random_state"],
            py::arg("verbosity") = a["verbosity"]);
    // Everything is passed by position here, so the order has to follow the engine's own parameter
    // list.
    engine.attr("drell_single_node_search_async")(a["X"], a["y"], a["param_grid"], n, a["n_jobs"], a["pre_dispatch"],
                                                  a["paths"], a["cv"], a["scorer"], "random", py::none(), max_eval,
                                                  a["random_state"], -1, py::none(), py::none(), a["verbosity"],
                                                  py::none(), queue);
    return py::none();
}

}  // namespace zentra::py
