/*
 * Reads numbers without losing what makes them unusable, then refuses them with the parameter's
 * name and the value as given. read_finite_number is the base: it takes integers through __index__
 * and floats through float_value, and answers none for anything else. read_64_bit_number and
 * require_count_fits add a range or memory limit to it, and require_horizon_fits combines both.
 * int_of stands apart, since it converts as well as checks.
 */
#include "zentra/py/value_bounds.hpp"

#include <sys/sysinfo.h>

#include "zentra/py/errors.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/values.hpp"

namespace zentra::py {

void raise_wrong_value_also(PyObject *kind, const Where &w, std::string_view expected, py::handle value) {
    if (kind == nullptr) raise_wrong_value(w, expected, value);
    raise_value_error_also(kind, wrong_value_text(w, expected, value));
}

void require_at_most(py::handle value, long long most, const Where &w, PyObject *kind) {
    // A bool has __index__ too, but is left to the caller's type check like a value that is no
    // integer.
    if (!PyIndex_Check(value.ptr()) || PyBool_Check(value.ptr())) return;
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // an array of several values: the caller's type check refuses it
        return;
    }
    // Compared as Python ints, so a value such as 10**30 is judged exactly and cannot overflow on
    // the way.
    if (py_gt(n, py::int_(most))) raise_wrong_value_also(kind, w, "an int of at most " + std::to_string(most), value);
}

void require_finite(double x, const Where &w, py::handle value, std::string_view expected, PyObject *infinite_kind) {
    if (std::isnan(x)) raise_wrong_value(w, expected, value);
    if (std::isinf(x)) raise_wrong_value_also(infinite_kind, w, expected, value);
}

double memory_bytes() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return HUGE_VAL;  // unknown: leave the refusal to the allocation
    return (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) *
           static_cast<double>(info.mem_unit);
}

void require_memory_for(double bytes, const Where &w, py::handle value, std::string_view expected) {
    // Written as a negated <= so that a NaN size is refused as well.
    if (!(bytes <= memory_bytes())) raise_wrong_value(w, expected, value);
}

std::optional<double> read_finite_number(py::handle value, const Where &w, std::string_view expected,
                                         PyObject *infinite_kind) {
    double count = 0.0;
    if (PyIndex_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!n) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();  // an array of several values: the receiver's conversion refuses it
            return std::nullopt;
        }
        count = PyLong_AsDouble(n.ptr());
        // -1.0 is both a valid reading and the error mark, so the pending error decides. 10**400
        // overflows and becomes HUGE_VAL, -10**400 becomes -HUGE_VAL; unlike a float infinity,
        // neither is refused here, and the callers judge them by size.
        if (count == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();  // beyond any double
            count = py_gt(n, py::int_(0)) ? HUGE_VAL : -HUGE_VAL;
        }
    } else if (const std::optional<double> v = float_value(value)) {
        count = *v;
        require_finite(count, w, value, expected, infinite_kind);
    } else {
        return std::nullopt;
    }
    return count;
}

namespace {

// True when the integer part of a number read by read_finite_number (`read`, from `value`) lies
// outside the 64-bit range: an int by its exact value, a float by its truncation.
bool beyond_64_bits(py::handle value, double read) {
    // An int is read again because its double may have been rounded: 2**63 - 1 fits in 64 bits,
    // but as a double it is 2**63, which does not.
    if (!PyIndex_Check(value.ptr())) return !fits_int64(read);
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!n) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow != 0;
}

}  // namespace

std::optional<double> read_64_bit_number(py::handle value, const Where &w, std::string_view expected,
                                         PyObject *beyond_kind) {
    const std::optional<double> v = read_finite_number(value, w, expected, beyond_kind);
    if (v && beyond_64_bits(value, *v)) raise_wrong_value_also(beyond_kind, w, expected, value);
    return v;
}

std::optional<double> require_count_fits(py::handle value, double bytes_each, const Where &w,
                                         std::string_view expected, PyObject *infinite_kind) {
    const std::optional<double> count = read_finite_number(value, w, expected, infinite_kind);
    // Zero and negative counts need no storage and pass through to the caller. A count of 1000 at
    // 8 bytes each asks for 8000 bytes.
    if (count && *count > 0.0) require_memory_for(*count * bytes_each, w, value, expected);
    return count;
}

std::optional<double> float_value(py::handle value) {
    // numpy's float64 derives from Python's float and is taken here; float32 and the other numpy
    // floats need the check below.
    if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    if (!py::isinstance(value, lib::numpy().attr("floating"))) return std::nullopt;
    return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

void require_horizon_fits(py::handle steps, double values_per_step, const Where &w) {
    constexpr std::string_view expected = "a number of steps whose forecasts fit in memory";
    const std::optional<double> count =
        require_count_fits(steps, values_per_step * sizeof(double), w, expected, PyExc_OverflowError);
    // beyond 64 bits above, memory refuses it; below, no forecaster can convert it either
    if (count && *count < 0.0 && beyond_64_bits(steps, *count)) raise_wrong_value(w, expected, steps);
}

bool is_nan_number(py::handle value) {
    const std::optional<double> v = float_value(value);
    // The first test asks whether a number was read, not whether it is nonzero.
    return v && std::isnan(*v);
}

std::int64_t int_of(py::handle value, const Where &w, std::string_view expected) {
    // Must come before py_int, whose own errors for a NaN or an infinity would not name the
    // parameter. A finite 3.9 goes on and becomes 3.
    if (const std::optional<double> v = float_value(value)) require_finite(*v, w, value, expected, PyExc_OverflowError);
    py::object n = py_int(value);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) raise_wrong_value_also(PyExc_OverflowError, w, expected, value);
    return static_cast<std::int64_t>(v);
}

}  // namespace zentra::py
