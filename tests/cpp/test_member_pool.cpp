/*
 * Checks the column-wise summaries of a pool of ensemble members and the pool size needed for a
 * given interval coverage. Each case lays its values out member by member and wraps them in a pool
 * view. The mean, median or percentile functions then reduce that view to caller-owned output,
 * with expected values worked out by hand. Invalid levels and an empty pool must throw, while a
 * NaN stays within its own column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "zentra/ensemble/member_pool.hpp"

namespace ze = zentra::ensemble;

namespace {
// One column per row of `members` x `values` laid out member-major.
ze::Pool pool_of(const std::vector<double> &data, std::size_t members) {
    // The pool points into `data`, which must outlive it. The column count is a plain integer
    // division, so `members` must be nonzero and divide the size evenly.
    return {data.data(), members, data.size() / members};
}
}  // namespace

TEST(MemberPool, MeanAndMedianPerColumn) {
    // columns: (1, 2, 10) and (4, 4, 4)
    std::vector<double> data{1, 4, 2, 4, 10, 4};
    double out[2];
    ze::member_mean(pool_of(data, 3), out);
    EXPECT_DOUBLE_EQ(out[0], 13.0 / 3.0);
    EXPECT_DOUBLE_EQ(out[1], 4.0);
    ze::member_median(pool_of(data, 3), out);
    EXPECT_EQ(out[0], 2.0);
    std::vector<double> even{1, 2, 10, 20};
    ze::member_median(pool_of(even, 4), out);
    // An even member count averages the two middle values: (2 + 10) / 2 = 6.
    EXPECT_EQ(out[0], 6.0);
}

TEST(MemberPool, PercentilesInterpolateBetweenOrderStatistics) {
    std::vector<double> data{5, 1, 4, 2, 3};
    const double levels[] = {2.5, 97.5, 0, 100, 50};
    double out[5];
    ze::member_percentiles(pool_of(data, 5), levels, out);
    // Level 2.5 falls at position 0.025 * 4 = 0.1 among the sorted values 1 to 5, giving 1.1;
    // level 97.5 falls at 3.9, giving 4.9. Results keep the order of the levels, which need not be
    // sorted.
    EXPECT_DOUBLE_EQ(out[0], 1.1);
    EXPECT_DOUBLE_EQ(out[1], 4.9);
    EXPECT_EQ(out[2], 1.0);
    EXPECT_EQ(out[3], 5.0);
    EXPECT_EQ(out[4], 3.0);
    const double bad[] = {-10};
    EXPECT_THROW(ze::member_percentiles(pool_of(data, 5), bad, out), std::invalid_argument);
}

TEST(MemberPool, NaNPropagatesPerColumnAndEmptyPoolsFail) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Member-major layout makes the columns (1, 3) and (NaN, 2).
    std::vector<double> data{1, nan, 3, 2};
    double out[2];
    ze::member_median(pool_of(data, 2), out);
    EXPECT_EQ(out[0], 2.0);
    EXPECT_TRUE(std::isnan(out[1]));
    const double levels[] = {50};
    ze::member_percentiles(pool_of(data, 2), levels, out);
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_THROW(ze::member_mean(ze::Pool{nullptr, 0, 3}, out), std::invalid_argument);
}

TEST(MemberPool, MembersToBoundTheIntervalFollowTheCoverage) {
    // n members span a new value with probability (n - 1) / (n + 1): 39 reach 95 %, 19 reach 90 %
    EXPECT_EQ(ze::members_to_bound(95), 39u);
    EXPECT_EQ(ze::members_to_bound(90), 19u);
    EXPECT_EQ(ze::members_to_bound(50), 3u);
    // one member never bounds anything; the extremes are the bounds of 100 % by definition
    EXPECT_EQ(ze::members_to_bound(0), 2u);
    EXPECT_EQ(ze::members_to_bound(100), 2u);
    // Solving (n - 1) / (n + 1) = 0.999999 gives about 1999999 members; the loose bound allows for
    // rounding in 1 - coverage.
    EXPECT_GT(ze::members_to_bound(99.9999), 1000000u);
}
