// AnomalyDetector: judges a value against a trained model's prediction bounds.
#include <cmath>

#include "zentra/py/module.hpp"
#include "zentra/py/morva/convert.hpp"
#include "zentra/py/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

ZENTRA_MODULE(m) {
    m.doc() = "An anomaly test of values against a forecasting model's prediction bounds.";
    zm::use_engine(m);
    zp::ClassBuilder c(m, "AnomalyDetector", {},
                       "Flags values outside the prediction bounds of a forecasting model at a confidence.");
    c.def("__init__", "(self, tsc, confidence)", [](py::object self, py::object tsc, py::object confidence) {
        self.attr("_tsc") = tsc;
        self.attr("confidence") = confidence;
    });
    c.def(
        "is_anomaly", "(self, model, ts, value)",
        [](py::object self, py::handle model, py::handle ts, py::handle value) {
            const auto &fm = zm::engine_model_of(model);
            const double v = zm::to_value(value, "value");
            const double t = zm::to_real(ts, "ts");
            const double confidence = zm::to_real(self.attr("confidence"), "confidence");
            if (!fm.is_initialized() || !std::isfinite(v)) return false;
            const auto b = fm.bounds_at(t, confidence);
            return v < b.first || v > b.second;
        },
        "True when the model is initialised and the value lies outside its bounds at ts; the model is not "
        "updated. A missing value is not an anomaly.");
    zm::add_context_free_pickling(c);
    c.finish();
}
