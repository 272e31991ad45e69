// Utilities of the forecast-interval anomaly detectors: one engine model per target
// column, with a linear online interpolator, sized from the column's season.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/engine_utils.hpp"

namespace zm = zentra::py::morva;

ZENTRA_MODULE(m) {
    m.doc() = "Engine model utilities of the forecast-interval anomaly detectors.";
    zm::define_detector_utils(m, zm::DetectorBuild{});
}
