// The score functions of the residual anomaly pipelines, shared by the reconstruction and
// relationship pipelines: the function a scoring method names (read from the calling
// module's globals at call time, so a replaced module attribute is used) and the spreading
// of contextual segments over rows.
#pragma once

#include <pybind11/pybind11.h>

#include "zentra/py/imports.hpp"

namespace zentra::py {

namespace py = pybind11;

// "Chi-Square", "Q-Score", "Sliding-Window", "Adaptive-Sliding-Window": the (scores,
// thresholds) pair of the score function (its scores alone unless return_threshold);
// "Contextual-Anomaly": the segments; any other name raises "Wrong option for scoring method".
py::object apply_score_method(const Globals &G, py::handle method, py::handle scores, py::handle window,
                              py::handle threshold, bool return_threshold);

// The contextual segments (first row, last row inclusive, score) spread over m rows: a
// one-dimensional float array, 0.0 outside every segment.
py::object paint_segments(py::object segments, py::ssize_t m);

}  // namespace zentra::py
