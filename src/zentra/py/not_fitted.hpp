// The "not fitted yet" error of the estimators whose methods need a fit first:
// scikit-learn's NotFittedError (a ValueError and an AttributeError, so callers that catch
// either still catch it) with scikit-learn's own wording.
//
//   zp::raise_not_fitted(self);                                   // unconditionally
//   py::object model = zp::fitted_attr(self, "regressor_");       // the attribute, or the error
//   zp::require_fitted(self, "transformer_steps");                // absent or None: the error
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py {

namespace py = pybind11;

// "This <class> instance is not fitted yet. Call 'fit' with appropriate arguments before
// using this estimator.", <class> the name of the estimator's own class.
inline std::string not_fitted_text(py::handle estimator) {
    const std::string name = py::str(py::type::handle_of(estimator).attr("__name__")).cast<std::string>();
    return "This " + name + " instance is not fitted yet. Call 'fit' with appropriate arguments before using "
                            "this estimator.";
}

[[noreturn]] inline void raise_not_fitted(py::handle estimator) {
    static const LazyAttr kNotFittedError{"sklearn.exceptions", "NotFittedError"};
    raise(kNotFittedError().ptr(), not_fitted_text(estimator));
}

// The fitted attribute `name` of `estimator`; NotFittedError when it has none (only an
// AttributeError counts as "none": other errors of the read propagate).
inline py::object fitted_attr(py::handle estimator, const char *name) {
    PyObject *value = PyObject_GetAttrString(estimator.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_not_fitted(estimator);
    }
    return py::reinterpret_steal<py::object>(value);
}

// NotFittedError unless `estimator` has the attribute `name` with a value other than None
// (for fitted state the constructor sets to None).
inline void require_fitted(py::handle estimator, const char *name) {
    if (fitted_attr(estimator, name).is_none()) raise_not_fitted(estimator);
}

}  // namespace zentra::py
