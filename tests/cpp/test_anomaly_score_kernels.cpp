/*
 * Compares threshold kernels with slow reference computations written out in the tests, and with
 * small inputs worked out by hand. Seeded normal draws feed both routes, rounded to a grid where
 * ties are wanted. Comparisons use exact equality, so reordering the floating-point operations of
 * a kernel can be enough to fail a test even when the result is numerically close.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "zentra/anomaly/score_kernels.hpp"

namespace za = zentra::anomaly;

namespace {

std::vector<double> normal(std::size_t n, unsigned seed, double round_to = 0) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> d;
    std::vector<double> v(n);
    for (double &x : v) {
        x = d(gen);
        // Snapping to a grid creates duplicates: with round_to 0.25 a draw of 0.3 becomes
        // round(1.2) * 0.25 = 0.25. The default 0 leaves the draws as they are.
        if (round_to > 0) x = std::round(x / round_to) * round_to;
    }
    return v;
}

}  // namespace

TEST(AnomalyScoreKernels, SweepEqualsCandidateByCandidateCounts) {
    const std::size_t n = 300;
    std::vector<double> s = normal(n, 1, 0.25), labels(n);
    // Gives three classes: 1.0 is positive, 0.4 falls into class 0, and -1.0 into class -1, which
    // enters neither pos nor neg but still counts in pred. Row 77 divides by both 7 and 11 and is
    // positive because 7 is tested first.
    for (std::size_t i = 0; i < n; ++i) labels[i] = i % 7 == 0 ? 1.0 : (i % 11 == 0 ? -1.0 : 0.4);
    za::SortedColumn col(s.data(), labels.data(), n);
    std::vector<double> t = col.unique();
    t.insert(t.begin(), za::lower_threshold(col.min(), col.max()));
    t.push_back(za::upper_threshold(col.min(), col.max()));
    std::vector<double> an(t.size()), aa(t.size()), acc(t.size());
    col.measures(t.data(), t.size(), an.data(), aa.data(), acc.data());
    for (std::size_t j = 0; j < t.size(); ++j) {
        std::size_t pos = 0, neg = 0, pred = 0, hit = 0, hit_neg = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int c = za::label_class(labels[i]);
            pos += c == 1;
            neg += c == 0;
            pred += s[i] >= t[j];
            hit += c == 1 && s[i] >= t[j];
            hit_neg += c == 0 && s[i] < t[j];
        }
        EXPECT_EQ(aa[j], double(hit) / double(pos));
        EXPECT_EQ(an[j], double(hit_neg) / double(neg));
        // The third measure is hits over flagged rows, defined as 0 when a threshold flags
        // nothing, which avoids 0 / 0.
        EXPECT_EQ(acc[j], pred ? double(hit) / double(pred) : 0.0);
    }
    EXPECT_EQ(za::label_class(-1.0), -1);
    EXPECT_EQ(za::label_class(1.9), 1);
    EXPECT_EQ(za::label_class(-0.5), 0);
    const double f[] = {NAN, 0.5, 0.7, 0.7};
    // NaN is skipped and the first of the two equal maxima wins, so index 2 and not 3. With
    // nothing but NaN the answer is -1.
    EXPECT_EQ(za::first_nanmax(f, 4), 2);
    const double none[] = {NAN, NAN};
    EXPECT_EQ(za::first_nanmax(none, 2), -1);
}

TEST(AnomalyScoreKernels, ExcessMassEqualsPassByPassMaximum) {
    std::vector<double> sx = normal(200, 2, 0.1), su = normal(3000, 3);
    sx[5] = NAN;
    const double volume = 3.7, generated = 3000;
    std::vector<double> t(5000);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = double(i) * (0.01 / volume);
    std::vector<double> em(t.size()), ref(t.size(), 0.0);
    za::excess_mass_curve(sx.data(), sx.size(), double(sx.size()), su.data(), su.size(), generated, volume, t.data(),
                          t.size(), em.data());
    // The curve is pinned to 1 at t = 0. The other points start from 0, so a negative excess never
    // shows.
    ref[0] = 1.0;
    std::vector<double> u = sx;
    std::sort(u.begin(), u.end());
    u.erase(std::unique(u.begin(), u.end()), u.end());
    for (double v : u) {
        // The NaN row fails x > v and is left out of the count, but it still belongs to the 200
        // rows that divide it.
        const double cx = double(std::count_if(sx.begin(), sx.end(), [v](double x) { return x > v; }));
        const double cu = double(std::count_if(su.begin(), su.end(), [v](double x) { return x > v; }));
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Keep this order of operations: the loop at the end compares without a tolerance.
            const double c = 1.0 / double(sx.size()) * cx - t[i] * cu / generated * volume;
            if (!(ref[i] >= c)) ref[i] = c;
        }
    }
    for (std::size_t i = 0; i < t.size(); ++i) ASSERT_EQ(em[i], ref[i]) << i;
}

// Sorted downward the rows are 5, 3, 2, 2, 1, each worth mass 0.2. Level 0.5 needs three rows, so
// its threshold is the third value, 2. Six of the eight generated values reach 2, which gives 6 /
// 8 of the volume 2.0.
TEST(AnomalyScoreKernels, MassVolumeWalkAndItsEnd) {
    const std::vector<double> sx{3, 1, 2, 2, 5}, su{0, 1, 2, 3, 4, 5, 6, 2};
    const std::vector<double> levels{0.2, 0.5, 0.6, 0.9};
    std::vector<double> mv(levels.size());
    ASSERT_TRUE(za::mass_volume_curve(sx.data(), sx.size(), su.data(), su.size(), 8, 2.0, levels.data(), levels.size(),
                                      mv.data()));
    // thresholds 5 (mass 0.2), 2 (0.6: three rows), 2 (already covered), 1 (1.0)
    EXPECT_EQ(mv[0], 2.0 / 8 * 2.0);
    EXPECT_EQ(mv[1], 6.0 / 8 * 2.0);
    EXPECT_EQ(mv[2], 6.0 / 8 * 2.0);
    EXPECT_EQ(mv[3], 7.0 / 8 * 2.0);
    // No set of rows holds more than mass 1, so a level of 1.01 cannot be reached and the walk
    // reports failure.
    const double beyond[] = {1.01};
    EXPECT_FALSE(za::mass_volume_curve(sx.data(), sx.size(), su.data(), su.size(), 8, 2.0, beyond, 1, mv.data()));
}

TEST(AnomalyScoreKernels, ConformalThresholdEqualsTheQuadraticRoute) {
    std::vector<double> s = normal(400, 4, 0.05);
    std::vector<double> sorted = s, distinct = s;
    std::sort(distinct.begin(), distinct.end());
    const std::size_t m = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
    std::vector<double> levels(m);
    // Spreads m levels evenly from 0 to 1; a single distinct score would otherwise divide by zero.
    for (std::size_t j = 0; j < m; ++j) levels[j] = m == 1 ? 0.0 : double(j) / double(m - 1);
    std::sort(sorted.begin(), sorted.end());
    for (double prob : {0.99, 0.9, 0.5, -1.0, 2.0}) {
        std::vector<double> p(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Starts at the last level, 1, so a score above none of the quantiles ends with p = 0.
            // Otherwise the smallest level whose quantile lies strictly below the score is kept,
            // and higher scores get a larger p.
            double value = levels[m - 1];
            for (std::size_t j = 0; j + 1 < m; ++j)
                if (s[i] > sorted[za::conformal_quantile_index(s.size(), 100.0 * (1.0 - levels[j]))])
                    value = std::min(value, levels[j]);
            p[i] = 1.0 - value;
        }
        // The largest score is the answer unless some p exceeds prob. The probe 2.0 takes that
        // fallback, while -1.0 lets every row qualify and yields the smallest score.
        double expected = *std::max_element(s.begin(), s.end());
        if (std::any_of(p.begin(), p.end(), [prob](double v) { return v > prob; })) {
            expected = INFINITY;
            for (std::size_t i = 0; i < s.size(); ++i)
                if (p[i] >= prob) expected = std::min(expected, s[i]);
        }
        const auto k = za::conformal_threshold_index(s.data(), s.size(), levels.data(), m, prob);
        ASSERT_GE(k, 0);
        // Compares the scores and not the positions, because rounding to 0.05 leaves several rows
        // with the same score.
        EXPECT_EQ(s[k], expected) << prob;
    }
    EXPECT_EQ(za::conformal_quantile_index(10, 50), 6u);  // 1..10 at 50 gives 7
}

TEST(AnomalyScoreKernels, OutOfBagErrorsAverageEachRowsPredictions) {
    const std::vector<double> y{1.0, 2.0, 3.0};
    const std::vector<std::int64_t> rows_a{0, 2}, rows_b{0};
    const std::vector<double> pred_a{2.0, 3.5}, pred_b{4.0};
    std::vector<double> e(3);
    ASSERT_TRUE(za::oob_errors({{rows_a.data(), pred_a.data(), 2}, {rows_b.data(), pred_b.data(), 1}}, y.data(), 3,
                               e.data()));
    // Row 0 is predicted as 2 and 4 against a true 1. The squared errors 1 and 9 are averaged to
    // 5; squaring the error of the mean prediction 3 would give 4.
    EXPECT_EQ(e[0], 1.0 / 2 + 9.0 / 2);
    EXPECT_EQ(e[1], 0.0);  // no member left it out
    EXPECT_EQ(e[2], 0.25);
    // Row 3 does not exist in a table of three rows, so the call returns false.
    const std::vector<std::int64_t> outside{3};
    EXPECT_FALSE(za::oob_errors({{outside.data(), pred_b.data(), 1}}, y.data(), 3, e.data()));
}
