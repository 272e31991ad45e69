// Texts of the message catalogue (zentra_ts_libs.utils.messages.messages.Messages)
// for the package's user-facing errors and warnings.
//
//   raise_catalogue("VERERIVEZIRU0095E", holdout_size);      // Exception(<text>)
//   warn_list.append(catalogue_text("VERERIVEZIRU0005W", "50000"));
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace zentra::py {

namespace py = pybind11;

// Messages.get_message(*args, message_id=id): the text with its placeholders filled
// (None arguments are left out by the catalogue), or None for an unknown id.
py::object catalogue_text_of(const char *id, const py::tuple &args);

template <class... A>
py::object catalogue_text(const char *id, A &&...args) {
    return catalogue_text_of(id, py::make_tuple(std::forward<A>(args)...));
}

// Raises `type` (the general Exception by default) with the catalogue text as its only argument.
[[noreturn]] void raise_catalogue_of(PyObject *type, const char *id, const py::tuple &args);

// The same, with the error being handled (`cause`) attached as the new error's cause
// and context, as `raise Error(text) from cause` does.
[[noreturn]] void raise_catalogue_from(py::error_already_set &cause, PyObject *type, const char *id,
                                       const py::tuple &args);

template <class... A>
[[noreturn]] void raise_catalogue(const char *id, A &&...args) {
    raise_catalogue_of(PyExc_Exception, id, py::make_tuple(std::forward<A>(args)...));
}

}  // namespace zentra::py
