/*
 * Checks histogram lookups, likelihood thresholds and graphical scores against values worked out
 * by hand. The scoring functions read tables through a view giving the data, rows, columns and the
 * steps between rows and columns, and write to buffers the caller has sized. Values outside the
 * bins, NaN and empty selections have their own expected results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zentra/anomaly/graphical_scores.hpp"
#include "zentra/anomaly/histogram_bins.hpp"
#include "zentra/anomaly/likelihood_threshold.hpp"

namespace zh = zentra::anomaly::histogram;
namespace zl = zentra::anomaly::likelihood;
namespace zg = zentra::anomaly::graphical;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(HistogramBins, DensityLookupOfTheWorkedColumn) {
    // training column 0, 0, 0, 1 with two bins: edges 0, 0.5, 1, densities 1.5, 0.5
    const std::vector<double> edges{0, 0.5, 1}, dens{1.5, 0.5};
    const std::vector<zh::Bins> cols{{edges.data(), dens.data(), 2, 0.0, 1.0}};
    const std::vector<double> x{0, 0.5, 1, -1, 2, kNaN};
    std::vector<double> out(x.size());
    zh::density_scores({x.data(), x.size(), 1, 1, 1}, cols, out.data());
    // The score is the negative log of density times width: -log(1.5 * 0.5) = 0.2877 here, and
    // -log(0.5 * 0.5) = 1.3863 for the second bin, which takes both 0.5 and 1. Values outside the
    // edges and NaN score 0.
    EXPECT_NEAR(out[0], 0.2876821, 1e-7);
    EXPECT_NEAR(out[1], 1.3862944, 1e-7);
    EXPECT_NEAR(out[2], 1.3862944, 1e-7);
    EXPECT_EQ(out[3], 0.0);
    EXPECT_EQ(out[4], 0.0);
    EXPECT_EQ(out[5], 0.0);
}

TEST(HistogramBins, CountLookupClosesOnlyTheLastBinOnTheRight) {
    const std::vector<double> edges{0, 1, 2, 3};
    EXPECT_EQ(zh::counting_bin(edges.data(), 3, 0.0), 0);
    EXPECT_EQ(zh::counting_bin(edges.data(), 3, 1.0), 1);  // an inner edge opens the bin to its right
    EXPECT_EQ(zh::counting_bin(edges.data(), 3, 3.0), 2);
    EXPECT_EQ(zh::counting_bin(edges.data(), 3, 3.5), -1);
    EXPECT_EQ(zh::counting_bin(edges.data(), 3, -0.1), -1);
    EXPECT_EQ(zh::counting_bin(edges.data(), 3, kNaN), -1);
    const std::vector<double> counts{30, 60, 10};
    const std::vector<zh::Bins> cols{{edges.data(), counts.data(), 3}};
    const std::vector<double> x{0.5, 7.0};
    std::vector<double> out(2);
    zh::count_scores({x.data(), 2, 1, 1, 1}, cols, 100.0, out.data());
    // One is added to each count, so the total grows by the number of bins: (30 + 1) / (100 + 3).
    // The value 7.0 lies in no bin and counts as 0.
    EXPECT_DOUBLE_EQ(out[0], std::log(31.0 / 103.0));
    EXPECT_DOUBLE_EQ(out[1], std::log(1.0 / 103.0));
}

TEST(LikelihoodThreshold, QuantileAndStddevRules) {
    const std::vector<double> v{4, 1, 3, 2, 5};
    EXPECT_DOUBLE_EQ(zl::quantile(v, 0.5), 3.0);
    // Position 0.01 * 4 = 0.04 in the sorted values interpolates between 1 and 2.
    EXPECT_DOUBLE_EQ(zl::quantile(v, 0.01), 1.04);
    EXPECT_DOUBLE_EQ(zl::quantile(v, 1.0), 5.0);
    const zl::StddevThreshold r = zl::stddev_threshold(v, 3.0, 2.0);
    EXPECT_EQ(r.below, 2u);
    // Only 1 and 2 lie below 3. Their spread about the mean 1.5 is 0.5, dividing by the count and
    // not by one less.
    EXPECT_DOUBLE_EQ(r.spread, 0.5);
    EXPECT_DOUBLE_EQ(r.threshold, 3.0 - 2.0 * 0.5);
    // Nothing lies below 0, so there is no spread and the threshold is NaN.
    EXPECT_TRUE(std::isnan(zl::stddev_threshold(v, 0.0, 2.0).threshold));
}

TEST(GraphicalScores, DiagonalPrecisionScoresHalfSquares) {
    const std::vector<double> P{2, 0, 0, 4};
    const std::vector<double> x{1, 2, 0, 0};
    std::vector<double> s(4);
    zg::row_scores(P.data(), {x.data(), 2, 2, 2, 1}, s.data());
    // The diagonal entry enters only the log term; the square is plain x * x / 2, giving 0.5 for 1
    // and 2.0 for 2.
    EXPECT_DOUBLE_EQ(s[0], std::log(2 * M_PI / 2) / 2 + 0.5);
    EXPECT_DOUBLE_EQ(s[1], std::log(2 * M_PI / 4) / 2 + 2.0);
    EXPECT_DOUBLE_EQ(s[2], std::log(2 * M_PI / 2) / 2);
}

TEST(GraphicalScores, WindowStatsDropIncompleteRows) {
    const std::vector<double> x{1, 2, kNaN, 5, 3, 6, 5, 10};
    zg::WindowStats ws;
    zg::window_stats({x.data(), 4, 2, 2, 1}, 0, 4, ws);
    // The row (NaN, 5) is dropped whole, so its 5 does not reach the second mean either.
    ASSERT_EQ(ws.k, 3u);
    EXPECT_DOUBLE_EQ(ws.mean[0], 3.0);
    EXPECT_DOUBLE_EQ(ws.mean[1], 6.0);
    EXPECT_DOUBLE_EQ(ws.cov[0], 4.0);   // ((-2)^2 + 0 + 2^2) / 2
    EXPECT_DOUBLE_EQ(ws.cov[1], 8.0);   // (8 + 0 + 8) / 2
    EXPECT_DOUBLE_EQ(ws.cov[3], 16.0);
}
