// Constants shared by the time-series anomaly detectors.
#include <utility>

#include "zentra/py/module.hpp"

namespace py = pybind11;

ZENTRA_MODULE(m) {
    m.doc() = "Constants of the time-series anomaly detectors.";
    m.attr("RUNMODE_TEST") = "test";
    // The label of an anomalous point in true labels and predictions (normal points are 1).
    m.attr("ANOMALY") = -1;
    // The synthetic-anomaly patterns validated by default: fold type and anomaly type.
    py::list patterns;
    for (const auto &[pattern, type] : {std::pair{"Point", "LocalizedExtreme"}, std::pair{"Segment", "LevelShift"},
                                        std::pair{"Segment", "Variance"}, std::pair{"Segment", "Trend"}}) {
        py::dict entry;
        entry["pattern"] = pattern;
        entry["type"] = type;
        patterns.append(entry);
    }
    m.attr("SYNTHESIZED_ANOMALY") = patterns;
}
