// Scalar features of one window of one series: end values, changes, energy, counts
// around the mean, location of the maximum, recurrence, and the slope and correlation
// of a straight line fitted to the values.
#include "zentra/py/module.hpp"
#include "zentra/domain/window_functions.hpp"

namespace py = pybind11;
namespace zp = zentra::py;
namespace wf = zentra::py::window_functions;

namespace {

// Joins the two texts around one fixed parameter block, so the help texts of this module share a
// layout. `result` lands straight after "A single value: ", which is why each result text in the
// table is worded as the end of a sentence.
std::string doc(const char *summary, const char *result) {
    return std::string(summary) +
           "\n\nParameters\n----------\nx : numeric array, required\n    One window of one series, oldest value "
           "first.\n\nReturns\n-------\nA single value: " +
           result;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Additional functions for feature extraction.";
    using Fn = py::object (*)(py::handle);
    struct Entry {
        const char *name;
        // A plain function pointer, so a lambda with captures does not fit here. Each function
        // receives the raw Python object and hands back a finished Python object, so it chooses
        // its own result type.
        Fn fn;
        const char *summary;
        const char *result;
    };
    // Python callers use these names, so the spelling has to stay as it is. Rows that look alike
    // differ on short windows: for one value AbsoluateSumofChange gives NaN and
    // absolute_sum_of_changes gives 0. By the result texts, the window 1, 4, 2 gives delta_diff 1,
    // RateofChange 1/3, mean_change 0.5, absolute_sum_of_changes 5, first_location_of_maximum 1/3
    // and last_location_of_maximum 2/3.
    const Entry entries[] = {
        {"past_value", wf::past_value, "return the head, i.e., oldest value in the window",
         "the oldest value, in the window's element type."},
        {"delta_diff", wf::delta_diff, "compute the difference", "the newest value minus the oldest value."},
        {"RateofChange", wf::rate_of_change, "Computes rate of change.",
         "(last - first) / n' over the values that are not NaN (n' of them); NaN when n' <= 1."},
        {"SumofChange", wf::sum_of_change, "Computes sum of change.",
         "the sum of the changes between consecutive non-NaN values; NaN when fewer than two remain."},
        {"AbsoluateSumofChange", wf::abs_sum_of_change, "Computes absolute sum of change.",
         "the sum of the absolute changes between consecutive non-NaN values; NaN when fewer than two remain."},
        {"trend_slop", wf::trend_slope, "Computes trend slope.",
         "the slope of the least-squares line of the non-NaN values against their positions 0, 1, ...; NaN "
         "when fewer than two remain."},
        {"corr_coefficient", wf::corr_coefficient, "Computes coefficient.",
         "the correlation coefficient r of that line; NaN when fewer than two values remain."},
        {"abs_energy", wf::abs_energy, "Computes absolute energy.",
         "the sum of the squared values (the integer 0 for an empty window)."},
        {"mean_change", wf::mean_change, "Computes mean change.",
         "the mean of the changes between consecutive values; NaN for fewer than two values."},
        {"mean_abs_change", wf::mean_abs_change, "Computes mean absolute change.",
         "the mean of the absolute changes between consecutive values; NaN for fewer than two values."},
        {"absolute_sum_of_changes", wf::absolute_sum_of_changes, "Computes absolute sum of change.",
         "the sum of the absolute changes between consecutive values; 0 for fewer than two values."},
        {"mean_second_derivate_central", wf::mean_second_derivative_central,
         "Computes mean second derivate central.",
         "the mean of (x[i-1] - 2 x[i] + x[i+1]) / 2 over the inner values; NaN for fewer than three values."},
        {"count_above_mean", wf::count_above_mean, "Computes count above mean.",
         "the number of values strictly above the mean (0 when the mean is NaN)."},
        {"count_below_mean", wf::count_below_mean, "Computes count below mean.",
         "the number of values strictly below the mean (0 when the mean is NaN)."},
        {"first_location_of_maximum", wf::first_location_of_maximum, "Computes first location of maximum.",
         "the index of the first maximum divided by the window length; NaN for an empty window."},
        {"last_location_of_maximum", wf::last_location_of_maximum, "Computes last location of maximum.",
         "(index of the last maximum + 1) divided by the window length; NaN for an empty window."},
        {"percentage_of_reoccurring_values_to_all_values", wf::percentage_of_reoccurring_values,
         "Computes percentage of recurring values.",
         "the share (0 to 1) of the values whose value occurs more than once; NaN for an empty window."},
    };
    // A new feature needs only a new row, with its members in the order name, function, summary,
    // result; three of the four are C strings, so swapping two texts still compiles. The signature
    // is the same for all rows, so a function with further arguments cannot go through this table.
    for (const Entry &e : entries) zp::def(m, e.name, "(x)", e.fn, doc(e.summary, e.result));
}
