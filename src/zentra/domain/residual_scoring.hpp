// The score functions of the residual anomaly pipelines, shared by the reconstruction and
// relationship pipelines: the function a scoring method names (read from the calling
// module's globals at call time, so a replaced module attribute is used) and the spreading
// of contextual segments over rows.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "zentra/anomaly/expanding_thresholds.hpp"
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

// One label threshold of the NaN-free scores: the threshold method of `family` on a new
// `pipeline_class()` (an AnomalyPipeline) given `setting`, or the largest score when the
// method names no family. A q-function setting outside (0, 1) is refused (it would leave every
// row normal); no score at all raises numpy's empty-maximum error.
py::object family_threshold(py::object pipeline_class, py::handle anomaly_scores,
                            std::optional<zentra::anomaly::ThresholdFamily> family, py::object setting);

// Look-back history of the residual pipelines, kept in the attribute `attr`: the last
// lookback_win rows of X (None when lookback_win is not above 0), and X with the history in
// front (a copy of the history for X None). Both refuse a pipeline that stores no history with
// "Lookback information is not stored inside model".
void store_lookback_rows(py::object self, py::object X, const char *attr);
py::object add_lookback_rows(py::object self, py::object X, const char *attr);

}  // namespace zentra::py
