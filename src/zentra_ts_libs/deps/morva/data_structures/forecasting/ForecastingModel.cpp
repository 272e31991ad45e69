// ForecastingModel: the client's wrapper of an engine forecasting model.
#include <cmath>
#include <optional>
#include <type_traits>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/engine/forecasting/dynamic_selection.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/online_interpolators.hpp"
#include "zentra/py/module.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/wrapper.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace zm = zentra::py::morva;
namespace eng = zentra::engine;

namespace {

// Keeps an engine model in the attribute `_j_fm` and forwards updates, forecasts and bounds to it.
// The constructor either builds the model from an algorithm or adopts an existing one, and that
// model may be a single forecasting model or a dynamic selection. Most requests pass through
// with_model, which finds out which of the two is held and calls a generic lambda on it. Updates
// take a single point or whole series, and release the interpreter lock when the work may be long.
struct ModelParams {
    template <class D>
    static void declare(D &d) {
        zm::declare_context(d);
        d.param("algorithm", zp::required,
                "The engine forecasting algorithm of a new model, or None to wrap the engine model given as "
                "`interpolator`.");
        d.param("interpolator", nullptr,
                "An engine online interpolator that fills missing values and skipped ticks, or None; with "
                "algorithm None, the engine model to wrap.");
    }
};

// The engine model a wrapper holds: a single forecasting model or a dynamic selection,
// which answer the same requests.
template <class F>
decltype(auto) with_model(py::handle self, F &&f) {
    py::object obj = self.attr("_j_fm");
    // `f` is compiled for both model types, and with decltype(auto) the two returns must have the
    // same type. A method used in such a lambda therefore has to exist on both, with matching
    // results.
    if (py::isinstance<eng::DynamicSelection>(obj)) return f(obj.cast<eng::DynamicSelection &>());
    return f(zm::engine_model_of(self));
}

// The cases are: no algorithm and a selection given, which is adopted; a selection algorithm,
// which creates a selection; no algorithm otherwise, where the third argument must convert to a
// single model; and an ordinary algorithm, which creates a new single model.
void init(py::object self, py::object tsc, std::optional<zm::Engine<eng::ForecastAlgorithm>> algorithm,
          py::object interpolator) {
    const auto where = zp::Where::argument("ForecastingModel.__init__", "interpolator");
    py::object j_fm;
    // Non-null only when an algorithm was given and it is a dynamic selection; otherwise the later
    // branches decide.
    const auto *selecting =
        algorithm ? dynamic_cast<const eng::DynamicSelectionAlgorithm *>(algorithm->engine) : nullptr;
    if (!algorithm && py::isinstance<eng::DynamicSelection>(interpolator)) {
        // The same Python object is kept, so the wrapper and the caller share one selection and
        // its state.
        j_fm = interpolator;
    } else if (selecting) {
        std::shared_ptr<eng::OnlineInterpolator> ip;
        if (!interpolator.is_none()) {
            if (!py::isinstance<eng::OnlineInterpolator>(interpolator))
                zp::raise_wrong_type(where, "an engine online interpolator or None", interpolator);
            ip = interpolator.cast<std::shared_ptr<eng::OnlineInterpolator>>();
        }
        j_fm = py::cast(std::shared_ptr<eng::DynamicSelection>(selecting->create_selection(ip)));
    } else if (!algorithm) {
        // The typed conversion serves as the check; what is kept is its `.object`, not a newly
        // created model.
        j_fm = zp::convert<zm::Engine<eng::ForecastingModel>>(interpolator, where).object;
    } else {
        std::shared_ptr<eng::OnlineInterpolator> ip;
        if (!interpolator.is_none()) {
            if (!py::isinstance<eng::OnlineInterpolator>(interpolator))
                zp::raise_wrong_type(where, "an engine online interpolator or None", interpolator);
            ip = interpolator.cast<std::shared_ptr<eng::OnlineInterpolator>>();
            // A forecasting interpolator depends on a model of its own, so one without is refused
            // at construction instead of at the first gap.
            if (ip->method() == eng::OnlineInterpolator::Method::Forecasting && !ip->model())
                throw eng::EngineError("the forecasting interpolator has no model");
        }
        // The interpolator pointer stays null when none was given, and update_with tests for that.
        j_fm = py::cast(std::make_shared<eng::ForecastingModel>((*algorithm)->create_model(), std::move(ip)));
    }
    // The attributes are set only after every check has passed, so a failed construction leaves no
    // `_j_fm` behind.
    zm::keep_context(self, tsc);
    self.attr("_j_fm") = j_fm;
}

// Shared by both model types. A call with any sequence is one batch; otherwise the pair is a
// single observation.
template <class M>
void update_with(M &fm, py::handle ts, py::handle value) {
    // One sequence among the two arguments is enough to choose the batch path.
    if (zm::is_sequence(ts) || zm::is_sequence(value)) {
        const std::vector<std::int64_t> t = zm::to_time_stamps(ts, "ts");
        const auto v = zm::to_values(value, "value");
        const auto n = static_cast<std::size_t>(v.size());
        // The batch call receives two bare pointers and one count, so a shorter list of time
        // stamps would be read past its end.
        if (t.size() != n)
            throw eng::EngineError("time stamps and values differ in length (" + std::to_string(t.size()) +
                                   " != " + std::to_string(n) + ")");
        // The pointer is taken while the lock is held. `v` is declared before the lock guard, so
        // it outlives it and is released with the lock held again.
        const double *data = v.data();
        ::zentra::py::WithoutGil unlocked;
        fm.update_batch(t.data(), data, n);
        return;
    }
    const std::int64_t t = zm::to_int64(ts, "ts");
    const double v = zm::to_value(value, "value");
    // The fit, or the fills of a long gap, are long work: other threads may run meanwhile.
    bool long_work = true;  // a selection fits its candidates at different points
    // Only a single forecasting model is asked about its state; for a selection this block is not
    // compiled and the flag stays true. Without an interpolator and with no fit due, a value of
    // 3.5 makes it false. With an interpolator, points held back or a value that is not finite
    // make it true.
    if constexpr (std::is_same_v<M, eng::ForecastingModel>)
        long_work = fm.fit_due() || (fm.interpolator() && (fm.held_back() > 0 || !std::isfinite(v)));
    if (long_work) {
        ::zentra::py::WithoutGil unlocked;
        fm.update(t, v);
    } else {
        // A short update keeps the lock, which spares the cost of giving it up and taking it back
        // for each point.
        fm.update(t, v);
    }
}

void update_model(py::object self, py::handle ts, py::handle value) {
    with_model(self, [&](auto &fm) { update_with(fm, ts, value); });
}

py::list bounds_at(py::object self, double ts, double confidence) {
    // The engine answers with a pair, unpacked here so that Python gets a two-element list with
    // the lower bound first.
    const auto [lower, upper] = with_model(self, [&](auto &fm) { return fm.bounds_at(ts, confidence); });
    py::list out;
    out.append(lower);
    out.append(upper);
    return out;
}

void reset_model(py::object self) {
    with_model(self, [](auto &fm) { fm.reset(); });
}
// Kept as a named constant so that the class can register it as reset_model and the `reset` alias
// can call the same method.
const zp::Method kResetModel{"reset_model", "(self)", reset_model, "Back to untrained; the configuration is kept."};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "The client's wrapper of an engine forecasting model.";
    zm::use_engine(m);
    auto c = zm::wrapper_class<ModelParams>(
        m, "ForecastingModel",
        "A forecasting model of the engine, updated point by point (or with whole series) and asked for forecasts "
        "and prediction bounds at given times.",
        init,
        "A new untrained model from an engine algorithm (with an optional online interpolator), or, with "
        "algorithm None, a wrapper of the engine model given third.");
    c.def("update_model", "(self, ts, value)", update_model,
          "Takes one observation (time stamp, value), or whole lists of time stamps and values. A NaN value is "
          "a missing observation; time stamps must increase.");
    c.def("is_initialized", "(self)",
          [](py::object self) { return with_model(self, [](auto &fm) { return fm.is_initialized(); }); },
          "Whether the model has seen enough data to forecast.");
    c.def("forecast_at", "(self, ts)",
          [](py::object self, double ts) {
              return with_model(self, [&](auto &fm) { return fm.forecast_at(ts); });
          },
          "The forecast at time ts (NaN before initialisation; at the last update time, the one-step prediction "
          "made for the last observation).");
    c.def("bounds_at", "(self, ts, confidence)", bounds_at,
          "[lower, upper] of the prediction interval at time ts ([-inf, inf] before initialisation).");
    c.def("bounds_batch", "(self, ts, confidence)",
          [](py::object self, py::object ts, py::object confidence) {
              // Passes the whole batch to a helper on the engine model, obtained through
              // detector_model as in AnomalyDetector, instead of calling bounds_at once per row
              // through with_model.
              return zm::bounds_batch_dict(zm::detector_model(self.attr("_j_fm"), "bounds_batch", "_j_fm"), ts,
                                           confidence);
          },
          "bounds_at for every time stamp in one call: a dict of 'lower', 'upper', and per row 'error_code' (0 "
          "answered, 1 refused) and 'error' (the refusal's text).");
    c.def(kResetModel);
    c.def("reset", "(self)", [](py::object self) { kResetModel(self); }, "The same as reset_model.");
    c.property("last_time_updated",
               [](py::object self) { return with_model(self, [](auto &fm) { return fm.last_time_updated(); }); },
               "Time stamp of the last observation taken, -1 before any.");
    c.property("average_interval",
               [](py::object self) { return with_model(self, [](auto &fm) { return fm.average_interval(); }); },
               "Mean spacing of the time stamps taken, 0.0 with fewer than two.");
    c.finish();
}
