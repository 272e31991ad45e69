// Window rules of the sliding-window outlier filters: the order statistics, the uniform
// histogram, the transform and the Grubbs critical values, and the window layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "zentra/outliers/window_rules.hpp"
#include "zentra/outliers/window_scan.hpp"

using namespace zentra::outliers;

TEST(OutlierRules, MedianAndPercentileFollowTheArrayLibrary) {
    std::vector<double> v{4.0, 1.0, 3.0, 2.0};
    // The middle pair 2 and 3 is averaged. The input may be reordered, so the percentile checks
    // use their own sorted vector.
    EXPECT_EQ(median_inplace(v), 2.5);
    std::vector<double> s{1.0, 2.0, 3.0, 4.0};
    // The position is 0.75 * (4 - 1) = 2.25, a quarter of the way from 3 to 4.
    EXPECT_EQ(percentile_sorted(s, 0.75), 3.25);
    EXPECT_EQ(percentile_sorted(s, 0.25), 1.75);
    std::vector<double> one{7.0};
    EXPECT_EQ(percentile_sorted(one, 0.75), 7.0);
    std::vector<double> with_nan{1.0, std::nan(""), 2.0};
    EXPECT_TRUE(std::isnan(median_inplace(with_nan)));
}

TEST(OutlierRules, AutoHistogramEdgesAndCounts) {
    std::vector<double> x{1, 2, 2, 3, 7.5}, edges;
    std::vector<std::int64_t> counts;
    Scratch s;
    // A bin count of 0 asks for automatic binning. Here it yields six bins of width 6.5 / 6, about
    // 1.083: the values 1, 2, 2 fall below 2.083, 3 falls in the second bin, and 7.5 sits on the
    // closed right edge of the last.
    ASSERT_TRUE(uniform_histogram(x, 0, edges, counts, s));
    EXPECT_EQ(counts, (std::vector<std::int64_t>{3, 1, 0, 0, 0, 1}));
    ASSERT_EQ(edges.size(), 7u);
    EXPECT_EQ(edges[0], 1.0);
    EXPECT_EQ(edges[6], 7.5);
    EXPECT_DOUBLE_EQ(edges[1], 2.0833333333333335);
    std::vector<double> inf{1.0, std::numeric_limits<double>::infinity()};
    EXPECT_FALSE(uniform_histogram(inf, 2, edges, counts, s));  // the library reports the range
    Positions out;
    // An infinite value leaves no finite range to divide, and the rule passes that on as its own
    // outcome instead of flagging positions.
    EXPECT_EQ(histogram_rule(inf, 2, 0.1, out, s), Outcome::library);
}

TEST(OutlierRules, TransformCoefficientsAreExactMirrors) {
    std::mt19937 gen(3);
    std::normal_distribution<double> d;
    // The lengths cover odd and even sizes, primes and powers of two.
    for (std::size_t n = 2; n <= 21; ++n) {
        std::vector<double> x(n), re, im;
        for (auto &v : x) v = d(gen);
        real_dft(x, re, im);
        double sum = 0.0;
        for (double v : x) sum += v;
        EXPECT_NEAR(re[0], sum, 1e-8);
        for (std::size_t k = 1; k < n; ++k) {
            EXPECT_EQ(re[k], re[n - k]);
            // Exact equality is intended. For even n the middle coefficient is its own mirror, so
            // its imaginary part must equal its negative and is therefore zero.
            EXPECT_EQ(im[k], -im[n - k]);
        }
    }
}

// against scipy.stats.t.isf (whose inverse agrees to about 1e-10)
TEST(OutlierRules, GrubbsCriticalValuesMatchStudentsT) {
    EXPECT_NEAR(grubbs_critical(20, GrubbsTest::two_sided, 0.05), 2.7082456454361066, 1e-8);
    EXPECT_NEAR(grubbs_critical(10, GrubbsTest::max, 0.05), 2.176068394194221, 1e-8);
    // With three values the statistic cannot exceed 2 / sqrt(3), about 1.1547, so this critical
    // value lies just below that ceiling.
    EXPECT_NEAR(grubbs_critical(3, GrubbsTest::two_sided, 0.01), 1.1546847100299753, 1e-8);
}

