/*
 * Tests rules that turn a vector of anomaly scores into a cut-off, along with the histogram and
 * column statistics beside them. Closed-form rules are checked on inputs small enough to work by
 * hand. The repeated Grubbs test is run next to a plain loop that recomputes mean and deviation on
 * each pass, and both the removal count and the resulting threshold must agree. Its inputs are
 * chosen to reach different paths: ties, extremes on both sides, small and large caps, and long
 * heavy-tailed data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <boost/math/distributions/students_t.hpp>

#include "zentra/anomaly/thresholds.hpp"

namespace za = zentra::anomaly;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The repeated test as written: two-pass statistics of the working vector each pass,
// the value removed by erasing it.
std::pair<double, std::size_t> naive_grubbs(std::vector<double> v, double alpha, std::int64_t max_outliers) {
    std::size_t removed = 0;
    for (std::int64_t pass = 0; pass < max_outliers; ++pass) {
        const double n = static_cast<double>(v.size());
        // The critical value depends on how many values are left, so it is recomputed after each
        // removal.
        const double gc = za::grubbs_critical(n, alpha);
        double mean = 0.0;
        for (double x : v) mean += x;
        mean /= n;
        double ss = 0.0;
        for (double x : v) ss += (x - mean) * (x - mean);
        // Divides by n, not n - 1; grubbs_threshold has to use the same deviation for the removal
        // counts to match.
        const double sd = std::sqrt(ss / n);
        std::size_t at = 0;
        // Starting below zero lets a distance of 0 be picked, and the strict comparison in the
        // loop keeps the first of equally distant values.
        double d = -1.0;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (std::fabs(v[i] - mean) > d) {
                d = std::fabs(v[i] - mean);
                at = i;
            }
        // The negated form also stops on NaN. That covers a constant vector, where d / sd is 0 /
        // 0, and a vector down to two values, where the critical value is NaN, so a non-empty
        // input is never emptied.
        if (!(d / sd > gc)) break;
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
        ++removed;
    }
    return {*std::max_element(v.begin(), v.end()), removed};
}

// Student draws with few degrees of freedom have heavy tails; the tests use 3 so that there are
// outliers to remove.
std::vector<double> student(std::size_t n, unsigned seed, double df) {
    std::mt19937_64 gen(seed);
    std::student_t_distribution<double> d(df);
    std::vector<double> v(n);
    for (double &x : v) x = d(gen);
    return v;
}

}  // namespace

TEST(AnomalyThresholds, StatisticalWorkedExamples) {
    // The NaN is skipped: 1, 2, 3 have mean 2 and population variance 2 / 3.
    const std::vector<double> a{1, 2, kNaN, 3};
    EXPECT_NEAR(za::std_threshold(a, 1.0), 2.0 + std::sqrt(2.0 / 3.0), 1e-15);
    // The median is 3 and the distances to it are 2, 1, 0, 1, 97, whose median is 1. The 100
    // therefore hardly moves this threshold.
    const std::vector<double> b{1, 2, 3, 4, 100};
    EXPECT_NEAR(za::mad_threshold(b, 2.5), 3.0 + 2.5 / 0.6745, 1e-14);
    std::vector<double> h(100);
    for (int i = 0; i < 100; ++i) h[i] = i + 1;
    // Interpolates between ranks: 0.95 * 99 = 94.05, which lies 0.05 of the way from the value 95
    // to 96.
    EXPECT_NEAR(za::linear_percentile(h, (1.0 - 0.05) * 100.0, true), 95.05, 1e-12);
    const std::vector<double> c{-2, -1, kNaN};
    EXPECT_DOUBLE_EQ(za::nan_max(c) * 1.1, -1.1);
    EXPECT_TRUE(std::isnan(za::nan_max(std::vector<double>{kNaN, kNaN})));
    // An upper tail of 0.5 corresponds to a normal quantile of 0, leaving just the mean, 2.
    EXPECT_DOUBLE_EQ(za::qfunction_threshold(a, 0.5), 2.0);
    EXPECT_NEAR(za::normal_upper_quantile(0.01), 2.3263478740408408, 1e-15);
    EXPECT_EQ(za::normal_upper_quantile(0.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(za::normal_upper_quantile(1.0), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(za::normal_upper_quantile(1.5)));
    // no value left: NaN, no exception
    const std::vector<double> none{kNaN};
    EXPECT_TRUE(std::isnan(za::std_threshold(none, 1.0)));
    EXPECT_TRUE(std::isnan(za::mad_threshold(none, 1.0)));
    EXPECT_TRUE(std::isnan(za::linear_percentile(none, 50, true)));
    // With the last argument false a NaN is not dropped but makes the whole result NaN.
    EXPECT_TRUE(std::isnan(za::linear_percentile(a, 50, false)));
}

TEST(AnomalyThresholds, GrubbsCriticalValues) {
    // Two-sided critical values at alpha 0.05 to four decimals; the tolerance is half a unit of
    // the last one.
    const std::pair<double, double> table[] = {{3, 1.1543}, {4, 1.4812}, {5, 1.7150},
                                               {10, 2.2900}, {20, 2.7082}, {100, 3.3841}};
    for (auto [n, gc] : table) EXPECT_NEAR(za::grubbs_critical(n, 0.05), gc, 5e-5) << n;
    // The formula rests on a t distribution with n - 2 degrees of freedom, which does not exist
    // for n of 1 or 2.
    EXPECT_TRUE(std::isnan(za::grubbs_critical(1, 0.05)));
    EXPECT_TRUE(std::isnan(za::grubbs_critical(2, 0.05)));
}

TEST(AnomalyThresholds, GrubbsWorkedExamples) {
    auto value = [](std::vector<double> v, double alpha, std::int64_t k) {
        return v[za::grubbs_threshold(v, alpha, k).index];
    };
    // First pass: mean 22, deviation 39.01, so 100 scores 78 / 39.01 = 1.9993 against 1.7150 and
    // goes. Second pass: 1, 2, 3, 4 give 1.5 / 1.118 = 1.342 against 1.4812, so the loop stops and
    // 4 is the largest value left.
    EXPECT_EQ(value({1, 2, 3, 4, 100}, 0.05, 2), 4);
    EXPECT_EQ(value({1, 2, 3, 4, 100}, 0.05, 0), 100);
    EXPECT_EQ(value({0, 1, 2, 3, 9}, 0.05, 1), 3);
    // The removed value can lie at the low end; the threshold is still the maximum of the rest.
    EXPECT_EQ(value({-100, 1, 2, 3, 4}, 0.05, 1), 4);
    EXPECT_EQ(value({7, 7, 7, 7}, 0.05, 3), 7);
    // One NaN makes the mean NaN, no comparison with the critical value succeeds, and nothing is
    // removed.
    EXPECT_EQ(za::grubbs_threshold(std::vector<double>{1, 2, kNaN, 3, 100}, 0.05, 3).removed, 0u);
    EXPECT_TRUE(std::isnan(value({kNaN, 1, 2}, 0.05, 1)));
    const za::GrubbsStat s = za::grubbs_stat(std::vector<double>{1, 2, 3, 4, 100});
    EXPECT_NEAR(s.g, 1.9993, 1e-4);
    EXPECT_EQ(s.index, 4u);
    // equal distances: the first position wins
    EXPECT_EQ(za::grubbs_stat(std::vector<double>{-5, 0, 0, 0, 5}).index, 0u);
    EXPECT_EQ(za::grubbs_stat(std::vector<double>{5, 0, 0, 0, -5}).index, 0u);
}

TEST(AnomalyThresholds, GrubbsEqualsTheTwoPassLoop) {
    // Even seeds get rounded values, seed 5 gets the opposing extremes, and the other odd seeds
    // keep the raw draws.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::vector<double> v = student(3000, seed, 3.0);
        if (seed % 2 == 0)  // rounded values: ties at both ends
            for (double &x : v) x = std::round(x * 4.0) / 4.0;
        if (seed == 5) {  // a pair of extremes on both sides
            v[10] = 60.0;
            v[20] = -60.0;
        }
        for (std::int64_t cap : {1, 40, 300, 600, 2000}) {  // sampled and exact cuts, and the whole sort
            const auto [expected, passes] = naive_grubbs(v, 0.05, cap);
            const za::GrubbsResult got = za::grubbs_threshold(v, 0.05, cap);
            EXPECT_EQ(got.removed, passes) << seed << " " << cap;
            EXPECT_EQ(v[got.index], expected) << seed << " " << cap;
            // the value found sits at its first position among the values left
            EXPECT_EQ(got.index, static_cast<std::size_t>(std::find(v.begin(), v.end(), expected) - v.begin()));
        }
    }
}

TEST(AnomalyThresholds, GrubbsCutsThatASampleMisjudges) {
    // every 16th value far below the rest: cuts taken from every 16th value hold too few
    // values of the upper end, and the exact cuts are taken instead
    std::vector<double> v = student(4000, 21, 3.0);
    // Positions 0, 16, 32 and so on receive 250 distinct values from -50 down to -53.984. The
    // stride has to equal the sampling stride for the sample to be misled.
    for (std::size_t i = 0; i < v.size(); i += 16) v[i] = -50.0 - static_cast<double>(i) * 1e-3;
    for (std::int64_t cap : {30, 200}) {
        const auto [expected, passes] = naive_grubbs(v, 0.05, cap);
        const za::GrubbsResult got = za::grubbs_threshold(v, 0.05, cap);
        EXPECT_EQ(got.removed, passes) << cap;
        EXPECT_EQ(v[got.index], expected) << cap;
    }
}

TEST(AnomalyThresholds, GrubbsTiesGoToTheFirstPosition) {
    // mean 0: -3 and 3 are equally far; the first of them by position is removed first
    std::vector<double> v{0.1, -0.1, 3, 0.2, -0.2, 0.0, 0.05, -0.05, 0, 0, 0, 0, -3};
    // One removal is allowed, which makes the order visible: taking out 3 leaves 0.2 as the
    // maximum, while taking out -3 would leave 3.
    const auto [expected, passes] = naive_grubbs(v, 0.05, 1);
    const za::GrubbsResult got = za::grubbs_threshold(v, 0.05, 1);
    EXPECT_EQ(got.removed, passes);
    EXPECT_EQ(v[got.index], expected);
}

TEST(AnomalyThresholds, ExpansionScreenKeepsTheExactDecision) {
    // the expansion stays far inside the screen's 1e-6 margin
    for (double n : {1002.0, 1500.0, 20000.0, 1e6, 1e8})
        for (double alpha : {0.5, 0.05, 1e-3, 1e-6, 1e-4 * n * 2e-8})
            EXPECT_NEAR(za::grubbs_critical_expansion(n, alpha) / za::grubbs_critical(n, alpha), 1.0, 1e-8)
                << n << " " << alpha;
    // a long heavy-tailed vector goes through the screen on every pass
    std::vector<double> v = student(20000, 11, 3.0);
    const auto [expected, passes] = naive_grubbs(v, 0.05, 1000);
    const za::GrubbsResult got = za::grubbs_threshold(v, 0.05, 1000);
    // Guards the test itself: with hardly any removals, agreement would say little about the
    // repeated screen.
    EXPECT_GT(passes, 5u);
    EXPECT_EQ(got.removed, passes);
    EXPECT_EQ(v[got.index], expected);
}

TEST(AnomalyThresholds, OtsuWorkedExamples) {
    auto otsu = [](std::vector<double> x, std::int64_t bins) {
        za::Histogram h;
        EXPECT_TRUE(za::uniform_histogram(x, bins, h));
        const auto centres = za::bin_centres(h.edges);
        // otsu_cut returns a bin index, or -1 when there is no cut, so this helper needs at least
        // two bins.
        return centres[static_cast<std::size_t>(za::otsu_cut(h.counts, centres))];
    };
    // The zeros fill bin 0 and the 1 fills bin 255. Cuts anywhere between split the data equally
    // well, and the first wins: the centre of a bin 1 / 256 wide.
    EXPECT_DOUBLE_EQ(otsu({0, 0, 0, 1}, 256), 1.0 / 512);
    // A constant input has no width, so the range becomes 4.5 to 5.5; an empty one, below, uses 0
    // to 1.
    EXPECT_DOUBLE_EQ(otsu({5, 5, 5}, 256), 4.5 + 1.0 / 512);
    EXPECT_DOUBLE_EQ(otsu({}, 256), 1.0 / 512);
    EXPECT_DOUBLE_EQ(otsu({2, 3, 9, 1}, 2), 1.0 + 8.0 / 4);
    za::Histogram h;
    // NaN or infinity leaves no finite range to divide, and the histogram is refused.
    EXPECT_FALSE(za::uniform_histogram(std::vector<double>{1, kNaN}, 10, h));
    EXPECT_FALSE(za::uniform_histogram(std::vector<double>{1, std::numeric_limits<double>::infinity()}, 10, h));
    // values on the edges: the last bin is closed, the others half-open
    EXPECT_TRUE(za::uniform_histogram(std::vector<double>{0, 0.25, 0.5, 0.75, 1}, 4, h));
    EXPECT_EQ(h.counts, (std::vector<std::int64_t>{1, 1, 1, 2}));
    EXPECT_EQ(za::otsu_cut(std::vector<std::int64_t>{3}, std::vector<double>{0.5}), -1);
}

TEST(AnomalyThresholds, ColumnStatistics) {
    // two columns, one with a NaN
    const std::vector<double> s{1, 10, 2, kNaN, 3, 30, 4, 40, 5, 50, 6, 60};
    double mean[2], sd[2], med[2];
    za::column_mean_std(s.data(), 6, 2, mean, sd);
    EXPECT_DOUBLE_EQ(mean[0], 3.5);
    EXPECT_NEAR(sd[0], std::sqrt(17.5 / 6), 1e-15);
    // The mean skips the NaN, 190 / 5 = 38, whereas the median of the same column below turns NaN.
    EXPECT_DOUBLE_EQ(mean[1], 38.0);
    za::column_medians_and_spread(s.data(), 6, 2, med);
    EXPECT_DOUBLE_EQ(med[0], 3.5);
    EXPECT_TRUE(std::isnan(med[1]));
    const std::vector<double> one{1, 2, 3, 4, 5, 6};
    // The returned 2.25 is the median of the squared distances to 3.5: 0.25, 0.25, 2.25, 2.25,
    // 6.25, 6.25.
    EXPECT_DOUBLE_EQ(za::column_medians_and_spread(one.data(), 6, 1, med), 2.25);
    EXPECT_EQ(za::distinct_values(std::vector<double>{1, -1, 1, -1}, 2), 2u);
    // The two NaN count as one distinct value.
    EXPECT_EQ(za::distinct_values(std::vector<double>{kNaN, kNaN, 1}, 2), 2u);
    // Counting stops one past the limit: four distinct values with limit 2 give 3, enough to know
    // that the limit is exceeded.
    EXPECT_EQ(za::distinct_values(std::vector<double>{1, 2, 3, 4}, 2), 3u);
}
