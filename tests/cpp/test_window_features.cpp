/*
 * Checks the window features against small hand-worked inputs, then the fast lagged products
 * against plain sums. NaN, constant and very short series get most of the attention, because the
 * functions differ in how they treat them: some drop NaN first, some return it, and some count it
 * as a value. The last tests hold autocor_length to the answer of a slow direct version defined
 * here, including series placed right at its threshold, where rounding could change the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zentra/features/catalogue.hpp"
#include "zentra/features/lagged_products.hpp"
#include "zentra/features/window_stats.hpp"

using namespace zentra::features;

namespace {

using V = std::vector<double>;
}  // namespace

TEST(WindowStats, ChangesAfterRemovingMissingValues) {
    EXPECT_DOUBLE_EQ(rate_of_change(V{1, kNaN, 4, 7}), 2.0);
    EXPECT_TRUE(std::isnan(rate_of_change(V{kNaN, 5})));
    // Without the NaN the values are 1, 4, 2: the changes 3 and -2 add up to 1, or to 5 in
    // absolute terms.
    EXPECT_DOUBLE_EQ(*sum_of_change(V{1, kNaN, 4, 2}, false), 1.0);
    EXPECT_DOUBLE_EQ(*sum_of_change(V{1, kNaN, 4, 2}, true), 5.0);
    // One remaining value has no change at all, which is reported as no result and not as 0.
    EXPECT_FALSE(sum_of_change(V{kNaN, 3}, false).has_value());
    std::vector<std::int64_t> ints{1, 4, 2};
    EXPECT_EQ(*sum_of_change(ints, true), 5);
    // This function does not drop NaN, unlike the ones above. A single value gives an empty sum of
    // 0.
    EXPECT_TRUE(std::isnan(absolute_sum_of_changes(V{1, kNaN, 4})));
    EXPECT_EQ(absolute_sum_of_changes(V{3}), 0.0);
}

TEST(WindowStats, LineFitAndCorrelation) {
    // The remaining values are numbered 0, 1, 2 before the fit. With their old positions 1, 3 and
    // 4 the slope would not be 2.
    LineFit f = line_fit_nan_removed(V{kNaN, 2, kNaN, 4, 6});
    EXPECT_DOUBLE_EQ(f.slope, 2.0);
    EXPECT_DOUBLE_EQ(f.r, 1.0);
    EXPECT_DOUBLE_EQ(line_fit(V{3, 2, 1}).r, -1.0);
    LineFit flat = line_fit(V{5, 5, 5});
    EXPECT_EQ(flat.slope, 0.0);
    // A constant series has no spread, so the correlation would be 0 / 0; it is reported as 0.
    EXPECT_EQ(flat.r, 0.0);
    EXPECT_FALSE(line_fit(V{5}).valid);
}

TEST(WindowStats, MeansCountsAndLocations) {
    // Half of each second difference is averaged: 4, 9, 16 and 1, 4, 9 both give 2 / 2 = 1. At
    // least three values are needed.
    EXPECT_DOUBLE_EQ(mean_second_derivative_central(V{1, 4, 9, 16}), 1.0);
    EXPECT_TRUE(std::isnan(mean_second_derivative_central(V{1, 4})));
    EXPECT_TRUE(std::isnan(mean_change(V{3})));
    EXPECT_EQ(count_above_mean(V{1, 2, 3, 4}), 2);
    // The mean is NaN here, and no comparison with NaN holds, so the count stays 0.
    EXPECT_EQ(count_below_mean(V{1, kNaN, 3}), 0);
    EXPECT_DOUBLE_EQ(first_location_of_maximum(V{1, 5, 5, 2}), 0.25);
    // The last location is measured to the end of the item, (2 + 1) / 4, while the first is
    // measured to its start, 1 / 4. That is why a single value gives 1 and not 0.
    EXPECT_DOUBLE_EQ(last_location_of_maximum(V{1, 5, 5, 2}), 0.75);
    EXPECT_DOUBLE_EQ(last_location_of_maximum(V{7}), 1.0);
    EXPECT_DOUBLE_EQ(first_location_of_maximum(V{1, kNaN, 9}), 1.0 / 3);  // a NaN counts as the maximum
    // Five of the six items hold a value that occurs more than once. In the next case the two NaNs
    // do not equal each other, so nothing recurs.
    EXPECT_DOUBLE_EQ(percentage_of_reoccurring_values(V{1, 1, 2, 3, 3, 3}), 5.0 / 6);
    EXPECT_DOUBLE_EQ(percentage_of_reoccurring_values(V{kNaN, kNaN, 1}), 0.0);
    EXPECT_EQ(abs_energy(std::vector<std::int64_t>{1, -2, 3}), 14);
}

TEST(WindowStats, QuantilesAndPandasStatistics) {
    // The quantile lies at position 0.25 * 3 = 0.75, between the values 1 and 2.
    EXPECT_DOUBLE_EQ(quantile(V{1, 2, 3, 4}, 0.25), 1.75);
    EXPECT_DOUBLE_EQ(median(V{4, 1, 2}), 2.0);
    EXPECT_TRUE(std::isnan(quantile(V{1, kNaN}, 0.5)));
    // The pd_ functions skip NaN, whereas quantile above returns it.
    EXPECT_DOUBLE_EQ(pd_mean(V{1, kNaN, 3}), 2.0);
    EXPECT_DOUBLE_EQ(pd_sum(V{kNaN}), 0.0);
    EXPECT_EQ(pd_count(V{kNaN, 1}), 1);
    EXPECT_EQ(pd_skew(V{2, 2, 2}), 0.0);
    // Kurtosis needs at least four values; skew above already works with three.
    EXPECT_TRUE(std::isnan(pd_kurt(V{1, 2, 3})));
    EXPECT_NEAR(pd_skew(V{1, 2, 4}), 0.9352195295828246, 1e-12);
    EXPECT_NEAR(pd_kurt(V{1, 2, 4, 8}), 0.7576559546313799, 1e-12);  // pandas' value
}

TEST(Catalogue, HaarDecompositionAndBands) {
    auto bands = haar_decomposition(V{1, 2, 3});
    ASSERT_EQ(bands.size(), 2u);
    // The input is extended to 1, 2, 3, 3, so the last pair gives a sum of 6 and a difference of
    // 0, with the sum scaled by 1 / sqrt(2).
    EXPECT_NEAR(bands[0][1], 6 / std::sqrt(2.0), 1e-12);  // edge value repeated
    EXPECT_NEAR(bands[1][1], 0.0, 1e-12);
    // Eight values halve three times, giving three detail bands and the final approximation.
    EXPECT_EQ(haar_decomposition(V{1, 2, 3, 4, 5, 6, 7, 8}).size(), 4u);
    V s = haar_band_statistics(V{1, -1, 1, -1});
    // Two values, each making up half of the items, have an entropy of log 2.
    EXPECT_NEAR(s[0], std::log(2.0), 1e-12);
    EXPECT_EQ(s[1], 3);
    EXPECT_EQ(s[2], 3);
    EXPECT_EQ(s[11], 1.0);
    V n = haar_band_statistics(V{kNaN, 2, kNaN});
    EXPECT_NEAR(n[0], std::log(3.0), 1e-12);  // every NaN is a value of its own
    EXPECT_EQ(n[8], 2.0);
}

TEST(Catalogue, DynamicsAndShapes) {
    // The result has one entry per requested chunk, even when there are more chunks than values.
    EXPECT_EQ(energy_ratio_by_chunks(V{1, 1, 2}, 10).size(), 10u);
    // Seven values in three segments leave two per segment; the trailing 6 is not used.
    EXPECT_EQ(piecewise_aggregate(V{0, 1, 2, 3, 4, 5, 6}, 3, false), (V{0.5, 2.5, 4.5}));
    V ar = ar_coefficient(V{1, 2, 4, 8, 16, 32}, 1);
    // Each value is twice the one before. Entry 1 is the coefficient of lag 1.
    EXPECT_NEAR(ar[1], 2.0, 1e-9);
    // The deviations are -2 to 2: products one step apart add up to 4, the squares to 10.
    EXPECT_NEAR(partial_auto_correlation(V{1, 2, 3, 4, 5}, 1), 0.4, 1e-12);  // = the lag-1 autocorrelation
    EXPECT_EQ(crossing_points(V{1, 5, 1, 5}, true), 3);
    EXPECT_EQ(flat_spots(V{1, 1, 1, 10, 1}, 10), 3);
    // The mean is 2.6, so the longest run below it is the first three values.
    EXPECT_EQ(longest_strike(V{1, 1, 1, 9, 1}, false), 3);
    // Each window of three is rising, and a single order pattern carries no entropy.
    EXPECT_DOUBLE_EQ(perm_entropy(V{1, 2, 3, 4, 5}, 3, 1, false), 0.0);
    EXPECT_THROW(differencing(V{1, 2}, -1), std::invalid_argument);
}

TEST(Catalogue, ArrayHelpersCountValues) {
    EXPECT_EQ(count_not_zero(V{0.0, -0.0, kNaN, 2}), 2);  // NaN is unequal to 0; -0.0 is not
    EXPECT_EQ(count_not_zero(V{}), 0);
    EXPECT_EQ(pd_count(V{1, kNaN, 3}), 2);
}

namespace {

// The direct form of autocor_length: every biased autocorrelation r_k = s_k / s_0 by
// time-ordered sums, then the first lag below 1/e (NaN ratios never are).
std::int64_t autocor_length_direct(const V &x) {
    const std::size_t n = x.size();
    if (n < 2) return static_cast<std::int64_t>(n);
    double m = 0.0;
    for (double v : x) m += v;
    m /= static_cast<double>(n);
    double c0 = 0.0;
    for (double v : x) c0 += (v - m) * (v - m);
    // NaN is the default, so a constant series, whose c0 is 0, never passes the comparison below
    // and returns n.
    std::vector<double> r(n, kNaN);
    // A NaN in the series makes c0 NaN and fails this test. An infinite c0 passes it, but infinity
    // over infinity is NaN again, so such a lag does not count either.
    if (c0 > 0)
        for (std::size_t k = 0; k < n; ++k) {
            double s = 0.0;
            for (std::size_t t = 0; t + k < n; ++t) s += (x[t] - m) * (x[t + k] - m);
            r[k] = s / c0;
        }
    for (std::size_t k = 1; k < n; ++k)
        if (r[k] < std::exp(-1.0)) return static_cast<std::int64_t>(k);
    return static_cast<std::int64_t>(n);
}

// Each value is phi times the previous one plus normal noise, starting from 0. A phi of 0 leaves
// plain noise, and the seed makes the series repeatable.
V ar1(std::size_t n, double phi, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> e;
    V x(n);
    double v = 0.0;
    for (auto &xi : x) xi = v = phi * v + e(gen);
    return x;
}

}  // namespace

TEST(LaggedProducts, FastFftLengthIsTheSmallestFiveSmoothMultipleOfFour) {
    auto smooth = [](std::size_t m) {
        // Zero divides evenly by any prime, so without this exit the loop below would never end.
        if (m == 0) return false;
        for (std::size_t p : {2, 3, 5})
            while (m % p == 0) m /= p;
        return m == 1;
    };
    for (std::size_t n = 0; n <= 5000; ++n) {
        const std::size_t m = fast_fft_length(n);
        ASSERT_TRUE(m >= n && m % 4 == 0 && smooth(m)) << n << " -> " << m;
        // Tries the smaller multiples of four from n upwards; if none of them is smooth, m is the
        // smallest.
        for (std::size_t c = (n + 3) / 4 * 4; c < m; c += 4) ASSERT_FALSE(smooth(c)) << n << ": " << c << " < " << m;
    }
    // A series of 16000 needs 2n - 1 points to keep the lags from wrapping round, and 32000 = 2^8
    // * 5^3.
    EXPECT_EQ(fast_fft_length(2 * 16000 - 1), 32000u);
}

TEST(LaggedProducts, FftSumsEqualDirectSums) {
    // Lengths with odd, prime and power-of-two paddings; the large and tiny scales would
    // overflow / underflow the power spectrum without the normalisation.
    std::mt19937_64 gen(7);
    for (double scale : {1.0, 1e152, 1e-152})
        for (std::size_t n : {1, 2, 3, 5, 17, 64, 100, 257, 1009, 4097, 16000}) {
            std::uniform_real_distribution<double> u(0.5, 1.5);  // all positive: a large DC term
            V d(n);
            for (auto &v : d) v = u(gen) * scale;
            // The sum of squares is the product sum at lag 0. At scale 1e152 and n = 16000 it is
            // about 1.7e308, just inside the range of a double.
            double norm = 0.0;
            for (double v : d) norm += v * v;
            const V r = lagged_product_sums_fft(d, norm);
            ASSERT_EQ(r.size(), n);
            double worst = 0.0;
            // The FFT results come back already divided by norm, so the direct sums are divided
            // here as well.
            for (std::size_t k = 0; k < n; ++k) worst = std::max(worst, std::abs(r[k] - lagged_product_sum(d, k) / norm));
            EXPECT_LE(worst, 1e-10) << "n = " << n << ", scale " << scale;
        }
    EXPECT_TRUE(lagged_product_sums_fft(V{}, 1.0).empty());
    EXPECT_EQ(lagged_product_sum(V{1, 2, 3}, 1), 8.0);
    // At a lag equal to the length no pair is left to multiply.
    EXPECT_EQ(lagged_product_sum(V{1, 2, 3}, 3), 0.0);
}

TEST(Catalogue, AutocorLengthEqualsTheDirectForm) {
    // Lengths on both sides of the all-direct limit; series that settle at once, near
    // lag 1 (phi ~ 1/e), after many lags (past the direct prefix), or never.
    const std::vector<std::pair<std::string, std::function<V(std::size_t)>>> series{
        {"noise", [](std::size_t n) { return ar1(n, 0.0, n); }},
        {"ar 0.37", [](std::size_t n) { return ar1(n, 0.37, n + 1); }},
        {"ar 0.9", [](std::size_t n) { return ar1(n, 0.9, n + 2); }},
        {"ar 0.995", [](std::size_t n) { return ar1(n, 0.995, n + 3); }},
        {"trend", [](std::size_t n) { V x(n); for (std::size_t t = 0; t < n; ++t) x[t] = 1e6 + 0.5 * t; return x; }},
        {"sine", [](std::size_t n) { V x(n); for (std::size_t t = 0; t < n; ++t) x[t] = std::sin(t / 40.0); return x; }},
        {"alternating", [](std::size_t n) { V x(n); for (std::size_t t = 0; t < n; ++t) x[t] = t % 2 ? 1.0 : -1.0; return x; }},
        {"constant", [](std::size_t n) { return V(n, 3.25); }},
        {"one NaN", [](std::size_t n) { V x = ar1(n, 0.5, n); x[n / 2] = kNaN; return x; }},
        {"one infinity", [](std::size_t n) { V x = ar1(n, 0.5, n); x[n - 1] = std::numeric_limits<double>::infinity(); return x; }},
        {"squares overflow", [](std::size_t n) { V x = ar1(n, 0.9, n); x[0] = 1e200; return x; }},
    };
    for (const auto &[name, make] : series)
        for (std::size_t n : {2, 3, 5, 17, 100, 255, 256, 257, 1000, 4097}) {
            const V x = make(n);
            EXPECT_EQ(autocor_length(x), autocor_length_direct(x)) << name << ", n = " << n;
        }
    for (const V &x : {ar1(16000, 0.999, 1), ar1(16000, 0.9, 2)}) EXPECT_EQ(autocor_length(x), autocor_length_direct(x));
    EXPECT_EQ(autocor_length(V{}), 0);
    EXPECT_EQ(autocor_length(V{4.0}), 1);
    EXPECT_EQ(autocor_length(V{1, 2}), 1);  // r_1 = -1/2
    EXPECT_EQ(autocor_length(V{2, 2}), 2);
    EXPECT_EQ(autocor_length(V{1, kNaN}), 2);
    EXPECT_EQ(autocor_length(V(5000, 0.0)), 5000);
}

TEST(Catalogue, AutocorLengthAtAnAutocorrelationOfOneOverE) {
    // A trend plus a * noise, a bisected until the direct r_K, at a lag K well past the
    // direct prefix, sits on either side of 1/e by the last bits: the FFT values there
    // are not sure of their side, and the answer must still be the direct form's.
    const std::size_t n = 1000;
    const V noise = ar1(n, 0.0, 11);
    auto series = [&](double a) {
        V x(n);
        for (std::size_t t = 0; t < n; ++t) x[t] = double(t) + a * noise[t];
        return x;
    };
    // For the pure trend, the first lag below 1/e minus one is the last lag still above it.
    const std::int64_t K = autocor_length_direct(series(0.0)) - 1;  // r_K above 1/e, by ~0.0016
    ASSERT_GT(K, 100);
    // Returns the direct r_K minus 1/e, so the bisection only has to look for a change of sign.
    auto r_K = [&](double a) {
        V d = series(a);
        double m = 0.0;
        for (double v : d) m += v;
        m /= double(n);
        for (auto &v : d) v -= m;
        return lagged_product_sum(d, std::size_t(K)) / lagged_product_sum(d, 0) - std::exp(-1.0);
    };
    double lo = 0.0, hi = 1.0;
    while (r_K(hi) > 0 && hi < 1e6) hi *= 2;  // more noise, less autocorrelation
    ASSERT_GT(r_K(lo), 0.0);
    ASSERT_LT(r_K(hi), 0.0);
    for (;;) {
        const double mid = lo + (hi - lo) / 2;
        // Stops when lo and hi are neighbouring doubles, because the midpoint then rounds to one
        // of them. No tolerance is needed.
        if (mid == lo || mid == hi) break;
        (r_K(mid) >= 0 ? lo : hi) = mid;  // r_K(lo) >= 0 > r_K(hi)
    }
    EXPECT_LT(std::abs(r_K(lo)), 1e-15);
    EXPECT_LT(std::abs(r_K(hi)), 1e-15);
    // Just below the threshold, lag K itself is the answer. Just above it the search must go on to
    // a later lag, which the direct form supplies.
    EXPECT_EQ(autocor_length(series(hi)), K);
    EXPECT_EQ(autocor_length(series(lo)), autocor_length_direct(series(lo)));
}
