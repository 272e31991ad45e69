// UpdatableAnomalyDetector: the client's wrapper of an engine anomaly detector that
// updates itself (and its model) with every point it judges.
#include "zentra/py/module.hpp"
#include "zentra/py/morva/convert.hpp"
#include "zentra/py/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

ZENTRA_MODULE(m) {
    m.doc() = "The client's wrapper of an engine anomaly detector.";
    zm::use_engine(m);
    zp::ClassBuilder c(m, "UpdatableAnomalyDetector", {},
                       "An engine anomaly detector fed point by point; it updates itself as it judges.");
    c.def("__init__", "(self, tsc, j_detector)", [](py::object self, py::object tsc, py::object j_detector) {
        if (j_detector.is_none()) zm::type_error("j_detector", "an engine anomaly detector", j_detector);
        self.attr("_tsc") = tsc;
        self.attr("_j_anomaly_detector") = j_detector;
    });
    c.def(
        "is_anomaly", "(self, ts, value)",
        [](py::object self, py::object ts, py::object value) {
            return zm::to_bool(self.attr("_j_anomaly_detector").attr("is_anomaly")(ts, value));
        },
        "Judges the point, then updates the detector and its model.");
    c.def(
        "reset_detector", "(self)",
        [](py::object self) { self.attr("_j_anomaly_detector").attr("reset_detector")(); },
        "Back to the untrained detector.");
    zm::add_context_free_pickling(c);
    c.finish();
}
