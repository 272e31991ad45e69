/*
 * Checks the forecast metrics on vectors small enough to work out by hand. Much of it pins down
 * how NaN, infinity, empty input and mismatched lengths are handled, since a metric may skip a
 * term, return NaN or throw. Each test stands alone and shares only the two constants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "zentra/metrics/forecast_metrics.hpp"

namespace zm = zentra::metrics;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(ForecastMetrics, KeepsOnlyPositionsObservedOnBothSides) {
    std::vector<double> a{1, kNaN, 3, 4, 5}, p{1.5, 2, kNaN, 4.5, kInf};
    std::vector<double> ao(5), po(5);
    std::size_t kept = zm::keep_observed_pairs(a, p, ao.data(), po.data());
    // Positions 0, 3 and 4 survive: NaN on either side drops a pair, while infinity counts as
    // observed. The outputs are sized for the full input because every pair might be kept.
    ASSERT_EQ(kept, 3u);
    EXPECT_EQ((std::vector<double>{ao[0], ao[1], ao[2]}), (std::vector<double>{1, 4, 5}));
    EXPECT_EQ(po[2], kInf);
    EXPECT_THROW(zm::keep_observed_pairs(a, std::vector<double>{1}, ao.data(), po.data()), std::invalid_argument);
}

TEST(ForecastMetrics, SmapeIgnoresUndefinedTermsAndTinyDenominators) {
    // terms: 2*1/3, 0 (0/0 counted over 1), inf-inf is NaN and skipped
    std::vector<double> a{1, 0, kInf}, p{2, 0, kInf};
    EXPECT_DOUBLE_EQ(zm::smape(a, p), 100.0 * (2.0 / 3.0) / 2.0);
    EXPECT_TRUE(std::isnan(zm::smape(std::vector<double>{kInf}, std::vector<double>{kInf})));
    EXPECT_TRUE(std::isnan(zm::smape(std::vector<double>{}, std::vector<double>{})));
}

TEST(ForecastMetrics, MaxAbsDifference) {
    EXPECT_DOUBLE_EQ(zm::max_abs_difference(std::vector<double>{1, 5, -2}, std::vector<double>{1.5, 4, 1}), 3.0);
    EXPECT_TRUE(std::isnan(zm::max_abs_difference(std::vector<double>{kInf}, std::vector<double>{kInf})));
    // With no differences the maximum stays at its identity, minus infinity, not NaN.
    EXPECT_EQ(zm::max_abs_difference(std::vector<double>{}, std::vector<double>{}), -kInf);
}

TEST(ForecastMetrics, AveragesOverlappingWindows) {
    // windows (1.5, 2.5), (2, 3), (3.5, 4.5) of horizon 2
    auto avg = zm::average_overlapping_windows(std::vector<double>{1.5, 2.5, 2, 3, 3.5, 4.5}, 2);
    // Three windows of horizon 2 cover 3 + 2 - 1 = 4 steps; step 1 averages 2.5 and 2 to 2.25.
    EXPECT_EQ(avg, (std::vector<double>{1.5, 2.25, 3.25, 4.5}));
    // a missing forecast leaves its step to the others; a step without any is NaN
    auto gaps = zm::average_overlapping_windows(std::vector<double>{kNaN, 2, 4, kNaN}, 2);
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_TRUE(std::isnan(gaps[0]));
    EXPECT_EQ(gaps[1], 3.0);
    EXPECT_TRUE(std::isnan(gaps[2]));
    EXPECT_EQ(zm::average_overlapping_windows(std::vector<double>{1, 2, 3}, 1), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(zm::average_overlapping_windows(std::vector<double>{}, 3).empty());
    // Three values cannot be split into whole windows of 2.
    EXPECT_THROW(zm::average_overlapping_windows(std::vector<double>{1, 2, 3}, 2), std::invalid_argument);
    EXPECT_THROW(zm::average_overlapping_windows(std::vector<double>{1}, 0), std::invalid_argument);
}
