/*
 * Runs principal component pursuit, which splits a row-major table X into L plus S, on edge cases
 * and on one table in both orientations. The caller owns the L and S buffers, and the result
 * carries the iteration count and the final error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zentra/decomposition/robust_pca.hpp"

namespace zd = zentra::decomposition;

namespace {

// Symmetric in n and m, so a table and its transpose get the same step: 6 by 4 gives 24 / 208,
// about 0.115.
double mu_of(double n, double m) { return n * m / (4 * (n * n + m * m)); }

TEST(PrincipalComponentPursuit, ZeroTableStopsAfterOneIteration) {
    // L and S start at 1 so that the zeros checked below must have been written by the call.
    std::vector<double> x(6 * 4, 0.0), L(x.size(), 1.0), S(x.size(), 1.0);
    const auto r = zd::principal_component_pursuit(x.data(), 6, 4, mu_of(6, 4), 0.5, 0.0, 1000, L.data(), S.data());
    EXPECT_EQ(r.iterations, 1);
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(L[i], 0.0);
        EXPECT_EQ(S[i], 0.0);
    }
}

TEST(PrincipalComponentPursuit, NoBudgetGivesZeros) {
    std::vector<double> x(5 * 3, 2.0), L(x.size(), 1.0), S(x.size(), 1.0);
    const auto r = zd::principal_component_pursuit(x.data(), 5, 3, mu_of(5, 3), 0.5, 1e-9, 0, L.data(), S.data());
    EXPECT_EQ(r.iterations, 0);
    EXPECT_TRUE(std::isinf(r.err));
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(L[i], 0.0);
        EXPECT_EQ(S[i], 0.0);
    }
}

// A rank-one table over several row blocks, and its transpose: converged, X = L + S within
// the threshold, and the same split for both orientations.
TEST(PrincipalComponentPursuit, TallAndWideAgree) {
    const std::int64_t n = 900, m = 6;
    std::vector<double> x(n * m), xt(n * m);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < m; ++j) {
            // Spikes of 5 land where 7i + j is a multiple of 97, such as row 55, column 3 (388 = 4
            // * 97).
            x[i * m + j] = std::sin(0.01 * i) * (j + 1) + ((i * 7 + j) % 97 == 0 ? 5.0 : 0.0);
            xt[j * n + i] = x[i * m + j];
        }
    double sq = 0;
    for (double v : x) sq += v * v;
    const double lam = 1 / std::sqrt(double(n));
    std::vector<double> L(x.size()), S(x.size()), Lt(x.size()), St(x.size());
    // The threshold scales with the table's sum of squares, and both calls share it along with lam
    // = 1/30.
    const auto a = zd::principal_component_pursuit(x.data(), n, m, mu_of(n, m), lam, 1e-7 * sq, 1000, L.data(), S.data());
    const auto b = zd::principal_component_pursuit(xt.data(), m, n, mu_of(m, n), lam, 1e-7 * sq, 1000, Lt.data(), St.data());
    ASSERT_LT(a.iterations, 1000);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_LE(a.err, 1e-7 * sq);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < m; ++j) EXPECT_NEAR(L[i * m + j], Lt[j * n + i], 1e-9);
}

TEST(PrincipalComponentPursuit, SoftThreshold) {
    EXPECT_EQ(zd::soft_threshold(3.0, 1.0), 2.0);
    EXPECT_EQ(zd::soft_threshold(-3.0, 1.0), -2.0);
    EXPECT_EQ(zd::soft_threshold(0.5, 1.0), 0.0);
}

}  // namespace
