// Typed arguments of the client's functions and methods, with the conversion rules of
// convert.hpp:
//
//   [](py::object self, Integer steps, Value value, Engine<engine::Series> series) {...}
//
//   Integer    int, bool, numpy integers, or a real number truncated toward zero
//   Value      a real number, or None for a missing value (NaN)
//   Truth      any object, by its truth value (None is false)
//   Engine<T>  the engine object T itself (std::optional<Engine<T>> also takes None)
//
// A value of a wrong type raises TypeError naming the function and the argument
// ("forecast_ahead(): argument 'steps' must be int, not str"); a value of the right type
// that the engine refuses (a NaN count, ...) still raises TSErrorWithMessage.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "zentra/py/convert.hpp"

namespace zentra::engine {
struct Series;
struct BatchInterpolator;
struct SeriesTransformer;
struct SeriesReducer;
class FFTSeasonSelector;
class ForecastAlgorithm;
class ForecastingModel;
}  // namespace zentra::engine

namespace zentra::py::morva {

namespace py = pybind11;

struct Integer {
    std::int64_t value;
    operator std::int64_t() const { return value; }
};

struct Value {
    double value;
    operator double() const { return value; }
};

using zentra::py::Truth;

// What an engine type is called in errors ("an engine series").
template <class T>
const char *engine_kind();
template <>
const char *engine_kind<engine::Series>();
template <>
const char *engine_kind<engine::BatchInterpolator>();
template <>
const char *engine_kind<engine::SeriesTransformer>();
template <>
const char *engine_kind<engine::SeriesReducer>();
template <>
const char *engine_kind<engine::FFTSeasonSelector>();
template <>
const char *engine_kind<engine::ForecastAlgorithm>();
template <>
const char *engine_kind<engine::ForecastingModel>();

// An engine object given as an argument: the Python object and the engine object it
// holds (valid for the call).
template <class T>
struct Engine {
    py::object object;
    T *engine = nullptr;
    T &operator*() const { return *engine; }
    T *operator->() const { return engine; }
};

}  // namespace zentra::py::morva

namespace zentra::py {

template <>
struct Converter<morva::Integer> {
    static std::string type_text() { return "int"; }
    static morva::Integer from(py::handle h, const Where &w);
};

template <>
struct Converter<morva::Value> {
    static std::string type_text() { return "float or None"; }
    static morva::Value from(py::handle h, const Where &w);
};


template <class T>
struct Converter<morva::Engine<T>> {
    static std::string type_text() { return morva::engine_kind<T>(); }
    static morva::Engine<T> from(py::handle h, const Where &w) {
        if (!py::isinstance<T>(h)) raise_wrong_type(w, type_text(), h);
        return {py::reinterpret_borrow<py::object>(h), &h.cast<T &>()};
    }
};

}  // namespace zentra::py
