// Python-side window-setting helpers over the kernels of zentra/series/lookback.hpp:
// modules that take a `lookback_win` or an `n_jobs` parameter call these.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace zentra::py {

namespace py = pybind11;

// The largest look-back of a window setting: a value that is not a list comes back
// unchanged (the same object); a list gives the largest entry count (an entry that
// is a list counts as its largest element plus one), -1 for an empty list.  An empty
// list entry raises ValueError, an entry that is not a number TypeError.
py::object get_max_lookback(py::handle lookback_win);

// The window transformers' size rule: a look-back L plus `pred_win` plus `skip` rows must not
// exceed the data's `rows`; otherwise the general exception "sum of history window size (L) and
// prediction window size(h) and skip observations (s) should be less than data set size(n)".
void check_window_fits(py::handle L, std::int64_t pred_win, std::int64_t skip, py::handle rows);

// The worker count for `no_outputs` independent outputs (-1: processors - 1, below 1:
// one worker, never more than `no_outputs`).  Non-integers raise TypeError.
py::object get_optimized_n_jobs(py::handle n_jobs, py::handle no_outputs, std::int64_t n_processors);

// The processor count as `multiprocessing.cpu_count` reports it.
std::int64_t processor_count();

}  // namespace zentra::py
