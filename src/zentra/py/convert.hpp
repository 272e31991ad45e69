// Converters from Python values to C++ values, shared by typed function arguments
// (ClassBuilder::def / zp::def with typed lambdas) and declared class parameters
// (params.hpp).  A value of the wrong type raises TypeError naming where it came
// from; it never reaches pybind11's generic cast error.
//
//   Converter<std::int64_t>::from(value, Where::argument("quantile", "q"));
//   // TypeError: quantile(): argument 'q' must be int, not str
//   Converter<double>::from(value, Where::parameter("Flatten", "alpha"));
//   // TypeError: The 'alpha' parameter of Flatten must be float. Got 'a' instead.
#pragma once

#include "zentra/py/number_casters.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zentra::py {

namespace py = pybind11;

// Where a converted value comes from: a function argument or a class parameter.
struct Where {
    std::string_view owner;  // function qualified name, or class name
    std::string_view name;   // argument / parameter name
    bool parameter = false;
    long index = -1;         // element of a sequence argument, or -1
    std::string_view shown_type;  // the expected type named in errors, when not the converter's own

    static Where argument(std::string_view func, std::string_view arg) { return {func, arg, false, -1, {}}; }
    static Where parameter_of(std::string_view cls, std::string_view param) { return {cls, param, true, -1, {}}; }
    Where element(long i) const { return {owner, name, parameter, i, {}}; }
    Where showing(std::string_view type) const { return {owner, name, parameter, index, type}; }
};

// TypeError: "f(): argument 'x' must be int, not str" / "The 'x' parameter of C must be int. Got 'a' instead."
[[noreturn]] void raise_wrong_type(const Where &w, std::string_view expected, py::handle value);
// ValueError with the same shape of text, `expected` describing the accepted values.
[[noreturn]] void raise_wrong_value(const Where &w, std::string_view expected, py::handle value);

// Whether the whole part of `d` fits in 64 bits: -2**63 <= d < 2**63 (2**63 is the first whole
// double beyond them; NaN and the infinities do not fit).
constexpr bool fits_int64(double d) { return d >= -0x1p63 && d < 0x1p63; }

// numpy's bool scalar (no index: numpy warns on reading it as one).
bool is_numpy_bool(py::handle h);

namespace detail {
bool is_integer_like(py::handle h);  // int, numpy integer, bool, or a float without fraction
std::int64_t integer_value(py::handle h);
bool is_real_like(py::handle h);     // int, float, bool, numpy real scalars
bool is_sequence_like(py::handle h); // list, tuple, numpy array, other non-text iterables
template <class T>
inline constexpr bool is_pyobject_v = std::is_base_of_v<py::handle, T>;
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <>
struct is_array<py::array> : std::true_type {};
template <class T, int F>
struct is_array<py::array_t<T, F>> : std::true_type {};
}  // namespace detail

template <class T, class Enable = void>
struct Converter {
    // Types without a converter of their own: pybind11's cast, its failure turned into TypeError.
    static std::string type_text() { return "a value convertible to " + std::string(py::type_id<T>()); }
    static T from(py::handle h, const Where &w) {
        try {
            return h.cast<T>();
        } catch (py::cast_error &) {
            raise_wrong_type(w, type_text(), h);
        }
    }
};

// A flag tested by its truth value (any object; None is false), where a Part says so.
struct Truth {
    bool value = false;
    operator bool() const { return value; }
};

template <>
struct Converter<Truth> {
    static std::string type_text() { return "bool (any value, by its truth)"; }
    static Truth from(py::handle h, const Where &) {
        int r = PyObject_IsTrue(h.ptr());
        if (r < 0) throw py::error_already_set();
        return Truth{r == 1};
    }
};

template <>
struct Converter<bool> {
    static std::string type_text() { return "bool"; }
    static bool from(py::handle h, const Where &w);
};

template <class T>
struct Converter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string type_text() { return std::is_unsigned_v<T> ? "non-negative int" : "int"; }
    static T from(py::handle h, const Where &w) {
        if (!detail::is_integer_like(h)) raise_wrong_type(w, "int", h);
        std::int64_t v = detail::integer_value(h);
        if constexpr (std::is_unsigned_v<T>) {
            if (v < 0) raise_wrong_value(w, "a non-negative int", h);
        }
        return static_cast<T>(v);
    }
};

template <class T>
struct Converter<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static std::string type_text() { return "float"; }
    static T from(py::handle h, const Where &w) {
        if (!detail::is_real_like(h)) raise_wrong_type(w, "float", h);
        double v = PyFloat_AsDouble(h.ptr());
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<T>(v);
    }
};

template <>
struct Converter<std::string> {
    static std::string type_text() { return "str"; }
    static std::string from(py::handle h, const Where &w);
};

template <class T>
struct Converter<std::optional<T>> {
    static std::string type_text() { return Converter<T>::type_text() + " or None"; }
    static std::optional<T> from(py::handle h, const Where &w) {
        if (h.is_none()) return std::nullopt;
        const std::string shown = w.shown_type.empty() ? type_text() : std::string(w.shown_type);
        return Converter<T>::from(h, w.showing(shown));
    }
};

template <class T, class A>
struct Converter<std::vector<T, A>> {
    static std::string type_text() { return "list of " + Converter<T>::type_text(); }
    static std::vector<T, A> from(py::handle h, const Where &w) {
        if (!detail::is_sequence_like(h)) raise_wrong_type(w, type_text(), h);
        std::vector<T, A> out;
        long i = 0;
        try {
            for (py::handle item : py::reinterpret_borrow<py::iterable>(h))
                out.push_back(Converter<T>::from(item, w.element(i++)));
        } catch (py::error_already_set &e) {
            // a class parameter is shown whole: "The 'cols' parameter of C must be list of int. Got [0, 'a']..."
            if (w.parameter && (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)))
                raise_wrong_type(w, type_text(), h);
            throw;
        }
        return out;
    }
};

// Python object types: checked with isinstance, passed through unchanged.
std::string pyobject_type_text(const std::type_info &t);

template <class T>
struct Converter<T, std::enable_if_t<detail::is_pyobject_v<T> && !detail::is_array<T>::value>> {
    static std::string type_text() { return pyobject_type_text(typeid(T)); }
    static T from(py::handle h, const Where &w) {
        if constexpr (std::is_same_v<T, py::handle>) {
            return h;
        } else if constexpr (std::is_same_v<T, py::object>) {
            return py::reinterpret_borrow<py::object>(h);
        } else {
            if (!py::isinstance<T>(h)) raise_wrong_type(w, type_text(), h);
            return py::reinterpret_borrow<T>(h);
        }
    }
};

// numpy arrays: numpy's own conversion (any array-like), its failure as TypeError; an error of
// the value's that is no Exception (a KeyboardInterrupt in its __array__ or __len__) goes on as
// itself, where pybind11's cast of an array_t would clear it.
template <class T>
struct Converter<T, std::enable_if_t<detail::is_array<T>::value>> {
    static std::string type_text() { return "array-like"; }
    static T from(py::handle h, const Where &w) {
        if constexpr (std::is_same_v<T, py::array>) {
            try {
                return h.cast<T>();  // an array as it is: no conversion, no code of the value's
            } catch (py::cast_error &) {
                raise_wrong_type(w, type_text(), h);
            }
        } else {
            try {
                return T(py::reinterpret_borrow<py::object>(h));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                raise_wrong_type(w, type_text(), h);
            }
        }
    }
};

template <class T>
T convert(py::handle h, const Where &w) {
    return Converter<T>::from(h, w);
}

}  // namespace zentra::py
