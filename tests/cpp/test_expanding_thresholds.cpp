/*
 * Compares the incremental threshold code with plain recomputation and checks labels, family names
 * and residual scores on small series. The main test builds a seeded table with a NaN head, spikes
 * and ties, asks expanding_thresholds for one threshold per prefix, and holds each against
 * from_scratch on that same prefix. The remaining tests use short series whose results can be
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "zentra/anomaly/expanding_thresholds.hpp"
#include "zentra/anomaly/residual_scores.hpp"
#include "zentra/anomaly/thresholds.hpp"

namespace za = zentra::anomaly;
using F = za::ThresholdFamily;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The threshold of one prefix computed from scratch with the per-call kernels.
double from_scratch(const std::vector<double> &table, std::size_t rows, std::size_t cols, F f, double p) {
    // The table is row-major, so the first rows * cols values are exactly the prefix; NaN cells
    // are left out before any kernel sees them.
    const std::vector<double> v = za::without_nan(za::Scores(table.data(), rows * cols));
    switch (f) {
        case F::largest: return za::nan_max(v);
        case F::max: return za::nan_max(v) * p;
        case F::std: return za::std_threshold(v, p);
        case F::qfunction: return za::qfunction_threshold(v, p);
        // The parameter is the share of values above the cut: 0.05 asks for the 95th percentile.
        case F::contamination: return za::linear_percentile(v, (1.0 - p) * 100.0, true);
        case F::mad: return za::mad_threshold(v, p);
        case F::otsu: {
            za::Histogram h;
            za::uniform_histogram(v, 256, h);
            const auto c = za::bin_centres(h.edges);
            // otsu_cut gives a bin index, so the threshold is the centre of that bin and not a
            // value of the data.
            return c[static_cast<std::size_t>(za::otsu_cut(h.counts, c))];
        }
        case F::adaptive_contamination: {
            // The count is cut down, not rounded: 36 values at 0.05 give 1.8, so 1 removal.
            const auto removals = static_cast<std::int64_t>(std::trunc(static_cast<double>(v.size()) * p));
            // The index refers to v in the order passed in, so v must not be sorted or changed
            // between the two uses.
            return v[za::grubbs_threshold(v, 0.05, removals).index];
        }
    }
    return kNaN;
}

std::vector<double> noisy_table(std::size_t rows, std::size_t cols, std::size_t nan_head, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> t(rows * cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            // A number is drawn for NaN rows too, so changing nan_head leaves the values of the
            // later rows as they were.
            double v = std::fabs(noise(gen));
            if (i % 37 == 5) v *= 6.0;          // spikes
            // Rounding leaves whole numbers such as 0, 1 and 2, which repeat and so produce equal
            // values.
            if (i % 11 == 3) v = std::round(v);  // ties
            t[i * cols + j] = i < nan_head ? kNaN : v;
        }
    return t;
}

// The meaning of param depends on the family; from_scratch ignores it for largest and otsu, which
// is why their cases carry 0.0.
struct Case {
    F family;
    double param;
};

class ExpandingThresholds : public ::testing::TestWithParam<Case> {};

TEST_P(ExpandingThresholds, EachPrefixMatchesTheKernelOfThatPrefix) {
    const auto [family, param] = GetParam();
    for (std::size_t cols : {1u, 3u}) {
        // got[p] belongs to the first 40 + p rows, so 300 rows give 261 thresholds; the last one
        // covers the whole table.
        const std::size_t rows = 300, first = 40;
        const std::vector<double> t = noisy_table(rows, cols, 4, 7 + static_cast<unsigned>(cols));
        const std::vector<double> got = za::expanding_thresholds(t.data(), rows, cols, first, family, param);
        ASSERT_EQ(got.size(), rows - first + 1);
        for (std::size_t p = 0; p < got.size(); ++p) {
            const double want = from_scratch(t, first + p, cols, family, param);
            // The tolerance is absolute for thresholds up to 1 and relative above that.
            EXPECT_NEAR(got[p], want, 1e-12 * std::max(1.0, std::fabs(want))) << "prefix " << first + p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ExpandingThresholds,
                         ::testing::Values(Case{F::largest, 0.0}, Case{F::max, 1.1}, Case{F::std, 2.0},
                                           Case{F::qfunction, 0.05}, Case{F::contamination, 0.05},
                                           Case{F::mad, 2.5}, Case{F::otsu, 0.0},
                                           Case{F::adaptive_contamination, 0.05}));

TEST(ExpandingThresholds, OtsuRebuildsWhenTheRangeGrowsAndFromEqualValues) {
    // The first three prefixes hold equal values, so their range is zero. Then 0.5 lowers the
    // minimum, 3.0 raises the maximum, 2.0 and 2.5 stay inside the range, and -1.0 widens it
    // again.
    const std::vector<double> t = {1.0, 1.0, 1.0, 0.5, 3.0, 2.0, 2.5, -1.0, 2.0};
    const auto got = za::expanding_thresholds(t.data(), t.size(), 1, 1, F::otsu, 0.0);
    for (std::size_t p = 0; p < got.size(); ++p)
        EXPECT_DOUBLE_EQ(got[p], from_scratch(t, p + 1, 1, F::otsu, 0.0)) << p;
}

TEST(ExpandingLabels, StrictComparisonWithTheRowMaximumAndNaNRowsStayNormal) {
    // reference: training rows 1, 2, 3 then new rows 10, NaN, 2 (largest family)
    const std::vector<double> t = {1.0, 2.0, 3.0, 10.0, kNaN, 2.0};
    // One label for each row after the 3 training rows: 6 - 3 = 3.
    std::vector<double> labels(3);
    za::expanding_labels(t.data(), 6, 1, 3, F::largest, 0.0, labels.data());
    // row 10: threshold max(1,2,3,10) = 10, not < 10 -> 1; NaN row -> 1; row 2: 10 < 2 false -> 1
    EXPECT_EQ(labels, (std::vector<double>{1.0, 1.0, 1.0}));
    // The squares 9 + 4 + 1 + 36 are divided by 4, not 3, which gives the 12.5 below and a
    // threshold near 5.77.
    za::expanding_labels(t.data(), 6, 1, 3, F::std, 0.5, labels.data());
    // row 10: mean 4, std sqrt(12.5) -> 4 + 0.5 * 3.54 < 10 -> -1
    EXPECT_EQ(labels[0], -1.0);
    EXPECT_EQ(labels[1], 1.0);
}

TEST(ThresholdFamily, ExactNamesAndTrainTestShotFirstWord) {
    EXPECT_EQ(za::threshold_family("std_label"), F::std);
    EXPECT_EQ(za::threshold_family("medianabsolutedev_oneshot_label"), F::mad);
    EXPECT_EQ(za::threshold_family("adaptivecontamination"), F::adaptive_contamination);
    // The two lookups do not overlap here: each refuses the label form that the other accepts, and
    // both refuse unknown spellings.
    EXPECT_EQ(za::threshold_family("std_traintestshot_label"), std::nullopt);
    EXPECT_EQ(za::threshold_family("Std_label"), std::nullopt);
    EXPECT_EQ(za::traintestshot_family("std_traintestshot_label"), F::std);
    EXPECT_EQ(za::traintestshot_family("qfunction_traintestshot_label"), F::qfunction);
    EXPECT_EQ(za::traintestshot_family("foo_traintestshot_label"), std::nullopt);
    EXPECT_EQ(za::traintestshot_family("std_label"), std::nullopt);
}

TEST(ResidualScores, LeadingNaNRowsStayNaNAndDoNotEnterTheWindows) {
    // rows 0-2 NaN, then a flat series with one spike at row 8
    std::vector<double> e = {kNaN, kNaN, kNaN, 1.0, 1.1, 0.9, 1.0, 1.05, 9.0, 1.0};
    const za::ErrorTable t{e.data(), e.size(), 1};
    // Both buffers are shared by the four scorers, and s starts as zeros, so the NaN head has to
    // be written by the scorer itself in the first round.
    std::vector<double> s(e.size()), thr(e.size());
    using Fn = void (*)(za::ErrorTable, std::size_t, double, double *, double *);
    // q_scores takes a tail probability (1e-3: about three deviations)
    const std::pair<Fn, double> cases[] = {{za::chi_square_scores, 3.0}, {za::q_scores, 1e-3},
                                           {za::window_scores, 3.0}, {za::adaptive_window_scores, 3.0}};
    for (const auto &[fn, setting] : cases) {
        fn(t, 4, setting, s.data(), thr.data());
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(s[i])) << i;  // NaN head, then fewer than 2 rows
        // Row 5 is the first with two real values before it, rows 3 and 4.
        for (int i = 5; i < 10; ++i) EXPECT_FALSE(std::isnan(s[i])) << i;
        EXPECT_GT(s[8], thr[8]);
        EXPECT_LE(s[7], thr[7]);
    }
    const auto segs = za::contextual_segments(t, 4, 3.0);
    ASSERT_EQ(segs.size(), 1u);
    // Both ends are inclusive, so a one-row segment has first equal to last.
    EXPECT_EQ(segs[0].first, 8);
    EXPECT_EQ(segs[0].last, 8);
    EXPECT_GT(segs[0].score, 3.0);
}

TEST(ResidualScores, PaintSegmentsInclusiveClippedLaterWins) {
    std::vector<double> col(6, 0.0);
    // In order: 3..5 paints 2; -2..0 is clipped to cell 0; 4..10 is clipped to 4..5 and covers the
    // earlier 2; 5..4 is empty; the NaN start paints nothing.
    const std::vector<double> first = {3, -2, 4, 5, kNaN}, last = {5, 0, 10, 4, 2}, score = {2, 7, 9, 1, 3};
    za::paint_segments(first, last, score, col.data(), col.size());
    EXPECT_EQ(col, (std::vector<double>{7, 0, 0, 2, 9, 9}));
}

}  // namespace
