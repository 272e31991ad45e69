/*
 * Checks the numeric building blocks for time series: sums, autocorrelation, the seasonality test,
 * period estimates from mean crossings, sMAPE, lag tables and average ranks. The pieces build on
 * each other: the seasonality test rests on autocorrelations, and a period is the mean step
 * between upward crossings. Expected values are mostly small enough to work out by hand, and sine
 * waves of known period serve for the rest. Many cases pin where NaN is the answer and where it is
 * not.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "zentra/series/stats.hpp"

namespace zs = zentra::series;

namespace {
// The shift is in samples, so a shift of 0.5 puts the zero crossings midway between two samples
// instead of on one.
std::vector<double> sine(int n, double period, double shift = 0.0) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = std::sin(2 * std::numbers::pi * (i + shift) / period);
    return v;
}
}  // namespace

TEST(PairwiseSum, SmallAndBlockedSums) {
    std::vector<double> v{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(zs::pairwise_sum(v), 55.0);
    EXPECT_EQ(zs::pairwise_sum({}), 0.0);
    EXPECT_TRUE(std::isnan(zs::mean({})));
    // Order matters: 1e16 + 1 + ... loses the ones summed sequentially but not pairwise
    std::vector<double> big(20000, 1.0);
    // Doubles near 1e16 are 2 apart, so adding a single 1 rounds back to 1e16. The ones survive
    // only if they are first summed among themselves.
    big[0] = 1e16;
    EXPECT_GT(zs::pairwise_sum(big), 1e16 + 19000.0);
}

TEST(Acf, KnownCoefficients) {
    std::vector<double> x{1, 2, 3, 4};
    EXPECT_DOUBLE_EQ(zs::acf(x, 1), 0.25);
    EXPECT_DOUBLE_EQ(zs::acf(x, 0), 1.0);
    // A lag past the end has no pairs and gives 0, whereas a constant series divides 0 by 0 and
    // gives NaN.
    EXPECT_EQ(zs::acf(x, 5), 0.0);
    std::vector<double> c{3, 3, 3};
    EXPECT_TRUE(std::isnan(zs::acf(c, 1)));
    // Lag 12 pairs 108 of the 120 samples, each with its equal one period later, hence 108 / 120 =
    // 0.9.
    EXPECT_NEAR(zs::acf(sine(120, 12), 12), 0.9, 1e-12);
}

TEST(Acf, SumsAndSeriesWithoutVariation) {
    std::vector<double> x{1, 2, 3, 4};
    auto s = zs::acf_sums(x, 1);
    EXPECT_DOUBLE_EQ(s.lagged, 1.25);  // deviations -1.5, -0.5, 0.5, 1.5: 0.75 - 0.25 + 0.75
    EXPECT_DOUBLE_EQ(s.squares, 5.0);
    std::vector<double> c{3, 3, 3};
    for (std::size_t k : {0u, 1u, 7u}) {
        auto z = zs::acf_sums(c, k);
        EXPECT_EQ(z.lagged, 0.0);
        EXPECT_EQ(z.squares, 0.0);
    }
    EXPECT_TRUE(zs::seasonality_test(c, 2).no_variation);
    EXPECT_FALSE(zs::seasonality_test(x, 2).no_variation);
    std::vector<double> with_nan{1, NAN, 3};
    EXPECT_FALSE(zs::seasonality_test(with_nan, 2).no_variation);  // NaN sums are not "no variation"
}

TEST(Seasonality, Table) {
    struct Case {
        std::vector<double> x;
        std::size_t ppy;
        bool seasonal;
    };
    std::vector<double> saw;
    for (int i = 0; i < 70; ++i) saw.push_back(i % 7);
    std::vector<double> ramp{1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case &c : std::vector<Case>{{sine(120, 12), 12, true}, {saw, 7, true}, {ramp, 4, false},
                                           {ramp, 8, false}, {ramp, 20, false}})
        EXPECT_EQ(zs::seasonality_test(c.x, c.ppy).seasonal, c.seasonal) << c.ppy;
    EXPECT_NEAR(zs::seasonality_test(sine(120, 12), 12).limit, 0.481, 1e-3);
}

TEST(Seasonality, ASeasonPastTheSeriesEndsItsLagsAtTheSeriesLength) {
    // lags at or past the length have no pairs: a season of 2**40 answers as one just past the series
    std::vector<double> ramp{1, 2, 3, 4, 5, 6, 7, 8}, flat(8, 2.0);
    for (const auto &x : {ramp, flat, sine(120, 12)}) {
        const auto far = zs::seasonality_test(x, std::size_t{1} << 40), near = zs::seasonality_test(x, x.size() + 1);
        EXPECT_EQ(far.seasonal, near.seasonal);
        EXPECT_EQ(std::isnan(far.limit), std::isnan(near.limit));
        // The flat series has a NaN limit, and NaN equals nothing, so the values are compared only
        // when they are numbers.
        if (!std::isnan(near.limit)) EXPECT_EQ(far.limit, near.limit);
        EXPECT_EQ(std::isnan(far.coefficient), std::isnan(near.coefficient));
    }
    EXPECT_TRUE(std::isnan(zs::seasonality_test(flat, std::size_t{1} << 40).limit));
}

TEST(Seasonality, AlternatingSeriesKeepsAValidLimit) {
    std::vector<double> alt;
    for (int i = 0; i < 20; ++i) alt.push_back(i % 2 ? -1.0 : 1.0);
    // The mean is 0 and the 19 neighbouring pairs each multiply to -1, so the coefficient is -19 /
    // 20.
    EXPECT_DOUBLE_EQ(zs::acf(alt, 1), -0.95);
    auto r = zs::seasonality_test(alt, 2);
    // Used unsquared, the lag-one coefficient would make 1 + 2 * (-0.95) = -0.9 under the square
    // root and the limit NaN. The flag tells that its square was used instead.
    EXPECT_TRUE(r.squared_lag_one);
    EXPECT_TRUE(std::isfinite(r.limit));
    EXPECT_TRUE(r.seasonal);  // acf at lag 2 is 0.9
    EXPECT_FALSE(zs::seasonality_test(sine(120, 12), 12).squared_lag_one);
}

TEST(MeanCrossing, CrossingPositionsAndSteps) {
    auto c = zs::upward_mean_crossings(sine(36, 12, 0.5));
    ASSERT_EQ(c.size(), 2u);
    // The wave rises through zero where i + 0.5 is a multiple of 12, so the position is
    // interpolated between samples 11 and 12. The next one after 23.5 would be 35.5, past the last
    // sample, 35.
    EXPECT_NEAR(c[0], 11.5, 1e-12);
    EXPECT_NEAR(c[1], 23.5, 1e-12);
    std::vector<double> ramp{1, 2, 3};
    // The middle value equals the mean exactly, and touching it must not count as two crossings.
    EXPECT_EQ(zs::upward_mean_crossings(ramp).size(), 1u);
    EXPECT_TRUE(zs::upward_mean_crossings({}).empty());
    std::vector<double> steps{1.0, 4.0, 6.0};
    EXPECT_DOUBLE_EQ(zs::mean_step(steps), 2.5);
    EXPECT_TRUE(std::isnan(zs::mean_step(std::vector<double>{2.0})));
}

TEST(MeanCrossing, Periods) {
    EXPECT_NEAR(zs::mean_crossing_period(sine(120, 12)), 12.0, 1e-9);
    EXPECT_NEAR(zs::mean_crossing_period(sine(120, 12, 0.5)), 12.0, 1e-9);
    std::vector<double> one{1, 2, 3};
    // One crossing leaves no step to average, so there is no period.
    EXPECT_TRUE(std::isnan(zs::mean_crossing_period(one)));
    EXPECT_TRUE(std::isnan(zs::mean_crossing_period({})));
    std::vector<double> with_nan = sine(120, 12);
    with_nan[5] = NAN;
    EXPECT_TRUE(std::isnan(zs::mean_crossing_period(with_nan)));
}

TEST(Primitives, DiffEqualFind) {
    std::vector<double> x{1, 4, 9}, out(2);
    zs::first_difference(x, out);
    EXPECT_EQ(out, (std::vector<double>{3, 5}));
    std::vector<double> same{2, 2}, nan_one{NAN};
    EXPECT_TRUE(zs::all_equal(same));
    EXPECT_FALSE(zs::all_equal(nan_one));
    std::vector<double> cond{0, 1, NAN, 0, -2};
    // NaN compares unequal to zero and therefore counts as nonzero, which puts index 2 in the
    // result.
    EXPECT_EQ(zs::find_nonzero<double>(cond), (std::vector<std::int64_t>{1, 2, 4}));
}

TEST(Smape, Table) {
    struct Case {
        std::vector<double> a, f;
        double expected;
    };
    // Each term is 200 * |a - f| / (|a| + |f|): for 1 and 3 that is 200 * 2 / 4 = 100. A pair of
    // zeros is 0 / 0, and its NaN carries through the mean even when other pairs are valid.
    for (const Case &c : std::vector<Case>{{{1}, {3}, 100.0}, {{2, 4}, {2, 0}, 100.0}, {{1, 2}, {1, 2}, 0.0},
                                           {{0}, {0}, NAN}, {{0, 1}, {0, 3}, NAN}, {{0, 1}, {1, 0}, 200.0}}) {
        const double got = zs::smape(c.a, c.f, c.a.size());
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got));
        else
            EXPECT_DOUBLE_EQ(got, c.expected);
    }
}

TEST(LagTable, CompleteRowsAndValues) {
    std::vector<double> ts{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Row t needs the values t - 3 to t and the target t + 1, so t runs from 3 to 8. Each filled
    // row lists its lags newest first.
    auto rows = zs::complete_lag_rows(ts, 4, 1);
    EXPECT_EQ(rows, (std::vector<std::size_t>{3, 4, 5, 6, 7, 8}));
    std::vector<double> X(rows.size() * 4), y(rows.size());
    zs::fill_lag_rows(ts, rows, 4, 1, X.data(), y.data());
    EXPECT_EQ(std::vector<double>(X.begin(), X.begin() + 4), (std::vector<double>{3, 2, 1, 0}));
    EXPECT_EQ(y.front(), 4);
    EXPECT_EQ(y.back(), 9);
    EXPECT_EQ(zs::complete_lag_rows(ts, 0, 1).size(), 9u);  // below 1 counts as 1
    // With a lead of 3 the last usable row is 6, whose target is row 9.
    EXPECT_EQ(zs::complete_lag_rows(ts, 1, 3).back(), 6u);
    std::vector<double> gap = ts;
    gap[5] = NAN;  // its own row, the rows that lag it (6, 7) and the row it is the target of (4)
    EXPECT_EQ(zs::complete_lag_rows(gap, 3, 1), (std::vector<std::size_t>{2, 3, 8}));
}

TEST(AverageRank, OrdersByMeanRankKeepingTies) {
    std::vector<std::array<double, 3>> s{{1, 1, -5}, {3, 3, -1}, {2, 2, -3}, {2, 2, -3}};
    EXPECT_EQ(zs::order_by_average_rank(s), (std::vector<std::size_t>{1, 2, 3, 0}));
    // Larger scores rank first. Each entry wins one column and ties in the third, so the averages
    // are equal and input order decides.
    std::vector<std::array<double, 3>> mixed{{3, 1, -2}, {1, 3, -2}};
    EXPECT_EQ(zs::order_by_average_rank(mixed), (std::vector<std::size_t>{0, 1}));
}
