/*
 * Checks the numeric steps behind a trend-plus-residual forecast: running medians, the error of
 * seasonal means, the lag and lead tables used for training, and the multi-step forecaster.
 * SlidingForecast has a fixed call order: write_inputs and first_step for the first horizon, then
 * begin_step, write_inputs and end_step for each further one. The caller supplies the predictions,
 * so the tests can use made-up numbers and follow where each one lands.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "zentra/forecast/trend_residual.hpp"
#include "zentra/series/season_period.hpp"

namespace zf = zentra::forecast;
namespace zs = zentra::series;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(RunningMedian, MatchesSortedWindowsAndPropagatesNaN) {
    std::mt19937 gen(3);
    std::normal_distribution<double> d;
    std::vector<double> x(400);
    for (double &v : x) v = std::round(d(gen) * 4);  // many ties
    for (std::size_t half : {0u, 1u, 5u, 50u}) {
        std::vector<double> out;
        zs::running_median(x.data(), x.size(), half, out);
        // Only full windows give a value: 400 inputs with half = 50 leave 300 medians, and out[i -
        // half] belongs to the window centred on i.
        ASSERT_EQ(out.size(), x.size() - 2 * half);
        for (std::size_t i = half; i + half < x.size(); ++i) {
            std::vector<double> w(x.begin() + i - half, x.begin() + i + half + 1);
            // The window has 2 * half + 1 values, so its median is one of them and exact equality
            // holds.
            std::nth_element(w.begin(), w.begin() + half, w.end());
            EXPECT_EQ(out[i - half], w[half]);
        }
    }
    std::vector<double> y{1, 2, kNaN, 4, 5, 6, 7};
    std::vector<double> out;
    zs::running_median(y.data(), y.size(), 1, out);
    // The NaN at index 2 lies in the windows centred on 1, 2 and 3, which are out[0] to out[2].
    // The next window is 4, 5, 6.
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]) && std::isnan(out[2]));
    EXPECT_EQ(out[3], 5.0);
    // Two values cannot fill a window of three, and the results of the previous call must be
    // cleared.
    zs::running_median(y.data(), 2, 1, out);
    EXPECT_TRUE(out.empty());
}

TEST(SeasonalMeansError, OnePassSums) {
    std::vector<double> x{2, 4, 6, 3, 5, 10}, seasons;
    // Each value is predicted by the mean of the others at its position in the season. The errors
    // are 1, 1 and 4, each occurring twice, so the mean square is (1 + 1 + 16) * 2 / 6 = 6.
    EXPECT_DOUBLE_EQ(zs::seasonal_means_cv_error(x.data(), x.size(), 3, seasons), 6.0);
    EXPECT_EQ(seasons, (std::vector<double>{2.5, 4.5, 8.0}));
    std::vector<double> short_x{1, 2, 3};
    // With period 2 the second position has a single value and nothing left to predict it from.
    EXPECT_TRUE(std::isnan(zs::seasonal_means_cv_error(short_x.data(), 3, 2, seasons)));
    std::vector<double> exact{1, 2, 3, 1, 2, 3};
    EXPECT_EQ(zs::seasonal_means_cv_error(exact.data(), 6, 3, seasons), 0.0);
}

TEST(TrendResidualTables, LagsLeadsAndTrainingRows) {
    std::vector<double> r{0, 1, 2, 3, 4, 5}, ex{10, 11, 12, 13, 14, 15};
    const zf::ResidualRows t{r.data(), 6, 3, ex.data(), 1};
    std::vector<double> lags(18), next(6);
    zf::lag_columns(r.data(), 6, 3, lags.data());
    // Lags are stored column by column: entry c * 6 + i holds r[i - c]. Row 1 has no value two
    // steps back, while row 4 finds r[2].
    EXPECT_TRUE(std::isnan(lags[2 * 6 + 1]));
    EXPECT_EQ(lags[2 * 6 + 4], 2.0);
    zf::next_columns(ex.data(), 6, 1, next.data());
    // Each row holds the value of the row after it, so the last one has none.
    EXPECT_EQ(next[0], 11.0);
    EXPECT_TRUE(std::isnan(next[5]));
    const std::vector<std::size_t> rows = zf::training_rows(t);
    ASSERT_EQ(rows, (std::vector<std::size_t>{2, 3, 4}));  // rows L-1 .. n-2
    std::vector<double> X(3 * 4), y(3);
    zf::fill_training_table(t, rows, X.data(), y.data());
    // Training rows are stored one after the other: for row 2 the residuals 2, 1, 0, newest first,
    // then the exogenous value of the next row, 13. The target is the next residual, 3.
    EXPECT_EQ(std::vector<double>(X.begin(), X.begin() + 4), (std::vector<double>{2, 1, 0, 13}));
    EXPECT_EQ(y, (std::vector<double>{3, 4, 5}));
}

TEST(TrendResidualTables, ZeroGuard) {
    std::vector<double> X{0.0, 0.0}, y{0.0, 0.0};
    zf::zero_guard(X.data(), y.data(), 2, 1);
    EXPECT_EQ(X, (std::vector<double>{1e-10, 1e-10}));
    EXPECT_EQ(y, (std::vector<double>{1e-10, 1e-10}));
    X = {1e-12, -1e-12};
    y = {2e-12, 0.0};
    zf::zero_guard(X.data(), y.data(), 2, 1);
    // The guard goes by size and not only by exact zero: 2e-12 is replaced just like the 0.
    EXPECT_EQ(y, (std::vector<double>{1e-10, 1e-10}));
    X = {1.5, 0.0};
    // The cells of X and y cancel to a sum of 0, yet the large ones keep their values and signs;
    // only the zeros change.
    y = {-1.5, 0.0};
    zf::zero_guard(X.data(), y.data(), 2, 1);
    EXPECT_EQ(X, (std::vector<double>{1.5, 1e-10}));
    EXPECT_EQ(y, (std::vector<double>{-1.5, 1e-10}));
    X = {1e-12, 0.0};  // tiny cells whose sum is not 0: all become 1e-10, the zero included
    y = {0.0, 0.0};
    zf::zero_guard(X.data(), y.data(), 2, 1);
    EXPECT_EQ(X, (std::vector<double>{1e-10, 1e-10}));
}

TEST(SlidingForecast, GapsShiftInFilteredRowOrderAndResultsSlice) {
    // residuals with a gap at row 3; lags 2, no exogenous columns, trend 0
    std::vector<double> r{1, 2, 3, kNaN, 5, 6, 7, 8};
    const zf::ResidualRows t{r.data(), r.size(), 2, nullptr, 0};
    std::vector<double> zero(r.size(), 0.0);
    zf::SlidingForecast s(t, zero.data(), 2);
    // A row is usable if its own residual and the one before it are present. The gap therefore
    // removes row 3 and also row 4, and row 0 has no earlier value.
    ASSERT_EQ(s.input_rows(), 5u);  // rows 1, 2, 5, 6, 7
    std::vector<double> in(5 * 2);
    s.write_inputs(in.data());
    EXPECT_EQ(std::vector<double>(in.begin(), in.begin() + 4), (std::vector<double>{2, 1, 3, 2}));
    std::vector<double> pred{10, 20, 30, 40, 50};
    // A prediction moves to the next usable row, not to the next row of the series. The 50 made at
    // row 7 has no row to move to and is dropped.
    s.first_step(pred.data());
    ASSERT_EQ(s.rows(), 4u);  // the first row has no earlier prediction
    std::size_t rows = 0;
    std::vector<double> one = s.result(2, rows);
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(one, (std::vector<double>{30, 40}));
    // Asking for more rows than exist returns those there are.
    std::vector<double> all = s.result(10, rows);
    EXPECT_EQ(all, (std::vector<double>{10, 20, 30, 40}));  // row 5 gets the prediction of row 2
    s.begin_step();
    // Each time is the row index plus one, for rows 2, 5, 6 and 7.
    EXPECT_EQ(s.times(), (std::vector<std::int64_t>{3, 6, 7, 8}));
    // the row's forecast takes the place of its own residual; the older lag stays
    std::vector<double> in2(4 * 2);
    s.write_inputs(in2.data());
    EXPECT_EQ(std::vector<double>(in2.begin(), in2.begin() + 4), (std::vector<double>{10, 2, 20, 5}));
    std::vector<double> p2{1, 2, 3, 4}, tr{0, 0, 0, 0};
    s.end_step(p2.data(), tr.data());
    std::vector<double> two = s.result(3, rows);
    EXPECT_EQ(rows, 2u);  // rows 1 .. 2 of the last three, without the last h - 1
    // A row holds its steps side by side: the first-step value, then the second-step one.
    EXPECT_EQ(two, (std::vector<double>{20, 2, 30, 3}));
}

TEST(SlidingForecast, ExogenousTailRowKeepsItsPlace) {
    std::vector<double> r{1, 2, 3, 4}, ex{0, 1, 2, 3};
    const zf::ResidualRows t{r.data(), 4, 1, ex.data(), 1};
    std::vector<double> zero(4, 0.0);
    zf::SlidingForecast s(t, zero.data(), 1);
    // Row 3 has no next exogenous value, so it cannot be an input, but it still receives the
    // prediction made at row 2.
    EXPECT_EQ(s.input_rows(), 3u);  // the last row needs no prediction of its own
    std::vector<double> pred{5, 6, 7};
    s.first_step(pred.data());
    std::size_t rows = 0;
    EXPECT_EQ(s.result(2, rows), (std::vector<double>{6, 7}));  // ends at the last row
}
