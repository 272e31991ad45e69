// The fit that the principal-component detectors share: the rows as float64, standardised
// when `scale` is true (the scaler kept as `scaler`), a full PCA kept as `pca`, and the
// smallest component count whose cumulative explained-variance ratio reaches
// `variance_threshold` (ValueError when none does).
#pragma once

#include <pybind11/pybind11.h>

namespace zentra::py {

namespace py = pybind11;

struct PcaStart {
    py::object X;     // the rows the analysis sees (scaled when asked)
    py::object full;  // the fitted full PCA
    py::ssize_t k;    // the kept component count
};

PcaStart fit_components(py::object self, py::object X);

// `predict` of the detectors: -1.0 for each score at or above the fitted control limit `ucl`,
// 1.0 below it (a NaN score stays NaN).
py::object labels_at_control_limit(py::handle self, py::handle scores);

// `set_params` of the detectors: stores scale, variance_threshold and alpha when given;
// other keys are ignored.
py::object set_pca_params(py::object self, py::kwargs kw);

}  // namespace zentra::py
