#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zentra/features/catalogue.hpp"
#include "zentra/features/window_stats.hpp"

using namespace zentra::features;

namespace {

using V = std::vector<double>;
}  // namespace

TEST(WindowStats, ChangesAfterRemovingMissingValues) {
    EXPECT_DOUBLE_EQ(rate_of_change(V{1, kNaN, 4, 7}), 2.0);
    EXPECT_TRUE(std::isnan(rate_of_change(V{kNaN, 5})));
    EXPECT_DOUBLE_EQ(*sum_of_change(V{1, kNaN, 4, 2}, false), 1.0);
    EXPECT_DOUBLE_EQ(*sum_of_change(V{1, kNaN, 4, 2}, true), 5.0);
    EXPECT_FALSE(sum_of_change(V{kNaN, 3}, false).has_value());
    std::vector<std::int64_t> ints{1, 4, 2};
    EXPECT_EQ(*sum_of_change(ints, true), 5);
    EXPECT_TRUE(std::isnan(absolute_sum_of_changes(V{1, kNaN, 4})));
    EXPECT_EQ(absolute_sum_of_changes(V{3}), 0.0);
}

TEST(WindowStats, LineFitAndCorrelation) {
    LineFit f = line_fit_nan_removed(V{kNaN, 2, kNaN, 4, 6});
    EXPECT_DOUBLE_EQ(f.slope, 2.0);
    EXPECT_DOUBLE_EQ(f.r, 1.0);
    EXPECT_DOUBLE_EQ(line_fit(V{3, 2, 1}).r, -1.0);
    LineFit flat = line_fit(V{5, 5, 5});
    EXPECT_EQ(flat.slope, 0.0);
    EXPECT_EQ(flat.r, 0.0);
    EXPECT_FALSE(line_fit(V{5}).valid);
}

TEST(WindowStats, MeansCountsAndLocations) {
    EXPECT_DOUBLE_EQ(mean_second_derivative_central(V{1, 4, 9, 16}), 1.0);
    EXPECT_TRUE(std::isnan(mean_second_derivative_central(V{1, 4})));
    EXPECT_TRUE(std::isnan(mean_change(V{3})));
    EXPECT_EQ(count_above_mean(V{1, 2, 3, 4}), 2);
    EXPECT_EQ(count_below_mean(V{1, kNaN, 3}), 0);
    EXPECT_DOUBLE_EQ(first_location_of_maximum(V{1, 5, 5, 2}), 0.25);
    EXPECT_DOUBLE_EQ(last_location_of_maximum(V{1, 5, 5, 2}), 0.75);
    EXPECT_DOUBLE_EQ(last_location_of_maximum(V{7}), 1.0);
    EXPECT_DOUBLE_EQ(first_location_of_maximum(V{1, kNaN, 9}), 1.0 / 3);  // a NaN counts as the maximum
    EXPECT_DOUBLE_EQ(percentage_of_reoccurring_values(V{1, 1, 2, 3, 3, 3}), 5.0 / 6);
    EXPECT_DOUBLE_EQ(percentage_of_reoccurring_values(V{kNaN, kNaN, 1}), 0.0);
    EXPECT_EQ(abs_energy(std::vector<std::int64_t>{1, -2, 3}), 14);
}

TEST(WindowStats, QuantilesAndPandasStatistics) {
    EXPECT_DOUBLE_EQ(quantile(V{1, 2, 3, 4}, 0.25), 1.75);
    EXPECT_DOUBLE_EQ(median(V{4, 1, 2}), 2.0);
    EXPECT_TRUE(std::isnan(quantile(V{1, kNaN}, 0.5)));
    EXPECT_DOUBLE_EQ(pd_mean(V{1, kNaN, 3}), 2.0);
    EXPECT_DOUBLE_EQ(pd_sum(V{kNaN}), 0.0);
    EXPECT_EQ(pd_count(V{kNaN, 1}), 1);
    EXPECT_EQ(pd_skew(V{2, 2, 2}), 0.0);
    EXPECT_TRUE(std::isnan(pd_kurt(V{1, 2, 3})));
    EXPECT_NEAR(pd_skew(V{1, 2, 4}), 0.9352195295828246, 1e-12);
    EXPECT_NEAR(pd_kurt(V{1, 2, 4, 8}), 0.7576559546313799, 1e-12);  // pandas' value
}

TEST(Catalogue, HaarDecompositionAndBands) {
    auto bands = haar_decomposition(V{1, 2, 3});
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_NEAR(bands[0][1], 6 / std::sqrt(2.0), 1e-12);  // edge value repeated
    EXPECT_NEAR(bands[1][1], 0.0, 1e-12);
    EXPECT_EQ(haar_decomposition(V{1, 2, 3, 4, 5, 6, 7, 8}).size(), 4u);
    V s = haar_band_statistics(V{1, -1, 1, -1});
    EXPECT_NEAR(s[0], std::log(2.0), 1e-12);
    EXPECT_EQ(s[1], 3);
    EXPECT_EQ(s[2], 3);
    EXPECT_EQ(s[11], 1.0);
    V n = haar_band_statistics(V{kNaN, 2, kNaN});
    EXPECT_NEAR(n[0], std::log(3.0), 1e-12);  // every NaN is a value of its own
    EXPECT_EQ(n[8], 2.0);
}

TEST(Catalogue, DynamicsAndShapes) {
    EXPECT_EQ(energy_ratio_by_chunks(V{1, 1, 2}, 10).size(), 10u);
    EXPECT_EQ(piecewise_aggregate(V{0, 1, 2, 3, 4, 5, 6}, 3, false), (V{0.5, 2.5, 4.5}));
    V ar = ar_coefficient(V{1, 2, 4, 8, 16, 32}, 1);
    EXPECT_NEAR(ar[1], 2.0, 1e-9);
    EXPECT_NEAR(partial_auto_correlation(V{1, 2, 3, 4, 5}, 1), 0.4, 1e-12);  // = the lag-1 autocorrelation
    EXPECT_EQ(crossing_points(V{1, 5, 1, 5}, true), 3);
    EXPECT_EQ(flat_spots(V{1, 1, 1, 10, 1}, 10), 3);
    EXPECT_EQ(longest_strike(V{1, 1, 1, 9, 1}, false), 3);
    EXPECT_DOUBLE_EQ(perm_entropy(V{1, 2, 3, 4, 5}, 3, 1, false), 0.0);
    EXPECT_THROW(differencing(V{1, 2}, -1), std::invalid_argument);
}

TEST(Catalogue, ArrayHelpersCountValues) {
    EXPECT_EQ(count_not_zero(V{0.0, -0.0, kNaN, 2}), 2);  // NaN is unequal to 0; -0.0 is not
    EXPECT_EQ(count_not_zero(V{}), 0);
    EXPECT_EQ(pd_count(V{1, kNaN, 3}), 2);
}
