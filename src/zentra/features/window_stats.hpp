// Statistics of one window of one series (oldest value first): the change, energy,
// location and recurrence features shared by the feature function modules, and the
// order and moment helpers the other window features build on.
//
// Conventions: NaN marks a missing value; a result that does not exist for the window
// (too few values) is NaN.  Functions named *_nan_removed first drop the NaN values and
// close the gaps.  Sums over integer windows are computed in int64 (wrapping like numpy).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace zentra::features {

using Values = std::span<const double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> without_nan(Values x);
bool has_nan(Values x);

// ---- the change, energy, location and recurrence family --------------------------------

// (v[n'-1] - v[0]) / n' after NaN removal; NaN when n' <= 1.
double rate_of_change(Values x);

// Sum of v[i] - v[i-1] (or of its absolute value) after NaN removal; nullopt when n' <= 1.
std::optional<double> sum_of_change(Values x, bool absolute);
std::optional<std::int64_t> sum_of_change(std::span<const std::int64_t> x, bool absolute);

// Least-squares line of the values against 0, 1, ... after NaN removal, with the
// correlation coefficient clipped to [-1, 1] and 0 for a constant series.
struct LineFit {
    double slope = kNaN;
    double intercept = kNaN;
    double r = kNaN;
    bool valid = false;  // false when fewer than two values remain
};
LineFit line_fit_nan_removed(Values x);
// The same fit on the values as given (positions 0 .. n-1).
LineFit line_fit(Values x);

// Sum of squares, added in order.
double abs_energy(Values x);
std::int64_t abs_energy(std::span<const std::int64_t> x);

// Sum of |x[i] - x[i-1]| over the values as given (0 for fewer than two values).
double absolute_sum_of_changes(Values x);
std::int64_t absolute_sum_of_changes(std::span<const std::int64_t> x);

// Means of the consecutive differences (NaN for fewer than two values).
double mean_change(Values x);
double mean_abs_change(Values x);
// Mean of (x[i-1] - 2 x[i] + x[i+1]) / 2 over i = 1 .. n-2 (NaN for fewer than three values).
double mean_second_derivative_central(Values x);

// Values strictly above / below the mean (0 when the mean is NaN).
std::int64_t count_above_mean(Values x);
std::int64_t count_below_mean(Values x);

// Index of the first maximum / minimum; a NaN counts as the extreme (numpy's argmax).
std::ptrdiff_t first_argmax(Values x);
std::ptrdiff_t first_argmin(Values x);
std::ptrdiff_t last_argmax(Values x);
std::ptrdiff_t last_argmin(Values x);
// first / n and (last + 1) / n of the maximum; NaN for an empty window.
double first_location_of_maximum(Values x);
double last_location_of_maximum(Values x);
double first_location_of_minimum(Values x);
double last_location_of_minimum(Values x);

// Share of the values whose value occurs more than once (NaN never recurs; NaN when empty).
double percentage_of_reoccurring_values(Values x);

// ---- order statistics and moments ---------------------------------------------------------

double sum(Values x);
double mean(Values x);
// Variance with divisor n - ddof (NaN when n - ddof <= 0).
double variance(Values x, int ddof);
double stddev(Values x, int ddof);
// Median (mean of the two middle values for an even count); NaN when empty or a value is NaN.
double median(Values x);
// numpy's linear-interpolation quantile, q in [0, 1]; NaN when empty or a value is NaN.
double quantile(Values x, double q);
double quantile_sorted(std::span<const double> sorted, double q);
std::vector<double> sorted(Values x);

// Central moment of order k (divisor n).
double central_moment(Values x, int k);
// Biased skewness m3 / m2^1.5 and excess kurtosis m4 / m2^2 - 3.
double skewness_biased(Values x);
double kurtosis_biased(Values x);

// pandas' sample statistics with NaN values skipped: sum (0 when none), mean, median,
// standard deviation (ddof 1), the bias-corrected skewness (NaN below 3 values, 0 for a
// constant series) and excess kurtosis (NaN below 4 values, 0 for a constant series).
double pd_sum(Values x);
double pd_mean(Values x);
double pd_median(Values x);
double pd_std(Values x);
double pd_skew(Values x);
double pd_kurt(Values x);
double pd_max(Values x);
double pd_min(Values x);
std::int64_t pd_count(Values x);

}  // namespace zentra::features
