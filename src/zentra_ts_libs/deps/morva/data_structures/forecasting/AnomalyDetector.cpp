// AnomalyDetector: judges a value against a trained model's prediction bounds.
#include <cmath>

#include "zentra/engine/detection/detector_model.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

// Tests one value against a model's prediction bounds at a given time by handing both, with a
// confidence, to the engine's outside_bounds. The confidence is kept on the Python object at
// construction and read back for each test.
struct DetectorParams {
    double confidence = 0.0;

    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("confidence", &DetectorParams::confidence, zp::required,
                "Confidence of the prediction interval outside which a value is an anomaly.");
    }
};

bool is_anomaly(py::object self, py::handle model, double ts, zm::Value value) {
    // The argument is the client's wrapper, and its `_j_fm` attribute holds the engine model. The
    // two strings name the call and the attribute for error messages.
    const auto fm = zm::detector_model(model.attr("_j_fm"), "AnomalyDetector.is_anomaly", "model._j_fm");
    const auto p = zp::read<DetectorParams>(self);
    return zentra::engine::outside_bounds(fm, ts, value, p.confidence);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "An anomaly test of values against a forecasting model's prediction bounds.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<DetectorParams>(
        m, "AnomalyDetector", "Flags values outside the prediction bounds of a forecasting model at a confidence.",
        [](py::object self, py::object tsc, py::object confidence) {
            zm::keep_context(self, tsc);
            // Stored as the caller gave it; the typed double comes from reading DetectorParams in
            // is_anomaly.
            self.attr("confidence") = confidence;
        });
    c.def("is_anomaly", "(self, model, ts, value)", is_anomaly,
          "True when the model is initialised and the value lies outside its bounds at ts; the model is not "
          "updated. A missing value is not an anomaly.");
    c.finish();
}
