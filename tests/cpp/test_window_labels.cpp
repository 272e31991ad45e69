/*
 * Checks the anomaly labelling, averaging and voting routines against a slow reference and
 * hand-worked numbers. The reference, per_row, rebuilds the kept prefix for each new row and asks
 * threshold_of for its threshold, while the library labels the same scores in one call. Both start
 * from labels of 1 and write -1 where a score reaches its threshold, so the results can be
 * compared exactly. The remaining tests cover references that give no usable threshold and windows
 * that shrink at the end of the data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "zentra/anomaly/expanding_thresholds.hpp"
#include "zentra/anomaly/stretch_means.hpp"
#include "zentra/anomaly/thresholds.hpp"

namespace za = zentra::anomaly;
using F = za::ThresholdFamily;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double threshold_of(const std::vector<double> &kept, F f, double p) {
    const std::vector<double> v = za::without_nan(kept);
    switch (f) {
        case F::largest: return za::nan_max(v);
        case F::max: return za::nan_max(v) * p;
        case F::std: return za::std_threshold(v, p);
        case F::qfunction: return za::qfunction_threshold(v, p);
        // The threshold is a percentile counted from the top: p = 0.1 gives (1 - 0.1) * 100, the
        // 90th percentile.
        case F::contamination: return za::linear_percentile(v, (1.0 - p) * 100.0, true);
        case F::mad: return za::mad_threshold(v, p);
        case F::otsu: {
            za::Histogram h;
            za::uniform_histogram(v, 256, h);
            const auto c = za::bin_centres(h.edges);
            return c[static_cast<std::size_t>(za::otsu_cut(h.counts, c))];
        }
        case F::adaptive_contamination: {
            // The fraction becomes a whole number of removals, rounded down: 91 values at p = 0.1
            // give 9.
            const auto removals = static_cast<std::int64_t>(std::trunc(static_cast<double>(v.size()) * p));
            // The index refers to v, the list without NaN, and not to kept.
            return v[za::grubbs_threshold(v, 0.05, removals).index];
        }
    }
    return kNaN;
}

// The labelling loop written out: the kept prefix rebuilt and its threshold computed per row.
std::vector<double> per_row(const std::vector<double> &ref, const std::vector<double> &cmp, F f, double p,
                            bool remove) {
    const std::size_t R = ref.size(), T = cmp.size();
    std::vector<bool> keep(R, true);
    std::vector<double> out(T, 1.0);
    for (std::size_t i = 0; i < T; ++i) {
        // Row i sees the older values plus the new rows up to itself: with R = 160 and T = 70 the
        // cut runs from 91 to 160. T must not exceed R, as the subtraction is unsigned.
        const std::size_t cut = R - T + i + 1;
        std::vector<double> kept;
        for (std::size_t r = 0; r < cut; ++r)
            if (!remove || keep[r]) kept.push_back(ref[r]);
        // A score equal to its threshold is labelled -1. A NaN on either side compares false, so
        // the label stays 1 and the row is kept.
        if (threshold_of(kept, f, p) <= cmp[i]) {
            out[i] = -1.0;
            // Cleared only after the comparison, so a row counts towards its own threshold and is
            // missing only from later ones.
            keep[cut - 1] = false;
        }
    }
    return out;
}

std::vector<double> scores(std::size_t n, unsigned seed, bool ties) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        double x = noise(gen);
        if (ties) x = std::round(x * 4.0) / 4.0;
        if (i % 29 == 3) x += 5.0;
        if (i % 41 == 7) x = kNaN;
        v[i] = x;
    }
    return v;
}

}  // namespace

TEST(WindowLabels, KeptPrefixEqualsTheRowByRowLoop) {
    const std::pair<F, double> families[] = {{F::largest, 0}, {F::max, 0.8},           {F::std, 1.5},
                                             {F::qfunction, 0.05}, {F::contamination, 0.1}, {F::mad, 2.0},
                                             {F::otsu, 0},    {F::adaptive_contamination, 0.1}};
    for (bool ties : {false, true})
        for (bool remove : {false, true})
            for (const auto &[f, p] : families) {
                std::vector<double> ref = scores(160, 11, ties);
                // The new rows are the tail of ref, so cmp[i] is ref[90 + i], the same element as
                // keep[cut - 1] in per_row.
                std::vector<double> cmp(ref.end() - 70, ref.end());
                std::vector<double> labels(cmp.size(), 1.0);
                const za::ExpandingStatus st =
                    za::expanding_labels_kept(ref.data(), ref.size(), cmp.data(), cmp.size(), f, p, remove, labels.data());
                ASSERT_EQ(st.code, za::ExpandingStatus::ok);
                EXPECT_EQ(labels, per_row(ref, cmp, f, p, remove))
                    << "family " << static_cast<int>(f) << " remove " << remove << " ties " << ties;
            }
}

TEST(WindowLabels, EmptyReferencesAndNanThresholdsAreReported) {
    // no training value and the first new row removed: the second prefix is empty
    std::vector<double> ref = {kNaN, 1.0, kNaN};
    std::vector<double> labels(2, 1.0);
    // Row 0 sees NaN and 1, so the threshold is 1, the score 1 reaches it and is removed. Row 1
    // then has only NaN left.
    za::ExpandingStatus st = za::expanding_labels_kept(ref.data(), 3, ref.data() + 1, 2, F::largest, 0, true, labels.data());
    EXPECT_EQ(st.code, za::ExpandingStatus::empty_reference);
    EXPECT_EQ(st.row, 1u);
    EXPECT_EQ(labels[0], -1.0);
    ref = {1.0, 2.0, 3.0};
    st = za::expanding_labels_kept(ref.data(), 3, ref.data() + 2, 1, F::qfunction, 10.0, true, labels.data());
    EXPECT_EQ(st.code, za::ExpandingStatus::nan_threshold);
}

TEST(WindowLabels, StretchMeansAndVotes) {
    const std::vector<double> in = {1, 2, 3, 4, 5};
    std::vector<double> out(5);
    // Each output averages its own row and the next two, with fewer at the end: (1 + 2 + 3) / 3 =
    // 2, then (4 + 5) / 2 = 4.5 and 5.
    za::forward_stretch_nanmean(in.data(), 5, 1, 3, out.data());
    EXPECT_EQ(out, (std::vector<double>{2, 3, 4, 4.5, 5}));
    const std::vector<double> gaps = {kNaN, kNaN, kNaN, 6};
    std::vector<double> g(4);
    za::forward_stretch_nanmean(gaps.data(), 4, 1, 3, g.data());
    EXPECT_TRUE(std::isnan(g[0]));
    EXPECT_EQ(g[1], 6.0);
    const std::vector<double> labels = {1, -1, 1, 1, -1, 1};
    std::vector<double> voted(6);
    // Row 1 looks at -1, 1, 1, -1 and finds the two votes it needs; row 4 has only one -1 left in
    // its shortened window.
    ASSERT_TRUE(za::forward_label_vote(labels.data(), 6, 4, 2, voted.data()));
    EXPECT_EQ(voted, (std::vector<double>{1, -1, 1, 1, 1, 1}));
    const std::vector<double> calm = {1, 1};
    EXPECT_FALSE(za::forward_label_vote(calm.data(), 2, 2, 1, voted.data()));
}
