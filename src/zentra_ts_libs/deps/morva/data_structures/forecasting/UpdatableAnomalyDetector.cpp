// UpdatableAnomalyDetector: the client's wrapper of an engine anomaly detector that
// updates itself (and its model) with every point it judges.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

// Forwards single points, whole series and resets to an engine anomaly detector kept as an
// attribute of the Python instance. The constructor stores the context and the detector, and each
// method fetches the detector again under this name, so the wrapper has no detection state of its
// own. Judging a point also updates the detector, so the order of calls matters, and two wrappers
// of one detector share its state.
constexpr const char *kHeld = "_j_anomaly_detector";

struct DetectorParams {
    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("j_detector", zp::required, "The engine anomaly detector (kept as `_j_anomaly_detector`).");
    }
};

void init(py::object self, py::object tsc, py::object j_detector) {
    // A required argument can still be passed as None, which is refused here before either
    // attribute is set.
    if (j_detector.is_none()) zp::raise(PyExc_TypeError, "j_detector must be an engine anomaly detector, not NoneType");
    zm::keep_context(self, tsc);
    self.attr(kHeld) = j_detector;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The client's wrapper of an engine anomaly detector.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<DetectorParams>(
        m, "UpdatableAnomalyDetector",
        "An engine anomaly detector fed point by point; it updates itself as it judges.", init);
    c.def(
        "is_anomaly", "(self, ts, value)",
        [](py::object self, py::object ts, py::object value) {
            return zm::detector_is_anomaly(self.attr(kHeld), ts, value);
        },
        "Judges the point, then updates the detector and its model.");
    c.def(
        "score_batch", "(self, ts, values)",
        [](py::object self, py::object ts, py::object values) {
            // Arguments and result pass through unconverted, and an exception raised by the engine
            // object reaches the caller.
            return self.attr(kHeld).attr("score_batch")(ts, values);
        },
        "is_anomaly for a whole series in one engine call: flags (and, for a bounded detector, bounds) with a "
        "per-row error code and text; see the engine detector's score_batch.");
    // The lambda returns nothing, so Python receives None whatever the engine method returns.
    c.def(
        "reset_detector", "(self)", [](py::object self) { self.attr(kHeld).attr("reset_detector")(); },
        "Back to the untrained detector.");
    c.finish();
}
