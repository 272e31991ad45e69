#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "zentra/anomaly/novelty_factor.hpp"
#include "zentra/series/stats.hpp"
#include "zentra/simd/dispatch.hpp"

using namespace zentra::anomaly;

namespace {

struct Case {
    std::size_t n, d, k, m;
    bool integers;  // small integer values: many equal distances
};

struct Fitted {
    std::vector<double> rows, k_distance, density, queries;
};

Fitted make(const Case &c, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, 3.0);
    std::uniform_int_distribution<int> small(0, 3);
    auto draw = [&] { return c.integers ? static_cast<double>(small(gen)) : normal(gen); };
    Fitted f;
    for (std::size_t i = 0; i < c.n * c.d; ++i) f.rows.push_back(draw());
    std::uniform_real_distribution<double> pos(0.1, 2.0);
    for (std::size_t i = 0; i < c.n; ++i) {
        f.k_distance.push_back(pos(gen));
        f.density.push_back(pos(gen));
    }
    for (std::size_t i = 0; i < c.m * c.d; ++i) f.queries.push_back(draw());
    // a query equal to a training row (distance 0), and one equal to a row given twice (a tie)
    std::copy_n(f.rows.begin() + 3 * c.d, c.d, f.queries.begin());
    std::copy_n(f.rows.begin() + 5 * c.d, c.d, f.rows.begin() + 6 * c.d);
    std::copy_n(f.rows.begin() + 5 * c.d, c.d, f.queries.begin() + c.d);
    return f;
}

// The squared distances of the point `x` to every training row, and the rows ordered by them (ties
// by row); `distinct` tells whether the first `settle` of them are strictly ordered.
struct ByDistance {
    std::vector<double> r;
    std::vector<std::size_t> order;
    bool distinct = true;
};

ByDistance by_distance(const Case &c, const Fitted &f, const double *x, std::size_t settle) {
    ByDistance b;
    b.r.resize(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < c.d; ++j) {
            const double e = x[j] - f.rows[i * c.d + j];
            s += e * e;
        }
        b.r[i] = s;
    }
    b.order.resize(c.n);
    std::iota(b.order.begin(), b.order.end(), 0);
    std::stable_sort(b.order.begin(), b.order.end(), [&](std::size_t a, std::size_t z) { return b.r[a] < b.r[z]; });
    for (std::size_t j = 0; j + 1 < settle; ++j) b.distinct = b.distinct && b.r[b.order[j]] < b.r[b.order[j + 1]];
    return b;
}

// The definition, one query at a time: every squared distance, the rows ordered by it (ties by
// row), settled when the k + 1 smallest are distinct.
void reference(const Case &c, const Fitted &f, double offset, std::vector<double> &score, std::vector<std::uint8_t> &ok) {
    for (std::size_t q = 0; q < c.m; ++q) {
        const ByDistance b = by_distance(c, f, f.queries.data() + q * c.d, std::min(c.k + 1, c.n));
        const std::vector<double> &r = b.r;
        const std::vector<std::size_t> &order = b.order;
        ok[q] = b.distinct ? 1 : 0;
        if (!b.distinct) continue;
        std::vector<double> reach(c.k), ratio(c.k);
        for (std::size_t j = 0; j < c.k; ++j) reach[j] = std::max(std::sqrt(r[order[j]]), f.k_distance[order[j]]);
        const double lrd = 1.0 / (zentra::series::mean(reach) + 1e-10);
        for (std::size_t j = 0; j < c.k; ++j) ratio[j] = f.density[order[j]] / lrd;
        score[q] = -(-zentra::series::mean(ratio) - offset);
    }
}

}  // namespace

class NoveltyFactor : public ::testing::TestWithParam<Case> {};

