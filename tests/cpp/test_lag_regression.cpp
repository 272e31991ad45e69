// Lagged regressions carried down a look-back scan: the factor kept through truncation and
// row up- and downdates solves as a fresh factorization of the same products does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "zentra/series/lag_regression.hpp"

using namespace zentra::series;

namespace {

struct Table {
    std::vector<double> F, Y;
    LagSeries s;
};

Table make_table(std::size_t n, std::size_t m, std::size_t h, unsigned seed) {
    Table t;
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise;
    t.F.assign(n * m, 0.0);
    for (std::size_t r = 1; r < n; ++r)
        for (std::size_t f = 0; f < m; ++f) t.F[r * m + f] = 0.5 * t.F[(r - 1) * m + (f + 1) % m] + noise(gen);
    t.Y.resize(n);
    for (std::size_t r = 0; r < n; ++r) t.Y[r] = t.F[r * m];
    t.s = {t.F.data(), n, m, t.Y.data(), 1, h};
    return t;
}

// The same products built directly, solved by a fresh factorization.
LagFit fresh(const LagSeries &s, std::size_t lags, std::size_t lo, std::size_t hi, long diag_of) {
    LagGram g(s, lags);
    g.reset(lags, lo, hi);
    return solve(g, diag_of);
}

}  // namespace

TEST(LagRegression, CarriedFactorMatchesFreshSolvesDownAScan) {
    const Table t = make_table(400, 3, 2, 7);
    const std::size_t top = 12;
    LagGram g(t.s, top);
    g.reset(1, 1, 398);
    for (std::size_t i = 2; i <= top; ++i) {
        g.move_to(i + 5 * (i % 3), 398 - i);  // ranges that move both ways between look-backs
        g.extend();
    }
    for (std::size_t i = top; i >= 1; --i) {
        if (i < top) {
            g.shrink();
            g.move_to(i + 7 * (i % 2), 398 - 3 * (i % 4));
        }
        const long j = static_cast<long>((i - 1) * 3);
        const LagFit carried = solve(g, j);
        const LagFit direct = fresh(t.s, i, g.lo(), g.hi(), j);
        ASSERT_TRUE(carried.full_rank);
        EXPECT_LT((carried.beta - direct.beta).cwiseAbs().maxCoeff(), 1e-9) << "look-back " << i;
        EXPECT_LT((carried.intercept - direct.intercept).cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_NEAR(carried.inverse_diagonal, direct.inverse_diagonal, 1e-9 * std::abs(direct.inverse_diagonal));
    }
}

TEST(LagRegression, SingularProductsFallBackToTheMinimumNormSolution) {
    Table t = make_table(60, 2, 1, 3);
    for (std::size_t r = 0; r < 60; ++r) t.F[r * 2 + 1] = 2.0;  // a constant feature
    LagGram g(t.s, 3);
    g.reset(1, 1, 59);
    g.move_to(2, 59);
    g.extend();
    const LagFit f = solve(g, 2);
    EXPECT_FALSE(f.full_rank);
    EXPECT_TRUE(std::isnan(f.inverse_diagonal));
    EXPECT_NEAR(f.beta(1, 0), 0.0, 1e-12);  // the constant column takes no weight
    EXPECT_TRUE(f.beta.allFinite() && f.intercept.allFinite());
}
