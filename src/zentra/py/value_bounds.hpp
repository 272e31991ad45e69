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

}  // namespace zentra::py
