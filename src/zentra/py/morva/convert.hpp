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
#include <string>
#include <vector>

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
