// A sparse-precision solve that retries on shrunk covariances: `solve` is run on the empirical
// covariance S; when it raises FloatingPointError it is run again on scikit-learn's
// shrunk_covariance of S with shrinkage 0.1, 0.2, ... 1.0, the last failure passing on.
// Any other error passes at once.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace zentra::py {

namespace py = pybind11;

void solve_with_shrinkage(py::object S, const std::function<void(py::object)> &solve);

}  // namespace zentra::py
