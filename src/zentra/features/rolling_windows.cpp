/*
 * Evaluates one named feature on many windows of a series. rolling_feature turns a name into an
 * enumerator, and rolling_apply checks each window's bounds and count of present values before
 * handing its slice to window_feature. mean_size supplies the length under which rolling_apply
 * reports that a computed window was too short for the feature's mean.
 */
#include "zentra/features/rolling_windows.hpp"

#include <cmath>
#include <vector>

#include "zentra/features/window_stats.hpp"

namespace zentra::features {

namespace {

struct Named {
    std::string_view name;
    RollingFeature feature;
};

// The spellings are lookup keys matched exactly, odd ones such as "trend_slop" included; changing
// one makes rolling_feature return no value for callers that still pass it.
constexpr Named kNames[] = {
    {"rate_of_change", RollingFeature::rate_of_change},
    {"sum_of_change", RollingFeature::sum_of_change},
    {"absoluate_sum_of_changes", RollingFeature::absolute_sum_of_change},
    {"trend_slop", RollingFeature::trend_slope},
    {"abs_energy", RollingFeature::abs_energy},
    {"mean_abs_change", RollingFeature::mean_abs_change},
    {"mean_change", RollingFeature::mean_change},
    {"mean_second_derivate_central", RollingFeature::mean_second_derivative_central},
    {"count_above_mean", RollingFeature::count_above_mean},
    {"count_below_mean", RollingFeature::count_below_mean},
    {"last_location_of_maximum", RollingFeature::last_location_of_maximum},
    {"first_location_of_maximum", RollingFeature::first_location_of_maximum},
    {"corr_coefficient", RollingFeature::corr_coefficient},
    {"delta_diff", RollingFeature::delta_diff},
    {"past_value", RollingFeature::past_value},
};

}  // namespace

std::optional<RollingFeature> rolling_feature(std::string_view name) {
    for (const Named &n : kNames)
        if (n.name == name) return n.feature;
    return std::nullopt;
}

std::size_t mean_size(RollingFeature f) {
    switch (f) {
        case RollingFeature::mean_abs_change:
        case RollingFeature::mean_change: return 2;
        // A central second difference takes a value and both its neighbours, hence three.
        case RollingFeature::mean_second_derivative_central: return 3;
        case RollingFeature::count_above_mean:
        case RollingFeature::count_below_mean: return 1;
        default: return 0;
    }
}

// Every feature comes back as a double, so the two counts are converted. An enumerator outside the
// switch gives NaN.
double window_feature(RollingFeature f, std::span<const double> x) {
    switch (f) {
        case RollingFeature::rate_of_change: return rate_of_change(x);
        case RollingFeature::sum_of_change: return sum_of_change(x, false).value_or(kNaN);
        case RollingFeature::absolute_sum_of_change: return sum_of_change(x, true).value_or(kNaN);
        case RollingFeature::trend_slope: return line_fit_nan_removed(x).slope;
        case RollingFeature::abs_energy: return x.empty() ? 0.0 : abs_energy(x);
        case RollingFeature::mean_abs_change: return mean_abs_change(x);
        case RollingFeature::mean_change: return mean_change(x);
        case RollingFeature::mean_second_derivative_central: return mean_second_derivative_central(x);
        case RollingFeature::count_above_mean: return static_cast<double>(count_above_mean(x));
        case RollingFeature::count_below_mean: return static_cast<double>(count_below_mean(x));
        case RollingFeature::last_location_of_maximum: return last_location_of_maximum(x);
        case RollingFeature::first_location_of_maximum: return first_location_of_maximum(x);
        case RollingFeature::corr_coefficient: return line_fit_nan_removed(x).r;
        // Uses only the two end values, so a NaN at either end makes the result NaN, while one in
        // between has no effect.
        case RollingFeature::delta_diff: return x.empty() ? kNaN : x.back() - x.front();
        case RollingFeature::past_value: return x.empty() ? kNaN : x.front();
    }
    return kNaN;
}

// `start` and `end` need at least as many entries as `out`, whose size sets the number of windows.
bool rolling_apply(RollingFeature f, std::span<const double> values, std::span<const std::int64_t> start,
                   std::span<const std::int64_t> end, std::int64_t min_periods, std::span<double> out) {
    const std::size_t n = values.size();
    // prefix counts of the values present, so each window's count is one subtraction
    std::vector<std::int64_t> present(n + 1, 0);
    // For values {1, NaN, 3} the counts are {0, 1, 1, 2}, so window [1, 3) holds 2 - 1 = 1 present
    // value.
    for (std::size_t i = 0; i < n; ++i) present[i + 1] = present[i] + (std::isnan(values[i]) ? 0 : 1);
    const std::size_t need = mean_size(f);
    bool small = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto s = static_cast<std::size_t>(start[i]);
        const auto e = static_cast<std::size_t>(end[i]);
        // The bounds are tested before `present` is indexed. A negative bound has become a huge
        // unsigned number by the casts above, so it fails one of the first two tests and the
        // window gives NaN.
        if (e < s || e > n || present[e] - present[s] < min_periods) {
            out[i] = kNaN;
            continue;
        }
        // Compares the window's full length, NaN included, and only for windows that are computed:
        // mean_change on a single value with min_periods = 1 sets the flag, a rejected window does
        // not.
        if (e - s < need) small = true;
        out[i] = window_feature(f, values.subspan(s, e - s));
    }
    return small;
}

}  // namespace zentra::features
