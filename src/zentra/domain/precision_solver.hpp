// The common part of the sparse-precision solver modules (the QUIC and the PGSCPS solvers):
// square float64 matrices in and out of the kernels, the kernel runs without the GIL with
// their errors as Python's, the lines a kernel prints, and the retry on shrunk covariances
// (shrinkage_retry.hpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Dense>

#include <stdexcept>
#include <string>

#include "zentra/covariance/quic.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/domain/shrinkage_retry.hpp"
#include "zentra/py/errors.hpp"

namespace zentra::py {

namespace py = pybind11;

// The float64 matrix of `obj`, which must be square; `p` (when not negative) is the order it
// must have.  ValueError "<fn>(): <what> must be a square matrix[ of order p], got shape (..)".
Eigen::MatrixXd square_matrix(py::handle obj, const char *fn, const char *what, Eigen::Index p = -1);
// A new float64 array holding `A`.
py::array matrix_array(const Eigen::MatrixXd &A);
// Writes `line` and a line break to sys.stdout from a kernel running without the GIL.
void write_line_from_kernel(const std::string &line);
// numpy.linalg.LinAlgError.
py::object linalg_error();

// Runs the kernel call `f` without the GIL: its NonFinite error raises FloatingPointError, a
// singular matrix LinAlgError, an invalid argument ValueError, each with the kernel's text.
template <class NonFinite, class F>
auto run_solver(F &&f) {
    try {
        ::zentra::py::WithoutGil nogil;
        return f();
    } catch (const NonFinite &e) {
        raise(PyExc_FloatingPointError, e.what());
    } catch (const covariance::QuicSingular &e) {
        raise(linalg_error().ptr(), e.what());
    } catch (const std::invalid_argument &e) {
        raise(PyExc_ValueError, e.what());
    }
}

}  // namespace zentra::py
