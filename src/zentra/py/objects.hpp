// Attribute access with Python's own semantics, for modules that read settings of
// objects they do not own.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

// Python's hasattr: false only when reading raises AttributeError; any other error
// propagates.
bool has_attr(py::handle obj, const char *name);

// pybind11's py::hasattr for an object of the caller's: true when reading obj.<name> succeeds,
// false when the read raises an Exception (AttributeError, or any error of a property or a
// __getattr__, as py::hasattr answers); a KeyboardInterrupt or SystemExit raised by the read goes
// on as itself (py::hasattr and PyObject_HasAttr clear it).  has_attr is Python's own hasattr.
//
//   if (zp::attr_readable(est, "fit_transform")) Xt = est.attr("fit_transform")(X, y);
bool attr_readable(py::handle obj, const char *name);
bool attr_readable(py::handle obj, py::handle name);

// pybind11's three-argument py::getattr for an object of the caller's: obj.<name>, or `fallback`
// when the read raises an Exception (an AttributeError or any other); a KeyboardInterrupt or
// SystemExit raised by the read goes on as itself.  try_getattr (builder.hpp) answers the same
// as an optional.
//
//   py::object shape = zp::attr_or(X, "shape", py::none());
py::object attr_or(py::handle obj, const char *name, py::handle fallback);
py::object attr_or(py::handle obj, py::handle name, py::handle fallback);

// An optional method of an object of the caller's: obj.<name> when the read succeeds and gives a
// callable, else a null object.  An attribute that is absent, whose read raises an Exception, or
// that holds a value that cannot be called (a subclass's `get_training_error = None` switching an
// inherited method off) counts as absent, so the caller's fallback runs; a KeyboardInterrupt or
// SystemExit raised by the read goes on as itself.  Read once and call the object it gives:
//
//   if (py::object f = zp::callable_attr_or_null(est, "get_training_error")) err = f();
py::object callable_attr_or_null(py::handle obj, const char *name);
// The same test alone, for code that only asks whether the method is there:
//
//   if (!zp::has_callable_attr(forecaster, "score")) zp::raise(PyExc_NotImplementedError, ...);
bool has_callable_attr(py::handle obj, const char *name);

// Whether `name` is among dir(obj) (names of the object and of its class).
bool dir_lists(py::handle obj, const char *name);

// len(obj).
py::ssize_t length(py::handle obj);
// `item in container`.
bool contains(py::handle container, py::handle item);
// set.add(item), raising what Python's set raises (a TypeError for an unhashable item, or the error
// of the item's __hash__ or __eq__); pybind11's py::set::add answers false and leaves that error
// pending instead.
//
//   zp::set_add(seen, name);
template <typename T>
void set_add(py::set &s, T &&item) {
    if (!s.add(std::forward<T>(item))) throw py::error_already_set();
}

// Sets obj.<name> to `value` for the length of a scope and puts back what was there
// when the scope ends (deleting the attribute if the object had none), also when an
// error leaves the scope; the error in flight is kept.
class AttrScope {
public:
    AttrScope(py::handle obj, const char *name, py::handle value);
    ~AttrScope();
    AttrScope(const AttrScope &) = delete;
    AttrScope &operator=(const AttrScope &) = delete;

private:
    py::object obj_;
    const char *name_;
    py::object previous_;  // null when the attribute was absent
};

// Remembers attributes of an object and puts them all back (restore()), deleting those
// that were absent: the state an operation leaves when it fails half-way.
class AttrSnapshot {
public:
    AttrSnapshot(py::handle obj, std::initializer_list<const char *> names);
    void add(const char *name);
    // Puts every remembered attribute back; the error in flight (if any) is kept.
    void restore() noexcept;

private:
    py::object obj_;
    std::vector<std::pair<const char *, py::object>> saved_;
};

// True when the error is an Exception (not a BaseException such as KeyboardInterrupt).
inline bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

}  // namespace zentra::py
