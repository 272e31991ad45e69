// Argument conversion for engine constructors, setters and wrapper methods, and
// the translation of engine errors into the client's exception type.
//
//   integer  int, bool, numpy integers, float (truncated toward zero; NaN and
//            infinity raise TSErrorWithMessage)
//   real     any real number
//   boolean  any value with a truth value (None is false)
//   engine   the engine object itself, or None where absent is allowed
// Anything else raises TypeError naming the parameter.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "zentra/engine/core/error.hpp"

namespace zentra::py::morva {

namespace py = pybind11;

constexpr const char *kEngineModule = "zentra_ts_libs.deps.morva._engine";
constexpr const char *kExceptionsModule = "zentra_ts_libs.deps.morva.exceptions";

std::int64_t to_int64(py::handle v, const char *name);
double to_real(py::handle v, const char *name);
// A real number, or NaN for None (a missing observation).
double to_value(py::handle v, const char *name);
bool to_bool(py::handle v);

// Time stamps as int64 (floats truncated toward zero) and values as float64, both
// one-dimensional; lists, tuples, numpy arrays and pandas objects are accepted.
std::vector<std::int64_t> to_time_stamps(py::handle v, const char *name);
py::array_t<double, py::array::c_style | py::array::forcecast> to_values(py::handle v, const char *name);
// True for lists, tuples, arrays with at least one dimension and other sized
// sequences (not text).
bool is_sequence(py::handle v);

// The bytes of an engine state given as bytes, bytearray or memoryview (TypeError otherwise).
std::string state_bytes(py::handle b);

namespace detail {
template <class T>
struct is_smart_ptr : std::false_type {};
template <class T>
struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct is_smart_ptr<std::unique_ptr<T, D>> : std::true_type {};

// The result of an engine class's from_bytes (a value, or a unique/shared pointer,
// possibly to a base class) as the shared pointer pybind11 holds.
template <class T, class R>
std::shared_ptr<T> as_engine_holder(R &&restored) {
    using B = std::decay_t<R>;
    if constexpr (is_smart_ptr<B>::value) {
        std::shared_ptr<typename B::element_type> shared(std::move(restored));
        if constexpr (std::is_same_v<typename B::element_type, T>) {
            return shared;
        } else {
            auto typed = std::dynamic_pointer_cast<T>(shared);
            if (!typed) throw zentra::engine::EngineError("engine state of another type");
            return typed;
        }
    } else {
        return std::make_shared<T>(std::move(restored));
    }
}
}  // namespace detail

// Gives a bound engine class (held by std::shared_ptr) its state methods:
// to_bytes(), the static from_bytes(bytes) and pickling through them.
template <class Cls>
Cls &def_engine_state(Cls &cls) {
    using T = typename Cls::type;
    auto load = [](const std::string &bytes) { return detail::as_engine_holder<T>(T::from_bytes(bytes)); };
    cls.def("to_bytes", [](const T &obj) { return py::bytes(obj.to_bytes()); })
        .def_static("from_bytes", [load](py::handle b) { return load(state_bytes(b)); })
        .def(py::pickle([](const T &obj) { return py::bytes(obj.to_bytes()); },
                        [load](py::bytes b) { return load(b.cast<std::string>()); }));
    return cls;
}

[[noreturn]] void type_error(const char *name, const std::string &expected, py::handle got);

// The client's TSErrorWithMessage class.
py::object ts_error_with_message();
// Registers, for the calling module, the translation of engine errors into
// TSErrorWithMessage.
void install_engine_error_translator();
// Loads the engine module (which registers the engine types) and installs the
// error translation for the calling module.
void use_engine(py::module_ &m);

// The process context (zentra_ts_libs.deps.morva._engine._get_context()).
py::object process_context();

}  // namespace zentra::py::morva
