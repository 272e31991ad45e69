// Constants shared by the time-series anomaly detectors.
#include "zentra/py/module.hpp"

ZENTRA_MODULE(m) {
    m.doc() = "Constants of the time-series anomaly detectors.";
    m.attr("RUNMODE_TEST") = "test";
}
