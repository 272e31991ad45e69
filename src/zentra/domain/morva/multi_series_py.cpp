/*
 * Finds the engine series behind Python wrapper objects and cuts them into windows of label and
 * feature values for prediction. The engine object is looked up through the wrapper attributes
 * _j_mts, _j_ts and _j_observations; the optional lookups take an absent attribute to mean another
 * kind of input and let other Python errors propagate. prepare_predictions converts its tick
 * arguments first, then chooses the kind of input and passes each engine series to append_windows.
 * The series lookups return borrowed pointers or references, so the Python object they came from
 * must outlive their use.
 */
#include "zentra/domain/morva/multi_series_py.hpp"
#include "zentra/py/gil.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/transform/feature_vectors.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/values.hpp"
#include "zentra/domain/morva/convert.hpp"
#include "zentra/domain/morva/series_py.hpp"

namespace zentra::py::morva {

namespace eng = zentra::engine;

namespace {

const LazyAttr kMultiTimeSeries{"zentra_ts_libs.deps.morva.multi_time_series", "MultiTimeSeries"};

std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// The engine series held under `attr`, or nullptr when the attribute is absent or holds
// something else.
const eng::Series *held_series(py::handle obj, const char *attr) {
    PyObject *held = PyObject_GetAttrString(obj.ptr(), attr);
    if (!held) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        // The AttributeError is still pending here and must be cleared, or the next Python call
        // would run with an exception set.
        drop_error();
        return nullptr;
    }
    py::object h = py::reinterpret_steal<py::object>(held);
    if (!py::isinstance<eng::Series>(h)) return nullptr;
    return &h.cast<eng::Series &>();  // the owner keeps the engine object alive
}

// Copies the half-open range [begin, end): begin 3 and end 5 give two entries, at positions 0 and
// 1. An entry is a float, or a list of s.dim floats for a vector series. The subtraction is
// unsigned, so end must not be below begin.
py::object float_list(const eng::Series &s, std::size_t begin, std::size_t end) {
    py::list out(static_cast<py::ssize_t>(end - begin));
    for (std::size_t i = begin; i < end; ++i) {
        py::object item;
        if (!s.vector_values()) {
            item = py::float_(s.values[i]);
        } else {
            py::list row(static_cast<py::ssize_t>(s.dim));
            for (std::size_t c = 0; c < s.dim; ++c) row[c] = py::float_(s.value(i, c));
            item = std::move(row);
        }
        out[static_cast<py::ssize_t>(i - begin)] = std::move(item);
    }
    return out;
}

eng::TickRange tick_range(py::handle pair, const char *what) {
    if (!is_sequence(pair) || length(pair) != 2)
        raise(PyExc_TypeError, std::string("prepare_predictions(): argument '") + what +
                                   "' must be a pair (first tick offset, last tick offset), not " + type_name(pair));
    // reinterpret_borrow checks nothing itself; the sequence test above is what makes this cast
    // valid.
    py::sequence seq = py::reinterpret_borrow<py::sequence>(pair);
    return {whole_ticks(seq[0], "prepare_predictions", what), whole_ticks(seq[1], "prepare_predictions", what)};
}

void append_windows(py::list &out, py::handle key, const eng::Series &s, const eng::WindowRule &rule) {
    s.require_numbers("prepare_predictions");
    std::vector<eng::Window> windows;
    {
        ::zentra::py::WithoutGil unlocked;
        // Only the tick array and the rule are read here, no Python object, so the lock can be
        // released; building the lists below needs it again.
        windows = eng::feature_windows(s.ticks.data(), s.size(), rule);
    }
    // Labels come before features in the tuple. A series without windows adds nothing, so its key
    // is then absent from the result.
    for (const eng::Window &w : windows)
        out.append(py::make_tuple(key, float_list(s, w.label_begin, w.label_end),
                                  float_list(s, w.feature_begin, w.feature_end)));
}

}  // namespace