TEST(OutlierRules, WindowLayout) {
    // Windows advance by one width and span two, so the count is the number of started widths
    // minus one: 21 rows start three widths and give two windows.
    EXPECT_EQ(window_count(10, 10), 0u);
    EXPECT_EQ(window_count(11, 10), 1u);
    EXPECT_EQ(window_count(20, 10), 1u);
    EXPECT_EQ(window_count(21, 10), 2u);
    EXPECT_EQ(window_count(30, 10), 2u);
    // Window 1 starts at row 10 and would end at 30, but is cut to the 25 rows present.
    EXPECT_EQ(window_rows(1, 25, 10), (std::pair<std::size_t, std::size_t>{10, 25}));
    // a scan over two columns marks the same rows as the rule run window by window
    std::vector<double> data(2 * 45);
    for (std::size_t r = 0; r < 45; ++r) {
        data[2 * r] = static_cast<double>(r % 3);
        data[2 * r + 1] = r == 17 ? 100.0 : static_cast<double>(r % 5);
    }
    std::vector<Column> cols{{data.data(), 2}, {data.data() + 1, 2}};
    std::vector<std::size_t> at{0, 1};
    std::vector<double> mask(2 * 45, 0.0);
    auto lib = scan_columns(cols, at, 45, 10, mask.data(), 2, [](Values w, Positions &out, Scratch &s) {
        return iqr_rule(w, 1.5, out, s);
    });
    EXPECT_TRUE(lib.empty());
    for (std::size_t r = 0; r < 45; ++r) {
        EXPECT_EQ(mask[2 * r], 0.0);
        // Row 17 lies in both window 0 (rows 0 to 19) and window 1 (rows 10 to 29), yet its mark
        // stays 1.0: marks are set, not added up.
        EXPECT_EQ(mask[2 * r + 1], r == 17 ? 1.0 : 0.0);
    }
}

// The scan reuses each window's sorted second half for the next window: its marks equal those
// of every window judged on its own.
TEST(OutlierRules, ScanWithSortedHalvesEqualsWindowByWindow) {
    std::mt19937 gen(11);
    std::normal_distribution<double> d;
    std::uniform_real_distribution<double> u;
    for (std::size_t w : {1u, 3u, 10u, 40u}) {
        // For widths 3, 10 and 40 this length is not a multiple of the width, so the last window
        // is a short one.
        const std::size_t n = 1000 + w / 2;
        std::vector<double> col(n);
        // Rounding creates many ties, about 5 % of the values are NaN, and a few are shifted by 40
        // so that the rules have something to flag.
        for (auto &v : col) v = u(gen) < 0.05 ? std::nan("") : std::round(d(gen) * 3) + (u(gen) < 0.02 ? 40 : 0);
        for (int rule = 0; rule < 2; ++rule) {
            const auto judge = [rule](Values win, Positions &out, Scratch &s) {
                return rule == 0 ? median_rule(win, 2.0, out, s) : iqr_rule(win, 1.0, out, s);
            };
            std::vector<Column> cols{{col.data(), 1}};
            std::vector<std::size_t> at{0};
            std::vector<double> mask(n, 0.0), expected(n, 0.0);
            scan_columns(cols, at, n, w, mask.data(), 1, judge);
            for (std::size_t j = 0; j < window_count(n, w); ++j) {
                const auto [a, b] = window_rows(j, n, w);
                // A fresh scratch for each window ensures that no sorted half carries over into
                // the expected marks.
                Scratch s;
                Positions out;
                if (judge(Values(col.data() + a, b - a), out, s) == Outcome::flagged)
                    for (auto p : out) expected[a + static_cast<std::size_t>(p)] = 1.0;
            }
            EXPECT_EQ(mask, expected) << "w " << w << " rule " << rule;
        }
    }
}
