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

}  // namespace zentra::py