// Both bodies and any thread count give the definition's scores bit for bit, and leave exactly
// the queries whose k + 1 nearest rows tie.
TEST_P(NoveltyFactor, MatchesTheDefinitionOnEveryBody) {
    const Case c = GetParam();
    const Fitted f = make(c, 7);
    const double offset = -1.5;
    std::vector<double> want(c.m, 0.0);
    std::vector<std::uint8_t> want_ok(c.m);
    reference(c, f, offset, want, want_ok);
    const NoveltyModel model{f.rows.data(), c.n, c.d, c.d, c.k, f.k_distance.data(), f.density.data(), offset};
    std::size_t unsettled = 0;
    for (bool portable : {true, false})
        for (unsigned threads : {1u, 3u}) {
            zentra::simd::set_portable_override(portable);
            std::vector<double> got(c.m, 0.0);
            std::vector<std::uint8_t> ok(c.m, 9);
            novelty_scores(model, f.queries.data(), c.m, c.d, got.data(), ok.data(), threads);
            unsettled = 0;
            for (std::size_t q = 0; q < c.m; ++q) {
                ASSERT_EQ(ok[q], want_ok[q]) << q << " portable " << portable;
                if (ok[q]) {
                    ASSERT_EQ(got[q], want[q]) << q << " portable " << portable;
                } else {
                    ASSERT_EQ(got[q], 0.0) << "an unsettled score is not written";
                    ++unsettled;
                }
            }
        }
    zentra::simd::set_portable_override(std::nullopt);
    EXPECT_GE(unsettled, 1u);  // the query on the doubled row at least
    if (!c.integers && 4 * (c.k + 1) < c.n) {
        EXPECT_LE(unsettled, c.m / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, NoveltyFactor,
                         ::testing::Values(Case{300, 5, 7, 37, false}, Case{64, 1, 1, 9, false},
                                           Case{41, 3, 40, 6, false}, Case{500, 12, 20, 23, false},
                                           Case{200, 2, 10, 30, true}));

class NearestTrainingRows : public ::testing::TestWithParam<Case> {};

// The search of the training rows themselves (each its own nearest, at distance 0): every body and
// thread count gives the definition's k + 1 nearest rows and distances and leaves exactly the rows
// whose k + 2 nearest tie; the training rows' scores from those neighbours (itself and the first
// k - 1 others) are the scorer's scores of the same rows, bit for bit.
TEST_P(NearestTrainingRows, MatchesTheDefinitionAndGivesTheScorersScores) {
    const Case c = GetParam();
    const Fitted f = make(c, 11);
    const std::size_t count = std::min(c.k + 1, c.n), cap = std::min(count + 1, c.n);
    if (count < 2) GTEST_SKIP() << "a row and no neighbour";
    const std::size_t k = count - 1;  // the neighbours the fit keeps, itself left out
    const NoveltyModel model{f.rows.data(), c.n, c.d, c.d, k, f.k_distance.data(), f.density.data(), -1.5};
    const NearestRows rows(f.rows.data(), c.n, c.d, c.d);
    std::size_t exact_rows = 0;
    for (bool portable : {true, false})
        for (unsigned threads : {1u, 3u}) {
            zentra::simd::set_portable_override(portable);
            std::vector<double> dist(c.n * count, -1.0);
            std::vector<std::int64_t> row(c.n * count, -1);
            std::vector<std::uint8_t> ok(c.n, 9);
            rows.nearest(f.rows.data(), c.n, c.d, count, dist.data(), row.data(), ok.data(), threads);
            std::vector<double> fitted_dist(c.n * k);
            std::vector<std::int64_t> fitted_row(c.n * k);
            std::vector<std::uint8_t> exact(c.n, 0);
            for (std::size_t q = 0; q < c.n; ++q) {
                const ByDistance b = by_distance(c, f, f.rows.data() + q * c.d, cap);
                const std::vector<double> &r = b.r;
                const std::vector<std::size_t> &order = b.order;
                ASSERT_EQ(ok[q], b.distinct ? 1 : 0) << q;
                if (!b.distinct) {
                    ASSERT_EQ(row[q * count], -1) << "an unsettled row is not written";
                    continue;
                }
                ASSERT_EQ(row[q * count], static_cast<std::int64_t>(q)) << "itself first";
                for (std::size_t j = 0; j < count; ++j) {
                    ASSERT_EQ(row[q * count + j], static_cast<std::int64_t>(order[j]));
                    ASSERT_EQ(dist[q * count + j], std::sqrt(r[order[j]]));
                }
                std::copy_n(dist.begin() + q * count + 1, k, fitted_dist.begin() + q * k);
                std::copy_n(row.begin() + q * count + 1, k, fitted_row.begin() + q * k);
                exact[q] = 1;
            }
            std::vector<double> from_fit(c.n, 0.0), scored(c.n, 0.0);
            std::vector<std::uint8_t> scored_ok(c.n);
            training_scores(model, fitted_dist.data(), fitted_row.data(), exact.data(), from_fit.data());
            novelty_scores(model, f.rows.data(), c.n, c.d, scored.data(), scored_ok.data(), threads);
            exact_rows = 0;
            for (std::size_t q = 0; q < c.n; ++q) {
                if (!exact[q]) {
                    ASSERT_EQ(from_fit[q], 0.0) << "a row without exact neighbours is not written";
                    continue;
                }
                ++exact_rows;
                ASSERT_EQ(scored_ok[q], 1) << q;
                ASSERT_EQ(from_fit[q], scored[q]) << q << " portable " << portable;
            }
        }
    zentra::simd::set_portable_override(std::nullopt);
    EXPECT_LE(exact_rows, c.n - 2);  // the doubled row and its copy at least are left
    if (!c.integers && 4 * (c.k + 2) < c.n) {
        EXPECT_GE(exact_rows, c.n / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, NearestTrainingRows,
                         ::testing::Values(Case{300, 5, 7, 2, false}, Case{64, 1, 1, 2, false},
                                           Case{41, 3, 40, 2, false}, Case{500, 12, 20, 2, false},
                                           Case{200, 2, 10, 2, true}, Case{90, 1, 5, 2, true}));
