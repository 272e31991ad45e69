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

TEST(SearchPaths, ALeaderIsClearlyWorseOnlyBeyondOneStandardErrorOfTheRowDifferences) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> best{1.0, 2.0, 1.5, 0.5, 3.0};
    // the same errors, and errors smaller on average, are never clearly worse
    EXPECT_TRUE(zs::not_clearly_worse(best, best));
    EXPECT_TRUE(zs::not_clearly_worse(best, std::vector<double>{0.5, 2.5, 1.0, 0.5, 2.0}));
    // differences 0.4, -0.2, 0.3, -0.1, 0.1: mean 0.1, standard error 0.11 -> within
    EXPECT_TRUE(zs::not_clearly_worse(best, std::vector<double>{1.4, 1.8, 1.8, 0.4, 3.1}));
    // every row 0.2 worse: mean 0.2, no spread -> clearly worse
    EXPECT_FALSE(zs::not_clearly_worse(best, std::vector<double>{1.2, 2.2, 1.7, 0.7, 3.2}));
    // an excess of a ten-thousandth of the best's errors on every row is rounding, not a difference
    std::vector<double> alike;
    for (double e : best) alike.push_back(e * (1.0 + 1e-4));
    EXPECT_TRUE(zs::not_clearly_worse(best, alike));
    // the verdict does not depend on the errors' scale
    std::vector<double> b1000, o1000;
    const std::vector<double> other{1.4, 1.8, 1.8, 0.4, 3.1};
    for (std::size_t i = 0; i < best.size(); ++i) {
        b1000.push_back(best[i] * 1e6);
        o1000.push_back(other[i] * 1e6);
    }
    EXPECT_TRUE(zs::not_clearly_worse(b1000, o1000));
    // rows that cannot be paired, too few, or not finite
    EXPECT_FALSE(zs::not_clearly_worse(best, std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(zs::not_clearly_worse(std::vector<double>{1.0}, std::vector<double>{1.0}));
    EXPECT_FALSE(zs::not_clearly_worse(best, std::vector<double>{1.0, nan, 1.5, 0.5, 3.0}));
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
