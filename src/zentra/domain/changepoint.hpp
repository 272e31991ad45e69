// The Python side of the change-point scans shared by the fixed-base and the moving-window
// singular-spectrum detectors: arrays to and from Eigen, the shift-constant methods of both
// versions (as method handles, so subclasses may override them), the rank estimator of the
// package's `utils` module and the labels of a finished scan.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "zentra/changepoint/mssa.hpp"
#include "zentra/py/builder.hpp"
#include "zentra/py/method.hpp"

namespace zentra::py::changepoint {

namespace py = pybind11;
namespace zc = zentra::changepoint;

using ShiftFn = py::object (*)(py::object self, py::object matrix, py::object r);

// _estimate_singular_shift_c / _estimate_distance_shift_c of the fixed-base detector (Mssa)
extern const Method<py::object(py::object, py::object, py::object)> kFixedSingularShift;
extern const Method<py::object(py::object, py::object, py::object)> kFixedDistanceShift;
// ... and of the moving-window detector (MssaMw)
extern const Method<py::object(py::object, py::object, py::object)> kMovingSingularShift;
extern const Method<py::object(py::object, py::object, py::object)> kMovingDistanceShift;

// A 2-D array as an Eigen matrix (float64, copied).
zc::Matrix as_matrix(py::handle a);
py::array_t<double> to_array(const zc::Matrix &m);

// The scanned series: ts_ as a C-contiguous float64 table (n x series).
struct Series {
    py::array_t<double, py::array::c_style | py::array::forcecast> values;
    zc::Table table() const;
};
Series read_series(py::object ts);

// What a rebuilt base gives the scan.
struct Base {
    std::size_t r = 0;
    zc::Vector singular_values;
    zc::Matrix perp_basis;
    double singular_shift = 0, distance_shift = 0, eps = 0;
};
// Decomposes the base page matrix, takes the rank (`rank` when truthy, else
// utils.estimate_rank(base, 0.95) read from `module`), and calls the two shift methods.
Base rebuild(py::object self, const zc::Matrix &base, py::object rank, py::handle module, bool moving);

// float(value), a TypeError naming the parameter when it is not a number.
double number_param(py::handle value, const char *name);

// fit(signal), predict(), fit_predict(signal), anomaly_score(X) and _calculate_anomalies()
// of a change-point detector around its scan (which writes the scores, the sums and cp_).
using ScanFn = py::object (*)(py::object self);
void def_scan_methods(ClassBuilder &c, ScanFn scan);

// The float64 score vector of a scan (zeros, one entry per time step).
py::array_t<double> zero_scores(std::size_t n);

// The scanned table (ts_ as an array) must have two dimensions: ValueError "<cls> scans a
// 2-D table (one row per time step, one column per series); got <k> dimension(s)".
void require_table(py::handle raw, const char *cls);

// The four score vectors of a scan (zero_scores), set on the detector as distance_score_,
// singular_score_, distance_cusum_score_ and singular_cusum_score_, with their buffers.
struct ScanScores {
    py::array_t<double> distance, singular, distance_cusum, singular_cusum;
    double *d = nullptr, *g = nullptr, *dc = nullptr, *sc = nullptr;
};
ScanScores scan_scores(py::handle self, std::size_t n);

// The first r singular values of a page matrix; LinAlgError when the decomposition does not
// converge.
zc::Vector leading_singular_values(const zc::Matrix &page, std::size_t r);

}  // namespace zentra::py::changepoint
