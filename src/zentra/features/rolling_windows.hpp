// Rolling windows over the readings of one series: the change, energy and location
// features of window_stats run on every window [start[i], end[i]) that holds at least
// `min_periods` values that are not NaN, as a rolling `apply` of the data frame library
// runs a function (the window bounds come from that library).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zentra::features {

// The features a rolling window can run in C++, by the names of the window feature functions.
enum class RollingFeature {
    rate_of_change,
    sum_of_change,
    absolute_sum_of_change,  // "absoluate_sum_of_changes"
    trend_slope,             // "trend_slop"
    abs_energy,
    mean_abs_change,
    mean_change,
    mean_second_derivative_central,  // "mean_second_derivate_central"
    count_above_mean,
    count_below_mean,
    last_location_of_maximum,
    first_location_of_maximum,
    corr_coefficient,
    delta_diff,
    past_value,
};

// The feature of a window feature function's name, if it is one of the above.
std::optional<RollingFeature> rolling_feature(std::string_view name);

// The feature of one window (oldest value first, NaN for a missing value).
double window_feature(RollingFeature f, std::span<const double> window);

// The fewest values a feature needs before it takes a mean of something (below it the
// function warns of the mean of an empty slice); 0 when it takes none.
std::size_t mean_size(RollingFeature f);

// out[i] = feature of values[start[i] .. end[i]) where that window holds at least
// `min_periods` values that are not NaN, NaN elsewhere.  `values` hold NaN for infinite
// readings already.  Returns whether a computed window was smaller than mean_size(f).
bool rolling_apply(RollingFeature f, std::span<const double> values, std::span<const std::int64_t> start,
                   std::span<const std::int64_t> end, std::int64_t min_periods, std::span<double> out);

}  // namespace zentra::features
