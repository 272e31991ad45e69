// Numbers of the right type that a computation still cannot take: a count beyond what a C++
// type (or a library's) holds, a count whose storage cannot fit in memory, a number that is
// not finite.  Each refusal is a ValueError in the converters' shape of text, naming the
// parameter (or argument) and the value as given:
//   "The 'max_iter' parameter of C must be an int of at most 4294967295. Got 10000000000 instead."
// With `kind` (PyExc_OverflowError, PyExc_ZeroDivisionError) it is also the error the
// computation would have raised (errors.hpp's raise_value_error_also), for the places where
// callers rely on that type.
//
//   zp::require_at_most(value, 4294967295, where, PyExc_OverflowError);
//   zp::require_finite(x, where, value, "a finite float");
//   zp::require_memory_for(count * bytes_each, where, value, "a number of trees whose forest fits in memory");
//   zp::require_count_fits(n_samples, bytes_per_sample, where, "a number of samples that fits in memory");
//   try { ... } catch (const std::bad_alloc &) { zp::raise_wrong_value_also(nullptr, where, "...", value); }
//   auto order = zp::read_finite_number(p.d, where, "a finite order");   // before handing p.d on
//   auto lags = zp::read_64_bit_number(p.p, where, "a finite order that fits in 64 bits");
//   const std::int64_t wlen = zp::int_of(self.attr("wlen"), where, "a finite window length of at least 1");
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zentra/py/convert.hpp"

namespace zentra::py {

namespace py = pybind11;

// The text of raise_wrong_value (convert.hpp) for `value` at `w`.
std::string wrong_value_text(const Where &w, std::string_view expected, py::handle value);

// raise_wrong_value's ValueError, also of `kind` when it is not null (raise_value_error_also).
[[noreturn]] void raise_wrong_value_also(PyObject *kind, const Where &w, std::string_view expected, py::handle value);

// Refuses an integer `value` (of any size) above `most`, the largest the consuming type holds:
// "must be an int of at most <most>".  Values that are no integers are left to the caller's
// own checks.
void require_at_most(py::handle value, long long most, const Where &w, PyObject *kind = nullptr);

// Refuses a NaN or infinite `x` (the value read from `value`) with `expected` as the text of
// what is accepted; an infinity is also of `infinite_kind` when it is given, a NaN a plain
// ValueError.
void require_finite(double x, const Where &w, py::handle value, std::string_view expected = "a finite number",
                    PyObject *infinite_kind = nullptr);

// The bytes this machine can hold at once: its physical memory and swap.
double memory_bytes();

// Refuses a value whose storage needs at least `bytes` bytes, more than memory_bytes(): no
// allocation is tried, so nothing is touched or zeroed first.  `expected` names what is
// accepted ("a number of trees whose forest fits in memory").
void require_memory_for(double bytes, const Where &w, py::handle value, std::string_view expected);

// Refuses a count `value` whose storage, `bytes_each` bytes per unit, cannot fit in memory, read
// before any conversion: an integer of any size, or a real number (a NaN refused, an infinity too
// and also of `infinite_kind`).  Other values are left to the caller's own conversion.  Returns
// the count read (a real number as it is), or none.
std::optional<double> require_count_fits(py::handle value, double bytes_each, const Where &w,
                                         std::string_view expected, PyObject *infinite_kind = nullptr);

// Reads a number handed on as given (to a library, a pool) that will be taken as an integer,
// refusing what no integer conversion takes before anything else is done: a NaN (ValueError),
// an infinity (ValueError, also of `infinite_kind`, OverflowError by default: int()'s error).
// Returns the number read (an int of any size as a double, +-HUGE_VAL beyond a double), or
// none for a value that is no real number (a list, a text), left to the receiver's own check.
std::optional<double> read_finite_number(py::handle value, const Where &w, std::string_view expected,
                                         PyObject *infinite_kind = PyExc_OverflowError);

// read_finite_number for a number handed on to a library that takes it as a C long: one whose
// integer part lies beyond 64 bits (either sign) is refused too, like an infinity (a ValueError,
// also of `beyond_kind`, OverflowError by default: the C conversion's error).
std::optional<double> read_64_bit_number(py::handle value, const Where &w, std::string_view expected,
                                         PyObject *beyond_kind = PyExc_OverflowError);

// The value of a Python float or a numpy floating scalar; none for any other value.
std::optional<double> float_value(py::handle value);

// A forecast horizon handed on as given (to a library, a per-target model): a NaN, an infinity
// (also an OverflowError, as int() of it is) or a count whose forecasts, `values_per_step`
// doubles a step, cannot fit in memory is refused naming `w`, in the same words for a count
// beyond 64 bits of either sign; a value that is no number is left to the receiver.
void require_horizon_fits(py::handle steps, double values_per_step, const Where &w);

// True for a NaN given as a float or a numpy floating scalar: for a receiver that answers an
// infinity (or any other number) itself, where only a NaN slips past its range check:
//   if (zp::is_nan_number(p.connectivity)) zp::raise_wrong_value(where, "a fraction in [0, 1]", p.connectivity);
bool is_nan_number(py::handle value);

// Python's int(value) for a count kept as given and converted where it is used (a float
// truncated, as int() does), with the vocabulary's refusals in place of int()'s raw errors: a
// NaN is a ValueError, an infinity, or a number beyond 64 bits, a ValueError that is also an
// OverflowError.  `expected` names what is accepted ("a window length of at least 1").
// Values of another type keep int()'s own error.
std::int64_t int_of(py::handle value, const Where &w, std::string_view expected);

}  // namespace zentra::py
