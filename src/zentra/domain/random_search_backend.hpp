// The model-selection back-ends without an optimiser library of their own: the in-process
// search engine in random mode, per path `n` settings sampled from the path's sub-grid,
// seeded by random_state.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "zentra/py/function.hpp"

namespace zentra::py {

namespace py = pybind11;

// Runs the engine's search over the bound arguments `a` (X, y, param_grid, paths, cv,
// scorer, pre_dispatch, n_jobs, random_state, verbosity) with `n` settings per path and the
// time budget `max_eval`; with a `queue`, the asynchronous form (results put on it, None
// returned).  `func`, the back-end's name, is the one its argument errors name: n_jobs and
// the time budget are checked here, before the engine runs.
py::object run_random_search(Args &a, py::object n, py::object max_eval, py::object queue, const char *func);

}  // namespace zentra::py
