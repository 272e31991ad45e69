// The prediction modes of the anomaly presets.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "The prediction modes of the anomaly presets.";
    py::list members;
    members.append(py::make_tuple("Sliding", "sliding"));
    members.append(py::make_tuple("Batch", "batch"));
    // Passing module and qualname makes the enum name this module as its home, so pickle can find
    // PredictionTypes again when it loads a member.
    m.attr("PredictionTypes") = zp::import_attr("enum", "Enum")(
        "PredictionTypes", members, py::arg("module") = m.attr("__name__"), py::arg("qualname") = "PredictionTypes");
}
