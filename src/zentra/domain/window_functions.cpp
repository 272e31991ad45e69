/*
 * Computes the features of one window and returns them as Python numbers. Apart from past_value
 * and delta_diff, which index the caller's object directly, the functions read the window through
 * window_values and pass its spans to zentra::features. Sums and energy have a separate int64 path
 * so that integer windows give Python ints.
 */
#include "zentra/domain/window_functions.hpp"

#include <optional>

#include "zentra/features/window_stats.hpp"
#include "zentra/py/libs.hpp"

namespace zentra::py::window_functions {

namespace fe = zentra::features;

namespace {

// Positional element access: x.iloc[i] for pandas objects, x[i] otherwise.
py::object element(py::handle x, py::ssize_t i) {
    // Plain x[i] on a Series looks up a label, so a window cut from the middle of a longer series
    // may have no label 0; iloc counts positions.
    if (lib::is_series(x) || lib::is_data_frame(x)) return x.attr("iloc")[py::int_(i)];
    return py::reinterpret_borrow<py::object>(x)[py::int_(i)];
}

py::object number(double v) { return py::float_(v); }

template <class I>
py::object whole_or_nan(const std::optional<I> &v) {
    // A missing result becomes a float NaN, so even an integer window can return a float here.
    return v ? py::object(py::int_(*v)) : number(fe::kNaN);
}

// For [1, 4, 2] the changes are 3 and -2: the signed sum is 1, the absolute sum 5.
py::object changes(py::handle x, bool absolute) {
    WindowValues w = window_values(x);
    if (w.integer) return whole_or_nan(fe::sum_of_change(w.int_values, absolute));
    return number(fe::sum_of_change(w.values, absolute).value_or(fe::kNaN));
}

// A feature that takes a mean: numpy's warning when the mean is of nothing.
fe::Values mean_input(const WindowValues &w, std::size_t min_size) {
    // Only warns: the values still go to the feature, which decides the result of a short window.
    // If a warning filter turns the warning into an error, it is thrown here and the feature is
    // not computed.
    if (w.size() < min_size) warn_mean_of_empty();
    return w.values;
}

}  // namespace

py::object past_value(py::handle x) { return element(x, 0); }

// Uses the elements' own subtraction, so the result keeps their type; a window of one value
// subtracts it from itself.
py::object delta_diff(py::handle x) { return element(x, py::len(x) - 1) - element(x, 0); }

py::object rate_of_change(py::handle x) { return number(fe::rate_of_change(window_values(x).values)); }
py::object sum_of_change(py::handle x) { return changes(x, false); }
py::object abs_sum_of_change(py::handle x) { return changes(x, true); }

py::object trend_slope(py::handle x) { return number(fe::line_fit_nan_removed(window_values(x).values).slope); }
py::object corr_coefficient(py::handle x) { return number(fe::line_fit_nan_removed(window_values(x).values).r); }

py::object abs_energy(py::handle x) {
    WindowValues w = window_values(x);
    if (w.integer) return py::int_(fe::abs_energy(w.int_values));
    // numpy makes a float64 array of an empty list, so `integer` is false for it; this branch
    // keeps its energy an int.
    if (w.size() == 0) return py::int_(0);
    return number(fe::abs_energy(w.values));
}

py::object absolute_sum_of_changes(py::handle x) {
    WindowValues w = window_values(x);
    if (w.integer) return py::int_(fe::absolute_sum_of_changes(w.int_values));
    return number(fe::absolute_sum_of_changes(w.values));
}

py::object mean_change(py::handle x) {
    WindowValues w = window_values(x);
    // A change needs two values: n values have n - 1 changes, so a window of one has nothing to
    // average.
    return number(fe::mean_change(mean_input(w, 2)));
}
py::object mean_abs_change(py::handle x) {
    WindowValues w = window_values(x);
    return number(fe::mean_abs_change(mean_input(w, 2)));
}
py::object mean_second_derivative_central(py::handle x) {
    WindowValues w = window_values(x);
    // Each central second derivative spans three neighbouring values, so two values give none.
    return number(fe::mean_second_derivative_central(mean_input(w, 3)));
}
py::object count_above_mean(py::handle x) {
    WindowValues w = window_values(x);
    return py::int_(fe::count_above_mean(mean_input(w, 1)));
}
py::object count_below_mean(py::handle x) {
    WindowValues w = window_values(x);
    return py::int_(fe::count_below_mean(mean_input(w, 1)));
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
