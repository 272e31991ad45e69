/*
 * Exercises the numeric pieces around anomaly detectors: neighbour distances, labels, sampling
 * ranges, likelihoods, window bookkeeping and score combination. The inputs are a few cells in
 * row-major order, so expected values can be followed by hand. Much of the attention goes to edge
 * conditions: NaN cells, zero spread, ties, values exactly on a threshold, and counts near the
 * integer limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "zentra/anomaly/detector_kernels.hpp"

namespace za = zentra::anomaly;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(DetectorKernels, LogMeanDistancesDropTheOwnCopyAndMapZeroToZero) {
    const std::vector<double> d{0, 1, 3, 0, 0, 0, 0, 0.5, 0.5};
    std::vector<double> out(3);
    // The last argument drops one leading distance per row, the zero to the row itself: 0, 1, 3
    // leaves a mean of 2.
    za::log_mean_distances(d.data(), 3, 3, 1, out.data());
    EXPECT_DOUBLE_EQ(out[0], std::log(2.0));
    EXPECT_EQ(out[1], 0.0);  // mean 0: 0, not minus infinity
    EXPECT_DOUBLE_EQ(out[2], std::log(0.5));
}

TEST(DetectorKernels, MergedDistancesKeepTheKSmallestOfBothSources) {
    // two rows, k = 3 training distances, batch k' = 1 (+ the row itself)
    const std::vector<double> train{1, 2, 4, 3, 5, 6};
    const std::vector<double> batch{0, 1.5, 0, 1.5};
    std::vector<double> out(2);
    za::merged_log_mean_distances(train.data(), 2, 3, batch.data(), 2, out.data());
    // Row 0 merges 1, 2, 4 with the batch distance 1.5 and keeps 1, 1.5, 2. Its own zero, first in
    // the batch row, must not take one of the three places.
    EXPECT_DOUBLE_EQ(out[0], std::log((1 + 1.5 + 2) / 3));
    EXPECT_DOUBLE_EQ(out[1], std::log((1.5 + 3 + 5) / 3));
}

TEST(DetectorKernels, TwoSidedLabels) {
    const std::vector<double> s{2, 0, 1, 1.5, kNaN};
    std::vector<double> out(5);
    // A z of exactly 2 or -2 already counts as an anomaly, so the limit is inclusive here.
    za::two_sided_labels(s.data(), 5, 1, 0.5, 2, out.data());  // z = 2, -2, 0, 1, nan
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[3], 1);
    EXPECT_TRUE(std::isnan(out[4]));
    // With no spread, a value equal to the centre is normal and one that differs is an anomaly,
    // whatever the distance.
    za::two_sided_labels(s.data(), 3, 1, 0, 2, out.data());  // zero spread
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], 1);
    za::two_sided_labels(s.data(), 3, 1, 0.5, 0, out.data());  // threshold 0: only z == 0 is normal
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[2], 1);
}

TEST(DetectorKernels, RangesAndDiagonalSamples) {
    const std::vector<double> x{0, 10, kNaN, 20, 1, 15};
    std::vector<double> low(2), high(2);
    za::column_ranges(x.data(), 3, 2, low.data(), high.data());
    EXPECT_EQ(low[0], 0);
    EXPECT_EQ(high[0], 1);
    EXPECT_EQ(low[1], 10);
    EXPECT_EQ(high[1], 20);
    const std::vector<double> u{0, 0.5, 0.25};
    std::vector<double> out(6);
    ASSERT_TRUE(za::diagonal_samples(u.data(), 3, low.data(), high.data(), 2, 0.0, out.data()));
    // One draw serves both columns of a sample, so the points lie on the diagonal of the box: the
    // second column is 10 plus ten times the first.
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(out[k * 2 + 1], 10 + 10 * out[k * 2]);
    ASSERT_TRUE(za::diagonal_samples(u.data(), 3, low.data(), high.data(), 2, 0.05, out.data()));
    // The margin widens the range by 5 percent of its width: 10 - 0.05 * 10 = 9.5 at a draw of 0.
    EXPECT_DOUBLE_EQ(out[1], 9.5);
    const std::vector<double> none{kNaN, kNaN};
    // A column of nothing but NaN has no range to sample from.
    EXPECT_FALSE(za::diagonal_samples(u.data(), 3, none.data(), none.data(), 1, 0.0, out.data()));
}

TEST(DetectorKernels, ResidualAndGaussian) {
    const std::vector<double> obs{1, 2, 3}, pred{1, 2, 6};
    double r;
    za::residual_scores(obs.data(), pred.data(), 1, 3, &r);
    EXPECT_DOUBLE_EQ(r, 3.0);
    const std::vector<double> x{1, 2, 2, 2}, mu{1, 2}, P{2, 0, 0, 1};
    std::vector<double> ll(2);
    za::gaussian_log_likelihood(x.data(), 2, 2, mu.data(), P.data(), 0.5, ll.data());
    const double c = 0.5 + 2 * std::log(2 * M_PI);
    EXPECT_DOUBLE_EQ(ll[0], -0.5 * c);
    // The row differs from the mean by (1, 0), and P contributes 1 * 2 * 1 = 2. P is thus
    // multiplied in as a precision matrix, not inverted, and the 0.5 is added as the log
    // determinant without being derived from P.
    EXPECT_DOUBLE_EQ(ll[1], -0.5 * (c + 2));
}

TEST(DetectorKernels, WindowBookkeeping) {
    // A start is valid while start + length < count, leaving at least one row after the window: 0
    // to 62 here, and none when the length equals the count.
    EXPECT_EQ(za::window_starts(200, 137, 1).size(), 63u);
    EXPECT_EQ(za::window_starts(138, 137, 1).size(), 1u);
    EXPECT_TRUE(za::window_starts(137, 137, 1).empty());
    const auto s = za::window_starts(200, 137, 2);
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(s.back(), 62);
    EXPECT_EQ(za::leading_entries(137, 1), 137);
    // Rounds up: every second entry of 137, beginning with the first, makes 69.
    EXPECT_EQ(za::leading_entries(137, 2), 69);
    // counts near the int64 range neither overflow nor loop
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(za::leading_entries(huge, 1), huge);
    EXPECT_EQ(za::leading_entries(huge, huge), 1);
    // The next start would be 2^63, one past the largest int64, so the loop must end without
    // computing it.
    EXPECT_EQ(za::window_starts(huge, 0, huge / 2 + 1), (std::vector<std::int64_t>{0, huge / 2 + 1}));
    EXPECT_TRUE(za::window_starts(20, huge, 1).empty());
    EXPECT_THROW(za::window_starts(20, 5, 0), std::invalid_argument);
    EXPECT_THROW(za::window_starts(20, -5, 1), std::invalid_argument);
    EXPECT_THROW(za::leading_entries(20, 0), std::invalid_argument);
    const std::vector<double> x{1, 2, kNaN, 3, 4, 5};
    std::vector<double> out(6);
    EXPECT_EQ(za::complete_rows(x.data(), 3, 2, out.data()), 2u);
    // Complete rows are packed together: row 1 holds the NaN, so row 2 moves into its place.
    EXPECT_EQ(out[2], 4);
}

TEST(DetectorKernels, SpreadStatisticAndCombination) {
    const std::vector<double> scores{0.1, 0.9, 0.4, 0.7, 0.2};
    const std::vector<double> x{1, 3, 0, 0, 5, 7, 0, 0, 4, 4};
    auto s = za::spread_statistic(x.data(), 5, 2, scores.data(), 5 - 2);
    // The last argument is a position in ascending order: 0.1, 0.2, 0.4, 0.7, 0.9 has 0.7 at index
    // 3.
    EXPECT_EQ(s.threshold, 0.7);
    EXPECT_EQ(s.selected, 3u);  // rows 0, 2, 4: mean 4, |cells - 4| = 3 1 1 3 0 0
    EXPECT_DOUBLE_EQ(s.statistic, 8.0 / 6);
    const std::vector<double> ties{0.3, 0.5, 0.5, 0.5};
    s = za::spread_statistic(x.data(), 4, 2, ties.data(), 3);
    EXPECT_EQ(s.threshold, 0.5);
    // Selection is strictly below the threshold, so the rows tied at 0.5 drop out and one remains.
    EXPECT_EQ(s.selected, 1u);
    const std::vector<double> with_nan{kNaN, 0.2, 0.1};
    s = za::spread_statistic(x.data(), 3, 2, with_nan.data(), 2);  // NaN orders last
    EXPECT_TRUE(std::isnan(s.threshold));
    EXPECT_EQ(s.selected, 0u);
    EXPECT_TRUE(std::isnan(s.statistic));
    const std::vector<double> a{0.8}, b{0.3}, w{1.0, 0.0};
    double out;
    za::weighted_combination({a.data(), b.data()}, w.data(), 1, &out);
    // The weighted sum 0.8 is divided by the number of detectors, 2, and not by the weight total,
    // 1.
    EXPECT_DOUBLE_EQ(out, 0.4);
}
