// numpy buffers for kernels: C-contiguous float64 views and fresh result arrays, and numpy's
// conversion of a value to an array of one element type.
//
// pybind11's `array_t::ensure` and `array::ensure` clear numpy's error, a KeyboardInterrupt
// raised meanwhile included, and answer a null array: a null array thrown on as
// `py::error_already_set` has no error to raise (pybind11's "Internal error: ... called while
// Python error indicator not set").  Convert with array_from, which keeps numpy's error, with
// array_of, which names the value a caller gave, or with array_or_null where a step goes on
// without the array:
//
//   auto v = zp::array_from<std::int64_t>(counts);                 // the package's own values
//   auto s = zp::array_of<double>(signal, zp::Where::argument("Mssa.fit", "signal"), "a table of numbers");
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "zentra/py/convert.hpp"
#include "zentra/py/interrupts.hpp"

namespace zentra::py {

namespace py = pybind11;

using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

template <class T>
using c_array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// numpy's conversion of `value` to a C-contiguous array of T (`value` itself when it is one
// already); a value numpy cannot convert raises numpy's own error.
template <class T>
c_array<T> array_from(py::handle value) {
    return c_array<T>(py::reinterpret_borrow<py::object>(value));
}

// numpy's conversion of `value` to an array of any element type (np.asarray's): `value` itself when
// it is an array; a value numpy cannot convert raises numpy's own error.
inline py::array any_array_from(py::handle value) { return py::array(py::reinterpret_borrow<py::object>(value)); }

// array_from for a step that goes on without the array (a fallback, a refusal of its own): a null
// array when numpy refuses `value` with an Exception (the error let go, as `array_t::ensure`
// answers); a KeyboardInterrupt or SystemExit raised meanwhile (by an __array__ or a __len__ of
// the caller's) goes on as itself.
//
//   auto w = zp::array_or_null<float>(self.attr("weights_"));
//   if (!w || w.size() != expected) zp::raise(PyExc_ValueError, "the fitted weights do not match");
template <class T>
c_array<T> array_or_null(py::handle value) {
    try {
        return array_from<T>(value);
    } catch (py::error_already_set &e) {
        pass_interrupts(e);
        return py::reinterpret_steal<c_array<T>>(py::handle());
    }
}

// any_array_from for a step that goes on without the array, as array_or_null (`array::ensure`).
inline py::array any_array_or_null(py::handle value) {
    try {
        return any_array_from(value);
    } catch (py::error_already_set &e) {
        pass_interrupts(e);
        return py::reinterpret_steal<py::array>(py::handle());
    }
}

// Raises the refusal of array_of for the conversion error `numpy_error` being handled.
[[noreturn]] void raise_unconvertible(py::error_already_set &numpy_error, const Where &w, std::string_view expected,
                                      py::handle value);

// array_from for a value a caller gave at `w`: one numpy cannot convert (a text among numbers,
// an object that is no number) is refused before any work in the converters' text naming `w`
// and the value, `expected` saying what is accepted ("Mssa.fit(): argument 'signal' must be a
// table of numbers, not [1, 'a']"), as numpy's TypeError or ValueError, raised from numpy's
// error; any other error (a MemoryError) is numpy's as it is.  `shown`, when given, is the value
// the refusal shows: the caller's own, where `value` is what the callee made of it (np.asarray).
template <class T>
c_array<T> array_of(py::handle value, const Where &w, std::string_view expected, py::handle shown = {}) {
    try {
        return array_from<T>(value);
    } catch (py::error_already_set &e) {
        raise_unconvertible(e, w, expected, shown ? shown : value);
    }
}

// The values of `obj` as a C-contiguous float64 array (a view when already so,
// otherwise a converted copy).  A pandas object is read through its values.
f64_array as_f64(py::handle obj);

// A C-contiguous float64 array of the given shape (uninitialised).
f64_array new_f64(std::vector<py::ssize_t> shape);

// Requires ndim of `a` to be `ndim`, else ValueError naming `what`.
void require_ndim(const py::array &a, int ndim, const char *what);

}  // namespace zentra::py
