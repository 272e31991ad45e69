// ForecastingAlgorithm: the client's wrapper of an engine forecasting algorithm
// with exogenous regressors, trained on whole series.
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;

namespace {

// Wraps an engine algorithm by keeping it in one attribute of the Python object and forwarding
// each method and property to it. The constructor must have set that attribute before anything
// else works. The wrapper holds no training state of its own, so changes made directly on the
// engine object show through it.
constexpr const char *kHeld = "_j_algorithm";

struct AlgorithmParams {
    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("algorithm", zp::required,
                "The engine forecasting algorithm with exogenous regressors (kept as `_j_algorithm`).");
    }
};

void init(py::object self, py::object tsc, py::object algorithm) {
    // None is the only value refused here; another unsuitable object is accepted and fails when a
    // forwarded method is looked up on it. The test precedes both assignments, so a refusal stores
    // nothing.
    if (algorithm.is_none())
        zp::raise(PyExc_TypeError, "algorithm must be an engine forecasting algorithm, not NoneType");
    zm::keep_context(self, tsc);
    self.attr(kHeld) = algorithm;
}

py::object engine(py::handle self) { return self.attr(kHeld); }

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The client's wrapper of an engine forecasting algorithm with exogenous regressors.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<AlgorithmParams>(
        m, "ForecastingAlgorithm",
        "An engine forecasting algorithm with exogenous regressors: trained on whole series and asked for "
        "forecasts a number of steps ahead.",
        init);
    c.def(
        "update_model", "(self, values, exog_rows)",
        [](py::object self, py::object values, py::object rows) { engine(self).attr("update_model")(values, rows); },
        "Appends the values (and one row of regressors per value, or [] for none) and refits.");
    c.def(
        "forecast_ahead", "(self, steps, exog_row)",
        [](py::object self, zm::Integer steps, py::object row) {
            // The engine object is called through Python, so its answer comes back as a generic
            // object and is converted to a real number here.
            return zm::to_real(engine(self).attr("forecast_ahead")(steps.value, row), "forecast");
        },
        "The forecast steps after the last training value with the given regressor row (None or [] without "
        "regressors).");
    c.def("is_initialized", "(self)",
          [](py::object self) { return zm::to_bool(engine(self).attr("is_initialized")()); });
    c.def("reset_model", "(self)", [](py::object self) { engine(self).attr("reset_model")(); });
    // Both properties return the engine's attribute as it is, without the conversions used by the
    // methods above.
    c.property("last_time_updated", [](py::object self) { return engine(self).attr("last_time_updated"); });
    c.property("average_interval", [](py::object self) { return engine(self).attr("average_interval"); });
    c.finish();
}
