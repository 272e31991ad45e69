/*
 * Checks that rolling_apply gives one value per window [start[i], end[i]) of a series, and that
 * names resolve to the right RollingFeature. The tests pass the bounds themselves, so windows of a
 * fixed count and windows of uneven length take the same path. Expected values come from hand
 * calculation or from window_feature run on the same subspan.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "zentra/features/rolling_windows.hpp"
#include "zentra/features/window_stats.hpp"

using namespace zentra::features;

namespace {

const double kMissing = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(RollingWindows, NamesAreTheWindowFunctionNames) {
    // The accepted spellings differ from the enumerators and must match in full: dropping the
    // final s of this one already gives an empty result.
    EXPECT_EQ(rolling_feature("absoluate_sum_of_changes"), RollingFeature::absolute_sum_of_change);
    EXPECT_EQ(rolling_feature("trend_slop"), RollingFeature::trend_slope);
    EXPECT_EQ(rolling_feature("mean_second_derivate_central"), RollingFeature::mean_second_derivative_central);
    EXPECT_FALSE(rolling_feature("absoluate_sum_of_change"));
    EXPECT_FALSE(rolling_feature("mean"));
}

TEST(RollingWindows, CountWindowsSkipWindowsWithTooFewPresentValues) {
    const std::vector<double> v{1.0, kMissing, 4.0, 6.0, 7.0};
    const std::vector<std::int64_t> start{0, 0, 0, 1, 2}, end{1, 2, 3, 4, 5};  // window of 3
    std::vector<double> out(5);
    // With a minimum of 2, window 1 holds {1, NaN} and fails on its single present value, while
    // window 2 holds {1, NaN, 4} and passes.
    rolling_apply(RollingFeature::past_value, v, start, end, 2, out);
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
    EXPECT_EQ(out[2], 1.0);
    EXPECT_TRUE(std::isnan(out[3]));  // the oldest value of the window is missing
    EXPECT_EQ(out[4], 4.0);
    rolling_apply(RollingFeature::abs_energy, v, start, end, 3, out);
    EXPECT_TRUE(std::isnan(out[2]) && std::isnan(out[3]));
    EXPECT_EQ(out[4], 16.0 + 36.0 + 49.0);
}

TEST(RollingWindows, EachWindowGetsTheFeatureOfItsOwnValues) {
    const std::vector<double> v{3.0, 1.0, 4.0, 1.0, 5.0, 9.0};
    const std::vector<std::int64_t> start{0, 0, 1, 1, 3, 3}, end{1, 2, 3, 4, 5, 6};  // a span's bounds
    std::vector<double> out(6);
    for (auto f : {RollingFeature::rate_of_change, RollingFeature::trend_slope, RollingFeature::count_above_mean,
                   RollingFeature::first_location_of_maximum, RollingFeature::delta_diff}) {
        rolling_apply(f, v, start, end, 1, out);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const double expected =
                window_feature(f, std::span<const double>(v).subspan(start[i], end[i] - start[i]));
            if (std::isnan(expected)) EXPECT_TRUE(std::isnan(out[i]));
            else EXPECT_DOUBLE_EQ(out[i], expected);
        }
    }
    // The last window is {1, 5, 9}, whose mean change telescopes to (9 - 1) / 2 = 4.
    EXPECT_TRUE(rolling_apply(RollingFeature::mean_change, v, start, end, 0, out));  // a window of one value
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_DOUBLE_EQ(out[5], (9.0 - 1.0) / 2.0);
}
