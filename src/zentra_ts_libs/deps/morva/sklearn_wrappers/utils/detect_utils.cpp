// Utilities of the pointwise bounded detector: the detector utilities built without
// online interpolators, with minimum training sizes of two season lengths and the
// run-mode constants.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/engine_utils.hpp"

namespace zm = zentra::py::morva;

ZENTRA_MODULE(m) {
    m.doc() = "Engine model utilities of the pointwise bounded anomaly detector.";
    zm::DetectorBuild build;
    build.interpolator = false;
    build.extend_algorithm = true;
    build.class_limits = false;
    build.init_multiplier = 2;
    build.capped_sizes = false;
    build.second_build = true;
    zm::define_detector_utils(m, build);
}
