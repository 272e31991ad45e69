// The arguments every search back-end reads the same way, converted with errors that name
// the back-end, the argument and the value (never pybind11's cast error):
//
//   std::int64_t jobs = zp::n_jobs_argument(a["n_jobs"], "bayesian_search");
//   // TypeError: bayesian_search(): argument 'n_jobs' must be int or None, not ndarray
//   double minutes = zp::minutes_argument(a["total_execution_time"], "drell_dummy_search", "total_execution_time");
//   // ValueError: drell_dummy_search(): argument 'total_execution_time' must be a number of minutes, not nan
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

namespace zentra::py {

namespace py = pybind11;

// The number of workers of the back-end's pool: None and 0 are 1, any other count is
// capped_worker_count's (workers.hpp): at most the processors this process may use, a negative
// n joblib's meaning counted against them.  An int of 64 bits or None: a count beyond 64 bits,
// an infinity or a NaN gets require_worker_count's ValueError (workers.hpp), anything else
// TypeError.
std::int64_t n_jobs_argument(py::handle value, std::string_view func);

// A time budget in minutes: None is -1 (no budget), negative means none.  A real number,
// not NaN; anything else raises TypeError (ValueError for NaN).
double minutes_argument(py::handle value, std::string_view func, std::string_view name);

}  // namespace zentra::py
