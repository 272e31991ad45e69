// The lagged partial-correlation tester of the causal search: its methods (the handles
// its class is built from), and the test on a data array that the search core runs
// directly when the tester is this one and nothing of it is replaced.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

#include "zentra/py/method.hpp"

namespace zentra::py::causal {

namespace py = pybind11;

using RunTestFn = py::object(py::object, py::object, py::object, py::object, py::object);
using CallTestFn = py::object(py::object, py::object, py::object, py::object, py::object);
using SetDataFn = void(py::object, py::object);

extern const Method<SetDataFn> kSetData;
extern const Method<RunTestFn> kRunTest;
extern const Method<CallTestFn> kCallLinearCorrelation;

// True when `tester` runs this module's own run_test and statistic (neither replaced by
// a subclass nor by an instance attribute): the search may then test in C++.
bool is_own_tester(py::handle tester);

// A data array seen as float64 values: element (r, c) is base[r * rs + c * cs]; `keep`
// holds the array read (the caller's own when it is float64, else a converted copy).
struct DataView {
    const double *base = nullptr;
    std::ptrdiff_t rs = 0, cs = 0;
    std::int64_t T = 0, N = 0;
    py::object keep;
};
DataView view_of(py::handle data);

// The test of x at t - L against y at t given y's and z's lags 1..L, on the rows of
// `data`, with the tester's checks (AssertionError texts, numpy's IndexError for a
// position out of range), the row-shuffle draws on numpy's global generator, and
// ValueError for a test that cannot be made.  Positions follow numpy's indexing.
double lagged_pvalue(const DataView &data, std::int64_t x, std::int64_t y, std::span<const std::int64_t> z,
                     std::int64_t tau_max);

}  // namespace zentra::py::causal
