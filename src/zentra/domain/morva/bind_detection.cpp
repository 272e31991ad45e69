// Bindings of the engine anomaly detectors and of the models' bounds batch.
//
// Composite detectors pickle their parts as Python objects of their own (a bounded
// detector its model; a residual detector its model, KNN detector and interpolator; a
// KNN detector its interpolator).  pybind11 hands back one Python object per engine
// object, so pickle's memo keeps objects shared inside one pickle shared.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>

#include "zentra/engine/core/error.hpp"
#include "zentra/py/gil.hpp"
#include "zentra/engine/detection/batch.hpp"
#include "zentra/engine/detection/bounded_detector.hpp"
#include "zentra/engine/detection/windowed_knn_detector.hpp"
#include "zentra/engine/detection/windowed_residual_detector.hpp"
#include "zentra/engine/forecasting/dynamic_selection.hpp"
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
using Interp = eng::OnlineInterpolator;
using KNN = eng::WindowedKNNDetector;
using Bounded = eng::BoundedDetector;
using Residual = eng::WindowedResidualDetector;

// Prefixes of the paths under which the detector classes are registered; the class name is
// appended, so the trailing dot is needed.
constexpr const char *kPointwise = "time_series.forecasting.anomaly.pointwise.";
constexpr const char *kWindowed = "time_series.forecasting.anomaly.windowed.";
// Grid steps after which a KNN update runs without the GIL.
constexpr std::int64_t kLongGap = 1000;

}  // namespace

// Wraps either kind of engine model for a detector. The shared_ptr is taken from the Python
// object, so detector and caller hold the same model and an update made by one is seen by the
// other. Anything else, None included, is refused with an error naming `func` and `arg`.
eng::DetectorModel detector_model(py::handle obj, const char *func, const char *arg) {
    if (py::isinstance<eng::ForecastingModel>(obj))
        return eng::DetectorModel(obj.cast<std::shared_ptr<eng::ForecastingModel>>());
    if (py::isinstance<eng::DynamicSelection>(obj))
        return eng::DetectorModel(obj.cast<std::shared_ptr<eng::DynamicSelection>>());
    raise_wrong_type(Where::argument(func, arg), "an engine forecasting model", obj);
}

// Judges one point with whichever detector it is given. Engine detectors are called directly in
// C++; any other object is asked through its own Python is_anomaly method and the answer converted
// to bool. The KNN binding calls this function with itself, which ends in the first branch and so
// does not recurse.
bool detector_is_anomaly(py::handle detector, py::handle ts, py::handle value) {
    if (py::isinstance<KNN>(detector)) {
        KNN &d = detector.cast<KNN &>();
        // Both arguments are converted before the GIL can be released, because reading Python
        // objects requires it.
        const std::int64_t t = to_int64(ts, "ts");
        const double v = to_value(value, "value");
        // Releasing the GIL has a cost of its own, so short updates keep it: a gap of 1000 steps
        // runs with the GIL held, one of 1001 without. The time check itself runs before that
        // choice, still under the GIL.
        if (d.check_time(t) > kLongGap) {  // many grid points to fill and score
            ::zentra::py::WithoutGil unlocked;
            return d.is_anomaly(t, v);
        }
        return d.is_anomaly(t, v);
    }
    if (py::isinstance<Bounded>(detector))
        return detector.cast<Bounded &>().is_anomaly(to_int64(ts, "ts"), to_value(value, "value"));
    if (py::isinstance<Residual>(detector))
        return detector.cast<Residual &>().is_anomaly(to_int64(ts, "ts"), to_value(value, "value"));
    return to_bool(detector.attr("is_anomaly")(ts, value));
}

