// Bindings of the online interpolators, and the pickling of the engine forecasting
// model with its interpolator.
//
// Composite objects pickle their components as Python objects: a model passes its
// interpolator, a forecasting interpolator its model.  pybind11 hands back one
// Python object per engine object, so pickle's memo keeps objects shared inside
// one pickle shared when they come back.
#include <pybind11/stl.h>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/online_interpolators.hpp"
#include "zentra/py/convert.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/domain/morva/bind_engine.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/package_tree.hpp"

namespace zentra::py::morva {

namespace {

namespace eng = zentra::engine;
using Model = eng::ForecastingModel;
using Interp = eng::OnlineInterpolator;
using ModelClass = py::class_<Model, std::shared_ptr<Model>>;

// Ends with a dot because the class name is appended directly to it.
constexpr const char *kPath = "time_series.forecasting.transformation.interpolate.";

// Wraps a model's interpolator for Python, with None for a null pointer. The const is cast away
// because the class is bound with a holder of non-const Interp; the result shares ownership with
// the model and is not a copy.
py::object as_object(const std::shared_ptr<const Interp> &ip) {
    if (!ip) return py::none();
    return py::cast(std::const_pointer_cast<Interp>(ip));
}

// Binds one interpolator that is set up by two cursor counts. The base argument is not read, but a
// caller can only have it once Interp is bound, and pybind11 needs that before T can name Interp
// as its base.
template <class T>
void bind_cursor_interpolator(py::module_ &m, py::class_<Interp, std::shared_ptr<Interp>> &base, const char *name,
                              const char *doc) {
    py::class_<T, Interp, std::shared_ptr<T>> cls(m, name, doc);
    cls.def(py::init([](py::handle pre, py::handle post) {
                return std::make_shared<T>(to_int64(pre, "pre_cursors"), to_int64(post, "post_cursors"));
            }),
            py::arg("pre_cursors"), py::arg("post_cursors"));
    def_engine_state(cls);
    register_engine_path(std::string(kPath) + name, cls);
    (void)base;
}

// The type is tested before the cast so that a wrong object, None included, is reported with the
// function and argument name instead of as a pybind11 cast error. The returned pointer shares the
// model with its Python object.
std::shared_ptr<Model> model_argument(py::handle j_fm, const char *func) {
    if (!py::isinstance<Model>(j_fm))
        raise_wrong_type(Where::argument(func, "j_fm"), "an engine forecasting model", j_fm);
    return j_fm.cast<std::shared_ptr<Model>>();
}

// A model restored from the pickled pair (state without the interpolator, interpolator).
std::shared_ptr<Model> model_from_state(py::handle state) {
    if (!py::isinstance<py::tuple>(state)) {  // the single-state form of earlier pickles
        return std::shared_ptr<Model>(Model::from_bytes(state_bytes(state)));
    }
    const auto t = py::reinterpret_borrow<py::tuple>(state);
    if (t.size() != 2) throw eng::EngineError("corrupt engine state (forecasting model pickle)");
    std::shared_ptr<Model> fm(Model::from_bytes(state_bytes(t[0])));
    // With None here, as in (state, None), set_interpolator is not called and the model stays as
    // from_bytes built it.
    if (!t[1].is_none()) {
        // Tested first so that a foreign object in the pair gives the same EngineError as a pair
        // of the wrong size, and not a cast error.
        if (!py::isinstance<Interp>(t[1]))
            throw eng::EngineError("corrupt engine state (forecasting model pickle)");
        // The model takes a share of the very object that pickle restored, so two models that had
        // one interpolator in common within a pickle have one in common again.
        fm->set_interpolator(t[1].cast<std::shared_ptr<Interp>>());
    }
    return fm;
}

}  // namespace

void bind_interpolators(py::module_ &m) {
    // Bound ahead of the concrete interpolators, which all name it as their base. It has no
    // constructor, so it serves as their common type and for the two cursor properties.
    py::class_<Interp, std::shared_ptr<Interp>> base(
        m, "OnlineInterpolator",
        "Fills the missing values and skipped ticks of a forecasting model's input as the values arrive.");
    base.def_property_readonly("pre_cursors", &Interp::pre, "Valid values looked at before a gap.")
        .def_property_readonly("post_cursors", &Interp::post, "Valid values awaited after a gap.");

    bind_cursor_interpolator<eng::OnlineLinearInterpolator>(
        m, base, "OnlineLinearInterpolator",
        "Fills a gap on the straight line between the nearest valid values before and after it (flat at an end); "
        "a gap closes at the first valid value after it.");
    bind_cursor_interpolator<eng::OnlineSplineInterpolator>(
        m, base, "OnlineSplineInterpolator",
        "Fills a gap from the natural cubic spline through up to pre_cursors valid values before it and "
        "post_cursors after it (non-positive: 3).");
    bind_cursor_interpolator<eng::OnlineAveragingInterpolator>(
        m, base, "OnlineAveragingInterpolator",
        "Fills a gap with the mean of up to pre_cursors valid values before it and post_cursors after it "
        "(non-positive: 1).");

    py::class_<eng::OnlineForecastingInterpolator, Interp, std::shared_ptr<eng::OnlineForecastingInterpolator>> fi(
        m, "OnlineForecastingInterpolator",
        "Fills each missing tick with the forecast of the model it shares at that tick's time; a tick that "
        "model has no forecast for (not initialised, already past it) stays missing.");
    // def_engine_state is not used for this class. Its byte functions and its pickling are written
    // out here, because the pickle has to carry the model as a Python object and not as bytes.
    fi.def(py::init([](py::handle j_fm) {
               return std::make_shared<eng::OnlineForecastingInterpolator>(
                   model_argument(j_fm, "OnlineForecastingInterpolator()"));
           }),
           py::arg("j_fm"))
        .def_property_readonly(
            "model", [](const Interp &ip) { return ip.model() ? py::cast(ip.model()) : py::none(); },
            "The shared forecasting model.")
        .def("to_bytes", [](const Interp &ip) { return py::bytes(ip.to_bytes()); })
        .def_static("from_bytes",
                    [](py::handle b) {
                        std::shared_ptr<Interp> ip(Interp::from_bytes(state_bytes(b)));
                        // from_bytes returns the base type, and the bytes may describe another
                        // kind of interpolator. The dynamic cast is null in that case, which
                        // becomes an EngineError instead of an object of the wrong class.
                        auto typed = std::dynamic_pointer_cast<eng::OnlineForecastingInterpolator>(ip);
                        if (!typed) throw eng::EngineError("engine state of another type");
                        return typed;
                    })
        .def(py::pickle([](const Interp &ip) -> py::tuple {
                            return py::make_tuple(ip.model() ? py::cast(ip.model()) : py::none());
                        },
                        [](py::tuple t) {
                            // The state is a tuple of exactly one item, a model or None. (None,)
                            // restores an interpolator without a model, which the constructor
                            // above refuses to make, while () or a tuple holding a string throws.
                            if (t.size() != 1 || (!t[0].is_none() && !py::isinstance<Model>(t[0])))
                                throw eng::EngineError("corrupt engine state (forecasting interpolator pickle)");
                            std::shared_ptr<Model> fm;
                            if (!t[0].is_none()) fm = t[0].cast<std::shared_ptr<Model>>();
                            return std::make_shared<eng::OnlineForecastingInterpolator>(std::move(fm));
                        }));
    register_engine_path(std::string(kPath) + "OnlineForecastingInterpolator", fi);

    // The engine model (bound with its single-state pickling by bind_forecasting)
    // pickles its interpolator as an object of its own.
    auto fm = py::reinterpret_borrow<ModelClass>(m.attr("OnlineForecastingModel"));
    // pybind11 adds a second definition of a name as an overload behind the first. If the old pair
    // stayed, its __getstate__ would match first and the new one would not be reached. delattr
    // raises when the attribute is missing, so bind_forecasting must have run.
    py::delattr(fm, "__getstate__");
    py::delattr(fm, "__setstate__");
    fm.def(py::pickle(
        [](const Model &f) -> py::object {
            // The false leaves the interpolator out of the bytes, as it travels beside them as the
            // second item. A model without one is pickled as (bytes, None), which model_from_state
            // reads back.
            return py::make_tuple(py::bytes(f.to_bytes(false)), as_object(f.interpolator()));
        },
        [](py::object state) { return model_from_state(state); }));
    fm.def_property_readonly(
        "interpolator", [](const Model &f) { return as_object(f.interpolator()); },
        "The online interpolator, or None.");
}

}  // namespace zentra::py::morva
