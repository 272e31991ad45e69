/*
 * Computes single features of one window of Python values and returns each as a Python object. Two
 * features read elements straight from the object; the others first turn it into a WindowValues
 * through window_values, pass its numbers to a function of zentra::features and wrap the result.
 * Sums go through typed_sum, which keeps integer windows in integer arithmetic, and features that
 * take a mean go through mean_based, which warns about windows that are too short. No state is
 * kept between calls.
 */
#include "zentra/py/window_functions.hpp"

#include "zentra/features/window_stats.hpp"
#include "zentra/py/window_values.hpp"

namespace zentra::py::window_functions {

namespace fe = zentra::features;

namespace {

bool is_series(py::handle x) {
    return !py::isinstance<py::array>(x) && py::hasattr(x, "iloc") && py::hasattr(x, "to_numpy");
}

// Positional element access: x.iloc[i] for pandas objects, x[i] otherwise.
py::object element(py::handle x, py::ssize_t i) {
    // Plain x[i] on a pandas Series looks the integer up as an index label, so after slicing, x[0]
    // could miss or pick another row; iloc counts positions.
    if (is_series(x)) return x.attr("iloc")[py::int_(i)];
    return py::reinterpret_borrow<py::object>(x)[py::int_(i)];
}

py::object number(double v) { return py::float_(v); }

// Both callables must return py::object, since the two arms of the conditional need one common
// type. They borrow w, which lives only for this call.
template <class I, class F>
py::object typed_sum(py::handle x, I on_int, F on_float) {
    WindowValues w = window_values(x);
    return w.integer ? on_int(w) : on_float(w);
}

}  // namespace

py::object past_value(py::handle x) { return element(x, 0); }

// Last minus first by Python's own subtraction, so the result's type is whatever the elements
// give: [3, 5, 9] gives 9 - 3 = 6.
py::object delta_diff(py::handle x) {
    py::ssize_t n = py::len(x);
    py::object last = element(x, n - 1), first = element(x, 0);
    PyObject *r = PyNumber_Subtract(last.ptr(), first.ptr());
    if (!r) throw py::error_already_set();
    // PyNumber_Subtract returns a new reference; stealing it avoids a leak.
    return py::reinterpret_steal<py::object>(r);
}

py::object rate_of_change(py::handle x) { return number(fe::rate_of_change(window_values(x).values)); }

namespace {
py::object changes(py::handle x, bool absolute) {
    return typed_sum(
        x,
        [&](WindowValues &w) -> py::object {
            auto s = fe::sum_of_change(w.int_values, absolute);
            // Without a sum the result is a float NaN, even for an integer window.
            return s ? py::object(py::int_(*s)) : number(fe::kNaN);
        },
        [&](WindowValues &w) -> py::object {
            auto s = fe::sum_of_change(w.values, absolute);
            return number(s ? *s : fe::kNaN);
        });
}
}  // namespace

py::object sum_of_change(py::handle x) { return changes(x, false); }
py::object abs_sum_of_change(py::handle x) { return changes(x, true); }

py::object trend_slope(py::handle x) { return number(fe::line_fit_nan_removed(window_values(x).values).slope); }
py::object corr_coefficient(py::handle x) { return number(fe::line_fit_nan_removed(window_values(x).values).r); }

py::object abs_energy(py::handle x) {
    return typed_sum(
        x, [](WindowValues &w) -> py::object { return py::int_(fe::abs_energy(w.int_values)); },
        [](WindowValues &w) -> py::object {
            // An empty window that is not integer gives the int 0, not 0.0.
            if (w.size() == 0) return py::int_(0);
            return number(fe::abs_energy(w.values));
        });
}

py::object absolute_sum_of_changes(py::handle x) {
    return typed_sum(
        x, [](WindowValues &w) -> py::object { return py::int_(fe::absolute_sum_of_changes(w.int_values)); },
        [](WindowValues &w) -> py::object { return number(fe::absolute_sum_of_changes(w.values)); });
}

namespace {
// A feature that takes a mean: numpy's warning when the mean is of nothing.
template <class F>
py::object mean_based(py::handle x, std::size_t min_size, F f) {
    WindowValues w = window_values(x);
    // The warning does not end the call: f still runs on the short window and supplies the result.
    if (w.size() < min_size) warn_mean_of_empty();
    return f(w.values);
}
}  // namespace

py::object mean_change(py::handle x) {
    return mean_based(x, 2, [](fe::Values v) { return number(fe::mean_change(v)); });
}
py::object mean_abs_change(py::handle x) {
    return mean_based(x, 2, [](fe::Values v) { return number(fe::mean_abs_change(v)); });
}
py::object mean_second_derivative_central(py::handle x) {
    // Each central second difference needs a neighbour on both sides, so n values give n - 2
    // terms: two values give none, three give one.
    return mean_based(x, 3, [](fe::Values v) { return number(fe::mean_second_derivative_central(v)); });
}
py::object count_above_mean(py::handle x) {
    return mean_based(x, 1, [](fe::Values v) { return py::object(py::int_(fe::count_above_mean(v))); });
}
py::object count_below_mean(py::handle x) {
    return mean_based(x, 1, [](fe::Values v) { return py::object(py::int_(fe::count_below_mean(v))); });
}

py::object first_location_of_maximum(py::handle x) {
    return number(fe::first_location_of_maximum(window_values(x).values));
}

py::object last_location_of_maximum(py::handle x) {
    return number(fe::last_location_of_maximum(window_values(x).values));
}

py::object percentage_of_reoccurring_values(py::handle x) {
    return number(fe::percentage_of_reoccurring_values(window_values(x).values));
}

}  // namespace zentra::py::window_functions