std::int64_t whole_ticks(py::handle v, const char *func, const char *what) {
    // Python's bool is a subclass of int, so without this test True would pass as 1 tick.
    if (PyBool_Check(v.ptr()) || !is_real_number(v))
        raise(PyExc_TypeError, std::string(func) + "(): argument '" + what + "' must be int, not " + type_name(v));
    // Integers skip the route through double, which would round values above 2^53.
    if (PyIndex_Check(v.ptr())) return to_int64(v, what);
    const double x = to_real(v, what);
    // 3.0 passes as 3, while 2.5, NaN and infinity are refused. The bound lies just under 2^63
    // (about 9.223e18), which keeps the final cast within int64.
    if (!std::isfinite(x) || x != std::floor(x) || std::fabs(x) >= 9.2e18)
        throw eng::EngineError(std::string(func) + ": " + what + " must be a whole number of ticks, got " +
                               py::repr(v).cast<std::string>());
    return static_cast<std::int64_t>(x);
}

const eng::Series *series_or_collection(py::handle obj) {
    // A _j_ts that holds something other than an engine series is not an error; the lookup goes on
    // to _j_observations.
    if (const eng::Series *s = held_series(obj, "_j_ts")) return s;
    PyObject *held = PyObject_GetAttrString(obj.ptr(), "_j_observations");
    if (!held) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        drop_error();
        return nullptr;
    }
    py::object h = py::reinterpret_steal<py::object>(held);
    return collection_engine_series(h);
}

// Turns the null result of the lookup into a TypeError; the key serves only to name the member in
// that message.
const eng::Series &member_series(py::handle member, py::handle key) {
    if (const eng::Series *s = series_or_collection(member)) return *s;
    raise(PyExc_TypeError, "multi_time_series: the member under the key " + py::repr(key).cast<std::string>() +
                               " must be a TimeSeries or an observation collection, not " + type_name(member));
}

// Here a missing _j_mts is an error and raises. The reference stays valid only while the wrapper
// keeps its engine object.
eng::MultiSeries &engine_multi_series_of(py::handle wrapper) {
    py::object held = wrapper.attr("_j_mts");
    if (!py::isinstance<eng::MultiSeries>(held))
        raise(PyExc_TypeError, "_j_mts must be an engine multi-series, not " + type_name(held));
    return held.cast<eng::MultiSeries &>();
}

py::object multi_series_class() { return kMultiTimeSeries(); }

py::object wrap_multi_series(eng::MultiSeries mts, py::list keys) {
    // The shared_ptr hands ownership to the Python object, so the engine data lives as long as
    // Python refers to it.
    py::object engine_mts = py::cast(std::make_shared<eng::MultiSeries>(std::move(mts)));
    return kMultiTimeSeries()(process_context(), engine_mts, keys);
}

py::list prepare_predictions(py::handle data, py::handle left_delta, py::handle right_delta, py::handle label_range,
                             py::handle feature_range) {
    eng::WindowRule rule;
    rule.left_delta = whole_ticks(left_delta, "prepare_predictions", "left_delta");
    rule.right_delta = whole_ticks(right_delta, "prepare_predictions", "right_delta");
    rule.label_range = tick_range(label_range, "label_range");
    rule.feature_range = tick_range(feature_range, "feature_range");
    py::list out;
    PyObject *mts_attr = PyObject_GetAttrString(data.ptr(), "_j_mts");
    if (!mts_attr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        drop_error();
    }
    py::object mts_obj = py::reinterpret_steal<py::object>(mts_attr);
    // mts_attr is tested first because mts_obj is empty when the attribute is absent. A _j_mts of
    // another type falls through to the single-series lookup.
    if (mts_attr && py::isinstance<eng::MultiSeries>(mts_obj)) {
        const eng::MultiSeries &mts = mts_obj.cast<eng::MultiSeries &>();
        // `keys` is read as an attribute, not called. Keys and members are paired by position,
        // hence the count check before any window is built.
        py::list keys(data.attr("keys"));
        if (keys.size() != mts.size())
            throw eng::EngineError("prepare_predictions: the multi-series has " + std::to_string(mts.size()) +
                                   " members and " + std::to_string(keys.size()) + " keys");
        for (std::size_t m = 0; m < mts.size(); ++m) append_windows(out, keys[m], mts.members[m], rule);
        return out;
    }
    const eng::Series *s = series_or_collection(data);
    if (!s)
        raise(PyExc_TypeError,
              "prepare_predictions(): argument 'data_time_series' must be a TimeSeries, an observation collection "
              "or a multi-series, not " + type_name(data));
    // A single series has no key, so its tuples carry None and keep the same three-part shape.
    append_windows(out, py::none(), *s, rule);
    return out;
}

}  // namespace zentra::py::morva