namespace {

// Gives back the wrapped model as a Python object, trying the single model first and then the
// selection. An empty wrapper becomes None, which detector_model would refuse if it were passed
// back in.
py::object model_object(const eng::DetectorModel &m) {
    if (m.single()) return py::cast(m.single());
    if (m.selection()) return py::cast(m.selection());
    return py::none();
}

// The class is bound with a non-const shared_ptr holder, so the const is cast away for pybind11.
// The cast shares ownership with the detector's pointer; nothing is copied, and Python can change
// the interpolator the detector uses.
py::object interpolator_object(const std::shared_ptr<const Interp> &ip) {
    if (!ip) return py::none();
    return py::cast(std::const_pointer_cast<Interp>(ip));
}

// None is a valid choice and becomes a null pointer, which interpolator_object turns back into
// None.
std::shared_ptr<const Interp> interpolator_argument(py::handle obj, const char *func) {
    if (obj.is_none()) return nullptr;
    if (!py::isinstance<Interp>(obj))
        raise_wrong_type(Where::argument(func, "interpolator"), "an engine online interpolator or None", obj);
    auto ip = obj.cast<std::shared_ptr<Interp>>();
    // A forecasting interpolator needs a model to fill gaps, so one without a model is refused
    // when the detector is built or restored and not at the first gap.
    if (ip->method() == Interp::Method::Forecasting && !ip->model())
        throw eng::EngineError("the forecasting interpolator has no model");
    return ip;
}

// Unlike the interpolator, the KNN detector is required: None fails the type test and raises.
std::shared_ptr<KNN> knn_argument(py::handle obj, const char *func) {
    if (!py::isinstance<KNN>(obj))
        raise_wrong_type(Where::argument(func, "j_knn_detector"), "an engine windowed KNN anomaly detector", obj);
    return obj.cast<std::shared_ptr<KNN>>();
}

// Copies the bytes straight into a numpy bool array, which relies on a one-byte bool and on flags
// holding 0 or 1.
py::array_t<bool> flag_array(const std::vector<std::uint8_t> &flags) {
    py::array_t<bool> a(static_cast<py::ssize_t>(flags.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!flags.empty()) std::memcpy(a.mutable_data(), flags.data(), flags.size());
    return a;
}

// The result owns its memory, so it stays valid after the batch it came from is gone. The raw copy
// suits plain numeric element types.
template <class T>
py::array_t<T> as_array(const std::vector<T> &v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

// Adds the per-row codes and texts to a batch result, under the same two keys for all the batch
// methods.
void put_errors(py::dict &d, const eng::RowErrors &e) {
    d["error_code"] = as_array(e.code);
    // A list made with a size has unset slots until they are assigned; the loop fills them all
    // before the list reaches Python. Rows without a text share one string object instead of
    // making a new one per row.
    py::list texts(e.text.size());
    const py::str none("");
    for (std::size_t i = 0; i < e.text.size(); ++i)
        texts[i] = e.text[i].empty() ? none : py::str(e.text[i]);
    d["error"] = texts;
}

// Time stamps and values of a batch, of equal length.
struct Rows {
    // The stamps are held in a vector of their own, while the values stay in a numpy array. A Rows
    // object must therefore outlive any use of the raw value pointer and be destroyed with the GIL
    // held.
    std::vector<std::int64_t> t;
    py::array_t<double, py::array::c_style | py::array::forcecast> v;
};
Rows batch_rows(py::handle ts, py::handle values) {
    Rows r{to_time_stamps(ts, "ts"), to_values(values, "values")};
    // Checked before the engine sees a row, since the batch call receives one length for both
    // pointers. Three stamps with two values raise "(3 != 2)" and leave the detector as it was.
    if (r.t.size() != static_cast<std::size_t>(r.v.size()))
        throw eng::EngineError("time stamps and values differ in length (" + std::to_string(r.t.size()) + " != " +
                               std::to_string(r.v.size()) + ")");
    return r;
}

// Verifies the shape of a pickled state before it is indexed: the callers read t[0] up to t[n - 1]
// without further checks. The type test comes first, so the length is not asked of an object that
// may have none.
py::tuple state_tuple(py::handle state, std::size_t n, const char *what) {
    if (!py::isinstance<py::tuple>(state) || py::len(state) != n)
        throw eng::EngineError(std::string("corrupt engine state (") + what + " pickle)");
    return py::reinterpret_borrow<py::tuple>(state);
}

void bind_knn(py::module_ &m) {
    py::class_<KNN, std::shared_ptr<KNN>> cls(
        m, "WindowedKNNAnomalyDetector",
        "Flags a point whose window of the last window_size grid values lies farther from its k nearest "
        "non-overlapping history windows than the confidence quantile of the history's own scores.");
    cls.def(py::init([](py::handle confidence, py::handle k, py::handle min_windows, py::handle regular_interval,
                        py::handle window_size, py::handle history_length, py::handle interpolator) {
                // The fields are converted one after another, so with several bad arguments the
                // first in this order is reported; the interpolator is checked last.
                eng::KNNConfig c;
                c.confidence = to_real(confidence, "confidence");
                c.k = to_int64(k, "k");
                c.min_windows = to_int64(min_windows, "min_windows");
                c.regular_interval = to_real(regular_interval, "regular_interval");
                c.window_size = to_int64(window_size, "window_size");
                c.history_length = to_int64(history_length, "history_length");
                return std::make_shared<KNN>(c, interpolator_argument(interpolator, "WindowedKNNAnomalyDetector()"));
            }),
            py::arg("confidence") = 0.95, py::arg("k") = 1, py::arg("min_windows") = 2,
            py::arg("regular_interval") = 1, py::arg("window_size") = 4, py::arg("history_length") = -1,
            py::arg("interpolator") = py::none());
    cls.def(
           "is_anomaly",
           [](py::object self, py::handle ts, py::handle value) { return detector_is_anomaly(self, ts, value); },
           py::arg("ts"), py::arg("value"),
           "Places the point on the grid and judges the grid point of ts (false while it waits for a gap to be "
           "filled); a time stamp at or before the last update is refused.")
        .def("reset_detector", &KNN::reset, "Back to the empty detector; the settings are kept.")
        .def(
            "settings",
            [](const KNN &d) {
                const eng::KNNConfig &c = d.config();
                py::dict s;
                s["confidence"] = c.confidence;
                s["k"] = c.k;
                s["min_windows"] = c.min_windows;
                s["regular_interval"] = c.regular_interval;
                s["window_size"] = c.window_size;
                s["history_length"] = c.history_length;
                return s;
            },
            "The settings in use (non-positive sizes replaced by their defaults).")
        .def_property_readonly("interpolator", [](const KNN &d) { return interpolator_object(d.interpolator()); })
        .def_property_readonly("last_time_updated", &KNN::last_time_updated)
        .def_property_readonly("history_size", &KNN::history_size, "Windows in the history.")
        .def_property_readonly("last_score", &KNN::last_score, "Score of the last window taken (NaN without one).")
        .def("to_bytes", [](const KNN &d) { return py::bytes(d.to_bytes()); })
        .def_static("from_bytes",
                    [](py::handle b) { return std::shared_ptr<KNN>(KNN::from_bytes(state_bytes(b))); })
        .def(py::pickle(
            [](const KNN &d) -> py::object { return py::make_tuple(py::bytes(d.to_bytes(false)), interpolator_object(d.interpolator())); },
            [](py::object state) {
                // The pickle holds the detector's bytes and its interpolator as a separate object.
                // The detector is rebuilt from the bytes first and the interpolator attached
                // afterwards; with None that step is skipped.
                const py::tuple t = state_tuple(state, 2, "windowed KNN detector");
                std::shared_ptr<KNN> d(KNN::from_bytes(state_bytes(t[0])));
                if (!t[1].is_none()) {
                    // Tested here instead of through interpolator_argument so that a wrong object
                    // is reported as corrupt state, not as a bad argument.
                    if (!py::isinstance<Interp>(t[1]))
                        throw eng::EngineError("corrupt engine state (windowed KNN detector pickle)");
                    d->set_interpolator(t[1].cast<std::shared_ptr<Interp>>());
                }
                return d;
            }));
    register_engine_path(std::string(kWindowed) + "WindowedKNNAnomalyDetector", cls);
}

void bind_bounded(py::module_ &m) {
    py::class_<Bounded, std::shared_ptr<Bounded>> cls(
        m, "BoundedAnomalyDetector",
        "Flags a value outside the shared model's bounds at the point's time (taken before the update), then "
        "updates the model; max_consecutive > 0 accepts a level change after that many anomalies in a row.");
    cls.def(py::init([](py::handle j_fm, py::handle confidence, py::handle max_consecutive,
                        py::handle update_anomalies) {
                // The detector keeps the caller's model, so its updates and resets act on that
                // very object. Two detectors built on one model therefore both feed it. C++ does
                // not fix the order in which these arguments are converted, so which of several
                // bad ones is reported is open.
                return std::make_shared<Bounded>(detector_model(j_fm, "BoundedAnomalyDetector()", "j_fm"),
                                                 to_real(confidence, "confidence"),
                                                 to_int64(max_consecutive, "max_consecutive"), to_bool(update_anomalies));
            }),
            py::arg("j_fm"), py::arg("confidence"), py::arg("max_consecutive"), py::arg("update_anomalies"));
    cls.def(
           "is_anomaly",
           [](Bounded &d, py::handle ts, py::handle value) {
               // A single point is judged with the GIL held; score_batch below releases it for the
               // whole run.
               return d.is_anomaly(to_int64(ts, "ts"), to_value(value, "value"));
           },
           py::arg("ts"), py::arg("value"), "Judges the point against the model's bounds, then updates the model.")
        .def("reset_detector", &Bounded::reset, "Clears the run of anomalies and resets the shared model.")
        .def(
            "score_batch",
            [](Bounded &d, py::handle ts, py::handle values) {
                // Declared outside the inner block so that the arrays outlive the unlocked section
                // and are released once the GIL is held again.
                const Rows rows = batch_rows(ts, values);
                eng::BoundedBatch b;
                {
                    // The pointer is fetched while the GIL is still held. Inside the unlocked
                    // block the engine works on plain memory, and no Python object may be touched
                    // there.
                    const double *v = rows.v.data();
                    ::zentra::py::WithoutGil unlocked;
                    b = eng::score_batch(d, rows.t.data(), v, rows.t.size());
                }
                // Python objects are created again from here on, which is possible because the
                // block's end has taken the GIL back.
                py::dict out;
                out["flags"] = flag_array(b.flags);
                out["lower"] = as_array(b.lower);
                out["upper"] = as_array(b.upper);
                out["lower_after"] = as_array(b.lower_after);
                out["upper_after"] = as_array(b.upper_after);
                put_errors(out, b.errors);
                return out;
            },
            py::arg("ts"), py::arg("values"),
            "is_anomaly for every row in one call: 'flags', the bounds each row was judged with ('lower', "
            "'upper'), the bounds at the row's time after the model took it ('lower_after', 'upper_after'), and "
            "per row 'error_code' (0 taken, 1 refused) and 'error' (the refusal's text); a refused row changes "
            "nothing.")
        .def_property_readonly("model", [](const Bounded &d) { return model_object(d.model()); })
        .def_property_readonly("confidence", &Bounded::confidence)
        .def_property_readonly("max_consecutive", &Bounded::max_consecutive)
        .def_property_readonly("update_anomalies", &Bounded::update_anomalies)
        .def_property_readonly("consecutive", &Bounded::consecutive, "Anomalies reported in a row so far.")
        .def("to_bytes", [](const Bounded &d) { return py::bytes(d.to_bytes()); })
        .def_static("from_bytes",
                    [](py::handle b) { return std::shared_ptr<Bounded>(Bounded::from_bytes(state_bytes(b))); })
        .def(py::pickle(
            [](const Bounded &d) -> py::object { return py::make_tuple(py::bytes(d.to_bytes(false)), model_object(d.model())); },
            [](py::object state) {
                // The model travels as its own pickled object next to the detector's bytes and
                // must be put back with set_model. A tuple whose second item is None or not an
                // engine model raises the wrong-type error, naming __setstate__.
                const py::tuple t = state_tuple(state, 2, "bounded anomaly detector");
                std::shared_ptr<Bounded> d(Bounded::from_bytes(state_bytes(t[0])));
                d->set_model(detector_model(t[1], "BoundedAnomalyDetector.__setstate__", "j_fm"));
                return d;
            }));
    register_engine_path(std::string(kPointwise) + "BoundedAnomalyDetector", cls);
}

void bind_residual(py::module_ &m) {
    py::class_<Residual, std::shared_ptr<Residual>> cls(
        m, "WindowedResidualAnomalyDetector",
        "Judges the residual of the shared model's forecast (taken before the update) with the shared windowed "
        "KNN detector once the model is initialised; the model takes every point.");
    cls.def(py::init([](py::handle regular_interval, py::handle window_size, py::handle interpolator,
                        py::handle j_fm, py::handle j_knn) {
                const char *f = "WindowedResidualAnomalyDetector()";
                // Converted into locals, which fixes the order of the checks: interval, window
                // size, interpolator, model. The KNN detector is checked last, inside the
                // construction call. All three parts are shared with the caller, so the same KNN
                // detector can still be inspected from Python.
                const double ri = to_real(regular_interval, "regular_interval");
                const std::int64_t ws = to_int64(window_size, "window_size");
                auto ip = interpolator_argument(interpolator, f);
                auto model = detector_model(j_fm, f, "j_fm");
                return std::make_shared<Residual>(ri, ws, std::move(ip), std::move(model), knn_argument(j_knn, f));
            }),
            py::arg("regular_interval"), py::arg("window_size"), py::arg("interpolator"), py::arg("j_fm"),
            py::arg("j_knn_detector"));
    cls.def(
           "is_anomaly",
           [](Residual &d, py::handle ts, py::handle value) {
               return d.is_anomaly(to_int64(ts, "ts"), to_value(value, "value"));
           },
           py::arg("ts"), py::arg("value"),
           "Judges the model's residual at the point with the KNN detector (false before the model is "
           "initialised), then updates the model.")
        .def("reset_detector", &Residual::reset, "Resets the KNN detector and the model.")
        .def(
            "score_batch",
            [](Residual &d, py::handle ts, py::handle values) {
                // Follows the same GIL pattern as the bounded detector's batch: convert first,
                // score unlocked, build the dict afterwards.
                const Rows rows = batch_rows(ts, values);
                eng::FlagBatch b;
                {
                    const double *v = rows.v.data();
                    ::zentra::py::WithoutGil unlocked;
                    b = eng::score_batch(d, rows.t.data(), v, rows.t.size());
                }
                py::dict out;
                // This batch carries no bounds, so the dict has the flags and the two error keys
                // alone.
                out["flags"] = flag_array(b.flags);
                put_errors(out, b.errors);
                return out;
            },
            py::arg("ts"), py::arg("values"),
            "is_anomaly for every row in one call: 'flags', and per row 'error_code' (0 taken, 1 refused) and "
            "'error' (the refusal's text); a refused row changes nothing.")
        .def_property_readonly("model", [](const Residual &d) { return model_object(d.model()); })
        .def_property_readonly("knn_detector", [](const Residual &d) { return py::cast(d.knn()); })
        .def_property_readonly("interpolator", [](const Residual &d) { return interpolator_object(d.interpolator()); })
        .def_property_readonly("regular_interval", &Residual::regular_interval)
        .def_property_readonly("window_size", &Residual::window_size)
        .def("to_bytes", [](const Residual &d) { return py::bytes(d.to_bytes()); })
        .def_static("from_bytes",
                    [](py::handle b) { return std::shared_ptr<Residual>(Residual::from_bytes(state_bytes(b))); })
        .def(py::pickle(
            [](const Residual &d) -> py::object {
                // The order of this tuple is a contract with the restoring lambda below: bytes,
                // interpolator, model, KNN detector. Changing it or adding an item means changing
                // the length and the indexes there as well.
                return py::make_tuple(py::bytes(d.to_bytes(false)), interpolator_object(d.interpolator()),
                                      model_object(d.model()), py::cast(d.knn()));
            },
            [](py::object state) {
                const py::tuple t = state_tuple(state, 4, "windowed residual detector");
                std::shared_ptr<Residual> d(Residual::from_bytes(state_bytes(t[0])));
                const char *f = "WindowedResidualAnomalyDetector.__setstate__";
                auto ip = t[1].is_none() ? nullptr : interpolator_argument(t[1], f);
                // The parts are attached in one call after the bytes are read. Model and KNN
                // detector are mandatory here as in the constructor, while the interpolator may be
                // None.
                d->set_parts(std::move(ip), detector_model(t[2], f, "j_fm"), knn_argument(t[3], f));
                return d;
            }));
    register_engine_path(std::string(kWindowed) + "WindowedResidualAnomalyDetector", cls);
}

// Adds one method to a class that is already bound; a template because the forecasting model and
// the dynamic selection have different py::class_ types.
template <class Cls>
void add_bounds_batch(Cls &cls) {
    cls.def(
        "bounds_batch",
        [](py::object self, py::handle ts, py::handle confidence) {
            // `self` is taken as a Python object so that detector_model can pick the right kind
            // and share its ownership for the length of the call.
            return bounds_batch_dict(detector_model(self, "bounds_batch", "self"), ts, confidence);
        },
        py::arg("ts"), py::arg("confidence"),
        "bounds_at for every time stamp in one call: 'lower', 'upper', and per row 'error_code' (0 answered, 1 "
        "refused) and 'error' (the refusal's text).");
}

}  // namespace

// Shared by both model classes through the method added above. The times are read as doubles here,
// not as the integer stamps that the scoring batches use.
py::dict bounds_batch_dict(const eng::DetectorModel &model, py::handle ts, py::handle confidence) {
    const auto t = to_values(ts, "ts");
    const double c = to_real(confidence, "confidence");
    eng::BoundsBatch b;
    {
        // Pointer and length are read under the GIL, and `t` is declared outside the block, so the
        // memory stays alive while the engine reads it unlocked.
        const double *p = t.data();
        const auto n = static_cast<std::size_t>(t.size());
        ::zentra::py::WithoutGil unlocked;
        b = eng::bounds_batch(model, p, n, c);
    }
    py::dict out;
    out["lower"] = as_array(b.lower);
    out["upper"] = as_array(b.upper);
    put_errors(out, b.errors);
    return out;
}

// The forecasting model and the dynamic selection must already be bound in `m`, because they are
// looked up by name below and a missing attribute raises.
void bind_detection(py::module_ &m) {
    bind_knn(m);
    bind_bounded(m);
    bind_residual(m);
    // Borrows the existing class object under its py::class_ type so that methods can be added; it
    // registers nothing new. The cast is unchecked, so the template arguments have to match those
    // the class was bound with.
    auto fm = py::reinterpret_borrow<py::class_<eng::ForecastingModel, std::shared_ptr<eng::ForecastingModel>>>(
        m.attr("OnlineForecastingModel"));
    add_bounds_batch(fm);
    auto sel = py::reinterpret_borrow<py::class_<eng::DynamicSelection, std::shared_ptr<eng::DynamicSelection>>>(
        m.attr("OnlineDynamicSelection"));
    add_bounds_batch(sel);
}

}  // namespace zentra::py::morva
