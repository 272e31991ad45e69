// Errors that several modules raise with the same wording or the same chaining, said once.
// The general raising is errors.hpp's (zp::raise, raise_instance, raise_object, raise_from);
// this header adds the forms built on it.
//
//   zp::py_assert(rows == expected);                           // `assert rows == expected`
//   zp::raise_bare(PyExc_NotImplementedError);                 // `raise NotImplementedError`
//   zp::raise_from_none(error);                                // `raise error from None`
//   zp::raise_in_context(caught, PyExc_Exception, "...");      // `raise Exception("...")` in `except`
//   zp::raise_index_out_of_bounds(i, 0, n);                    // numpy's IndexError text
//   zp::raise_unsupported_handle(prefix, f);                   // a save / load target of no known kind
//   zp::raise_value_error_also({PyExc_OverflowError, PyExc_IndexError}, text);  // a refusal of three classes
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "zentra/py/errors.hpp"

namespace zentra::py {

namespace py = pybind11;

// Raises the exception class `type` without a message (Python's `raise AssertionError`).
[[noreturn]] inline void raise_bare(PyObject *type) { raise_instance(type, py::tuple()); }

// Python's `assert ok`: a bare AssertionError when `ok` is false.
inline void py_assert(bool ok) {
    if (!ok) raise_bare(PyExc_AssertionError);
}

// Raises `error` with neither cause nor context (Python's `raise error from None`), so the
// error it replaces is not shown with it.
[[noreturn]] inline void raise_from_none(py::object error) {
    error.attr("__cause__") = py::none();
    error.attr("__context__") = py::none();
    error.attr("__suppress_context__") = py::bool_(true);
    raise_object(error);
}

// The same for `type(text)`.
[[noreturn]] inline void raise_from_none(PyObject *type, const std::string &text) {
    raise_from_none(py::reinterpret_borrow<py::object>(type)(py::str(text)));
}

// Raises `type(text)` with the error being handled (`caught`) as its context and no cause, as
// a plain `raise` inside an `except` block does.
[[noreturn]] inline void raise_in_context(py::error_already_set &caught, PyObject *type, const std::string &text) {
    py::object error = py::reinterpret_borrow<py::object>(type)(py::str(text));
    py::object value = caught.value();
    if (value) {
        if (caught.trace()) PyException_SetTraceback(value.ptr(), caught.trace().ptr());
        PyException_SetContext(error.ptr(), value.inc_ref().ptr());
    }
    // PyErr_Restore chains nothing by itself, so the context stays the one set here.
    PyErr_Restore(py::reinterpret_borrow<py::object>(type).release().ptr(), error.release().ptr(), nullptr);
    throw py::error_already_set();
}

// A refusal made clearer keeps every class that callers caught before it: raise_value_error_also
// (errors.hpp) for a ValueError that is also each class of `kinds`.  Beside the one-kind classes of
// errors.hpp, zentra_ts_libs._runtime has TypeValueError ({PyExc_TypeError}: a value of no kind the
// computation takes, that a ValueError refused before), IndexValueError ({PyExc_IndexError}: a
// position that is no integer) and OverflowIndexValueError ({PyExc_OverflowError,
// PyExc_IndexError}: a position beyond 64 bits, an OverflowValueError and an IndexError).  Kinds
// without a class of their own give a plain ValueError.
[[noreturn]] void raise_value_error_also(std::initializer_list<PyObject *> kinds, const std::string &text);
// The class raise_value_error_also raises for `kinds`, for a refusal raised another way (with numpy's
// error as its cause: raise_from(error, value_error_class({PyExc_TypeError}).ptr(), text)).
py::object value_error_class(std::initializer_list<PyObject *> kinds);

// numpy's IndexError for an index past an axis: "index 5 is out of bounds for axis 0 with size 3".
[[noreturn]] inline void raise_index_out_of_bounds(long long index, long long axis, long long size) {
    raise(PyExc_IndexError, "index " + std::to_string(index) + " is out of bounds for axis " + std::to_string(axis) +
                                " with size " + std::to_string(size));
}

// numpy's IndexError for more indices than an array has axes.
[[noreturn]] inline void raise_too_many_indices(long long ndim, long long wanted) {
    raise(PyExc_IndexError, "too many indices for array: array is " + std::to_string(ndim) + "-dimensional, but " +
                                std::to_string(wanted) + " were indexed");
}

// The ValueError of a save or load given a target that is neither a file object nor a path:
// "<prefix> (ERROR): unsupported handle type <class '...'>".
[[noreturn]] inline void raise_unsupported_handle(const std::string &prefix, py::handle target) {
    raise(PyExc_ValueError, prefix + " (ERROR): unsupported handle type " +
                                py::str(py::type::handle_of(target)).cast<std::string>());
}

}  // namespace zentra::py
