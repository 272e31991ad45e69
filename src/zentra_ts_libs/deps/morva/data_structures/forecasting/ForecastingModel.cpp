// ForecastingModel: the client's wrapper of an engine forecasting model.
#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/morva/convert.hpp"
#include "zentra/py/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

ZENTRA_MODULE(m) {
    m.doc() = "The client's wrapper of an engine forecasting model.";
    zm::use_engine(m);
    zp::ClassBuilder c(m, "ForecastingModel", {},
                       "A forecasting model of the engine, updated point by point (or with whole series) and "
                       "asked for forecasts and prediction bounds at given times.");
    c.def(
        "__init__", "(self, tsc, algorithm, interpolator=None)",
        [](py::object self, py::object tsc, py::object algorithm, py::object interpolator) {
            py::object j_fm;
            if (algorithm.is_none()) {
                zm::as_engine_model(interpolator, "model");
                j_fm = interpolator;
            } else {
                if (!py::isinstance<eng::ForecastAlgorithm>(algorithm))
                    zm::type_error("algorithm", "an engine forecasting algorithm", algorithm);
                if (!interpolator.is_none())
                    zm::type_error("interpolator", "an engine online interpolator or None", interpolator);
                auto alg = algorithm.cast<std::shared_ptr<eng::ForecastAlgorithm>>();
                j_fm = py::cast(std::make_shared<eng::ForecastingModel>(alg->create_model()));
            }
            self.attr("_tsc") = tsc;
            self.attr("_j_fm") = j_fm;
        },
        "A new untrained model from an engine algorithm (with an optional online interpolator), or, with "
        "algorithm None, a wrapper of the engine model given third.");
    c.def(
        "update_model", "(self, ts, value)",
        [](py::object self, py::handle ts, py::handle value) {
            eng::ForecastingModel &fm = zm::engine_model_of(self);
            if (zm::is_sequence(ts) || zm::is_sequence(value)) {
                const std::vector<std::int64_t> t = zm::to_time_stamps(ts, "ts");
                const auto v = zm::to_values(value, "value");
                const auto n = static_cast<std::size_t>(v.size());
                if (t.size() != n)
                    throw eng::EngineError("time stamps and values differ in length (" + std::to_string(t.size()) +
                                           " != " + std::to_string(n) + ")");
                const double *data = v.data();
                py::gil_scoped_release unlocked;
                fm.update_batch(t.data(), data, n);
            } else {
                const std::int64_t t = zm::to_int64(ts, "ts");
                const double v = zm::to_value(value, "value");
                if (fm.fit_due()) {  // the fit is long work: other threads may run meanwhile
                    py::gil_scoped_release unlocked;
                    fm.update(t, v);
                } else {
                    fm.update(t, v);
                }
            }
        },
        "Takes one observation (time stamp, value), or whole lists of time stamps and values. A NaN value is "
        "a missing observation; time stamps must increase.");
    c.def("is_initialized", "(self)", [](py::object self) { return zm::engine_model_of(self).is_initialized(); },
          "Whether the model has seen enough data to forecast.");
    c.def(
        "forecast_at", "(self, ts)",
        [](py::object self, py::handle ts) { return zm::engine_model_of(self).forecast_at(zm::to_real(ts, "ts")); },
        "The forecast at time ts (NaN before initialisation; at the last update time, the one-step prediction "
        "made for the last observation).");
    c.def(
        "bounds_at", "(self, ts, confidence)",
        [](py::object self, py::handle ts, py::handle confidence) {
            auto b = zm::engine_model_of(self).bounds_at(zm::to_real(ts, "ts"), zm::to_real(confidence, "confidence"));
            py::list out;
            out.append(b.first);
            out.append(b.second);
            return out;
        },
        "[lower, upper] of the prediction interval at time ts ([-inf, inf] before initialisation).");
    c.def("reset_model", "(self)", [](py::object self) { zm::engine_model_of(self).reset(); },
          "Back to untrained; the configuration is kept.");
    c.def("reset", "(self)", [](py::object self) { zm::engine_model_of(self).reset(); },
          "The same as reset_model.");
    c.property("last_time_updated", [](py::object self) { return zm::engine_model_of(self).last_time_updated(); },
               "Time stamp of the last observation taken, -1 before any.");
    c.property("average_interval", [](py::object self) { return zm::engine_model_of(self).average_interval(); },
               "Mean spacing of the time stamps taken, 0.0 with fewer than two.");
    zm::add_context_free_pickling(c);
    c.finish();
}
