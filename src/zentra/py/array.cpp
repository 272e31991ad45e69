/*
 * Converts Python values to float64 arrays and raises the errors for values or dimension counts
 * that do not fit.
 */
#include "zentra/py/array.hpp"
#include "zentra/py/errors.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/value_bounds.hpp"

namespace zentra::py {

f64_array as_f64(py::handle obj) {
    py::object src = py::reinterpret_borrow<py::object>(obj);
    // An ndarray skips this lookup; an object without a callable to_numpy goes to numpy as it is.
    if (!py::isinstance<py::array>(src))
        if (py::object to_numpy = callable_attr_or_null(src, "to_numpy")) src = to_numpy();
    return f64_array(src);
}

void raise_unconvertible(py::error_already_set &numpy_error, const Where &w, std::string_view expected,
                         py::handle value) {
    PyObject *type = numpy_error.matches(PyExc_TypeError)    ? PyExc_TypeError
                     : numpy_error.matches(PyExc_ValueError) ? PyExc_ValueError
                                                             : nullptr;
    // The bare rethrow needs an exception in flight, so call this only inside a catch block, as
    // array_of does.
    if (!type) throw;  // not a refusal of the value's elements: numpy's error stands
    raise_from(numpy_error, type, wrong_value_text(w, expected, value));
}

f64_array new_f64(std::vector<py::ssize_t> shape) { return f64_array(std::move(shape)); }

// Only the number of axes counts, not their lengths: shape (0, 3) passes for ndim 2.
void require_ndim(const py::array &a, int ndim, const char *what) {
    if (a.ndim() != ndim)
        raise(PyExc_ValueError, std::string(what) + " must be " + std::to_string(ndim) +
                              "-dimensional, got " + std::to_string(a.ndim()) + " dimension(s)");
}

}  // namespace zentra::py
