/*
 * Tests Python values for the C++ types they can be read as, reads bools, integers and strings,
 * and words the errors for values that do not fit. The error functions share one text builder, fed
 * by a Where that says which parameter or argument is meant. The detail predicates answer an
 * ordinary mismatch with false and no Python error left pending, so a value can be tested first
 * and then read or refused.
 */
#include "zentra/py/convert.hpp"

#include <cmath>
#include <optional>
#include <typeinfo>

#include "zentra/py/errors.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py {

namespace detail {
// Declared ahead because raise_wrong_type needs it before its definition further down.
bool integer_out_of_range(py::handle h);
}  // namespace detail

namespace {

std::string given_type(py::handle value) {
    py::object name = py::type::of(value).attr("__qualname__");
    return name.cast<std::string>();
}

// A negative index means the whole value is meant; name "cols" with index 2 gives "cols[2]".
std::string label(const Where &w) {
    std::string out(w.name);
    if (w.index >= 0) out += "[" + std::to_string(w.index) + "]";
    return out;
}

std::string value_text(const Where &w, std::string_view expected, py::handle value, bool value_error) {
    // The Where's own type wording replaces the expected text for type errors only; a value error
    // keeps the text its caller passed.
    if (!w.shown_type.empty() && !value_error) expected = w.shown_type;
    std::string text;
    // Parameters always show the value's repr. Arguments show it for value errors only and name
    // the type otherwise: the text 'a' given for an int argument reads "must be int, not str".
    if (w.parameter) {
        text = "The '" + label(w) + "' parameter of " + std::string(w.owner) + " must be " + std::string(expected) +
               ". Got " + py::repr(value).cast<std::string>() + " instead.";
    } else if (value_error) {
        text = std::string(w.owner) + "(): argument '" + label(w) + "' must be " + std::string(expected) + ", not " +
               py::repr(value).cast<std::string>();
    } else {
        text = std::string(w.owner) + "(): argument '" + label(w) + "' must be " + std::string(expected) + ", not " +
               given_type(value);
    }
    return text;
}

[[noreturn]] void raise_text(PyObject *type, const Where &w, std::string_view expected, py::handle value,
                             bool value_error) {
    const std::string text = value_text(w, expected, value, value_error);
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

}  // namespace

std::string wrong_value_text(const Where &w, std::string_view expected, py::handle value) {
    return value_text(w, expected, value, true);
}

// The wording of `expected` picks the exception: with "int", 2**70 raises OverflowError and "a"
// raises TypeError. Changing one of these three words at a call site therefore changes the error
// type.
void raise_wrong_type(const Where &w, std::string_view expected, py::handle value) {
    // A number of the right kind that only its size keeps out: OverflowError, saying so.
    if ((expected == "int" || expected == "non-negative int") && detail::integer_out_of_range(value))
        raise_text(PyExc_OverflowError, w, "an int that fits in 64 bits", value, true);
    // The int's size is not tested here; being refused as a float is taken to mean that it is too
    // large.
    if (expected == "float" && PyLong_Check(value.ptr()))
        raise_text(PyExc_OverflowError, w, "a float within the range of a double", value, true);
    raise_text(PyExc_TypeError, w, expected, value, false);
}

void raise_wrong_value(const Where &w, std::string_view expected, py::handle value) {
    raise_text(PyExc_ValueError, w, expected, value, true);
}

namespace detail {

namespace {

// The int64 value of an integer (int, numpy integer, bool), or none with no error set for
// any other value, an array among them (numpy arrays pass the index check, and only 0-d ones
// hold one integer); `overflow` tells an integer beyond 64 bits.
std::optional<std::int64_t> index_value(py::handle h, bool &overflow) {
    overflow = false;
    if (!PyIndex_Check(h.ptr())) return std::nullopt;
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
    if (!i) {
        // Only a TypeError means "not an integer"; any other error raised by a value's __index__
        // is passed on.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    int over = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &over);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // On overflow the call returns -1 with no error set, so the check above lets it through and
    // `over` reports it.
    if (over != 0) {
        overflow = true;
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

// A whole float within int64.
bool whole_in_range(double d) { return d == std::trunc(d) && fits_int64(d); }

}  // namespace

// An integer, or a whole float, too large for 64 bits.
bool integer_out_of_range(py::handle h) {
    if (PyFloat_Check(h.ptr())) {
        const double d = PyFloat_AS_DOUBLE(h.ptr());
        // The isfinite test is needed because infinity equals its own trunc: 1e30 gives true,
        // while inf, nan and 2.5 give false.
        return std::isfinite(d) && d == std::trunc(d) && !whole_in_range(d);
    }
    bool overflow = false;
    index_value(h, overflow);
    return overflow;
}

// 3.0 counts as an integer, 3.5 does not; nan fails too, since it never equals itself.
bool is_integer_like(py::handle h) {
    if (PyFloat_Check(h.ptr())) return whole_in_range(PyFloat_AS_DOUBLE(h.ptr()));
    bool overflow = false;
    return index_value(h, overflow).has_value();
}

std::int64_t integer_value(py::handle h) {
    if (PyFloat_Check(h.ptr())) return static_cast<std::int64_t>(PyFloat_AS_DOUBLE(h.ptr()));
    bool overflow = false;
    const std::optional<std::int64_t> v = index_value(h, overflow);
    if (!v) raise(PyExc_TypeError, "an integer was expected, got " + given_type(h));
    return *v;
}

// A real number whose value converts to a double: not an int beyond the double range, not
// an array of several values.
bool is_real_like(py::handle h) {
    if (!is_real_number(h)) return false;
    const double v = PyFloat_AsDouble(h.ptr());
    // -1.0 may be the real value, hence the second test. An int such as 10**400 overflows and
    // yields false with the error cleared, which leaves the wording to the caller.
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return true;
}

// Text, bytes and dicts can be iterated but are refused. The rest is judged by type slots alone,
// so nothing is iterated and a generator keeps all its items.
bool is_sequence_like(py::handle h) {
    if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyDict_Check(h.ptr())) return false;
    if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) return true;
    PyTypeObject *t = Py_TYPE(h.ptr());
    // The sq_item slot admits classes that define __getitem__ without __iter__.
    return t->tp_iter != nullptr || (t->tp_as_sequence && t->tp_as_sequence->sq_item);
}

}  // namespace detail

bool is_numpy_bool(py::handle h) { return std::string_view(Py_TYPE(h.ptr())->tp_name) == "numpy.bool_"; }

bool Converter<bool>::from(py::handle h, const Where &w) {
    if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
    // numpy booleans and integers count by their truth
    if (PyIndex_Check(h.ptr()) || is_numpy_bool(h)) {
        int r = PyObject_IsTrue(h.ptr());
        // Arrays pass the index check as well; one with several values has no single truth, and
        // numpy's error for it is passed on.
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    raise_wrong_type(w, "bool", h);
}

std::string Converter<std::string>::from(py::handle h, const Where &w) {
    if (!PyUnicode_Check(h.ptr())) raise_wrong_type(w, "str", h);
    Py_ssize_t n = 0;
    // The buffer belongs to the str object, so it is copied out, with its length so that embedded
    // null characters survive. A lone surrogate cannot be encoded and raises here.
    const char *s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
    if (!s) throw py::error_already_set();
    return std::string(s, static_cast<std::size_t>(n));
}

// Compares exact C++ wrapper types, so a type outside the list, py::array for one, is shown as
// "object".
std::string pyobject_type_text(const std::type_info &t) {
    if (t == typeid(py::str)) return "str";
    if (t == typeid(py::list)) return "list";
    if (t == typeid(py::dict)) return "dict";
    if (t == typeid(py::tuple)) return "tuple";
    if (t == typeid(py::int_)) return "int";
    if (t == typeid(py::float_)) return "float";
    if (t == typeid(py::bool_)) return "bool";
    if (t == typeid(py::bytes)) return "bytes";
    if (t == typeid(py::function)) return "function";
    if (t == typeid(py::iterable)) return "iterable";
    if (t == typeid(py::sequence)) return "sequence";
    if (t == typeid(py::slice)) return "slice";
    if (t == typeid(py::module_)) return "module";
    if (t == typeid(py::type)) return "type";
    return "object";
}

}  // namespace zentra::py
