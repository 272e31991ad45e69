#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "zentra/search/paths.hpp"

namespace zs = zentra::search;

TEST(SearchPaths, EnumeratesPathsLastStageFastest) {
    std::vector<std::size_t> sizes{2, 3};
    ASSERT_EQ(zs::path_count(sizes), 6u);
    std::vector<std::vector<std::size_t>> got;
    for (std::size_t i = 0; i < 6; ++i) got.push_back(zs::path_at(sizes, i));
    EXPECT_EQ(got, (std::vector<std::vector<std::size_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    EXPECT_THROW(zs::path_at(sizes, 6), std::out_of_range);
    EXPECT_EQ(zs::path_count(std::vector<std::size_t>{3, 0, 2}), 0u);
    EXPECT_EQ(zs::path_count(std::vector<std::size_t>{}), 1u);
    std::vector<std::size_t> huge(80, 1000);
    EXPECT_THROW(zs::path_count(huge), std::overflow_error);
}

TEST(SearchPaths, RanksBestFirstKeepingTiesInOrderAndDroppingNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> scores{-1.0, nan, 0.5, -1.0, 0.5, -3.0};
    EXPECT_EQ(zs::rank_best_first(scores), (std::vector<std::size_t>{2, 4, 0, 3, 5}));
}

TEST(SearchPaths, BudgetsRunOutOnlyWhenLimited) {
    zs::Budget none(-1.0);
    EXPECT_FALSE(none.limited());
    EXPECT_FALSE(none.exhausted());
    zs::Budget zero(0.0);
    EXPECT_TRUE(zero.exhausted());
    zs::Budget hour(60.0);
    EXPECT_FALSE(hour.exhausted());
}

TEST(SearchPaths, WorkFitsWhenItIsExpectedToEndWithinTheBudget) {
    zs::Budget none(-1.0);
    EXPECT_TRUE(none.fits(1e12));
    zs::Budget zero(0.0);
    EXPECT_FALSE(zero.fits(0.0));  // a spent budget starts nothing, not even work of no time
    zs::Budget minute(1.0);
    EXPECT_TRUE(minute.fits(0.0));
    EXPECT_TRUE(minute.fits(50.0));
    EXPECT_FALSE(minute.fits(61.0));
    EXPECT_GT(minute.remaining_seconds(), 50.0);
    EXPECT_LE(minute.remaining_seconds(), 60.0);
}
