// The matrix profiles' vector body (AVX2 with fused multiply-adds) against their portable
// body, and the pairs the sampled traversals visit (STAMP's rows, the SCRIMP++ pre-pass)
// against direct distances.
//
// The bodies compute the correlations of the traversal: where one fuses a product and a sum
// the values move in the last bits, so two candidates that tie within rounding may swap.  The
// distances come from the chosen pairs (computed outside the bodies), so equal neighbours give
// equal bits, and different neighbours must lie at the same distance within rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zentra/engine/ml/matrix_profile.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/simd/dispatch.hpp"
#include "series_fixtures.hpp"

namespace mp = zentra::engine::mp;
namespace simd = zentra::simd;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using zentra_test::walk;

// A walk with a constant stretch, a NaN and an infinity.
std::vector<double> odd_walk(std::size_t n, std::size_t m, std::uint64_t seed) {
    std::vector<double> x = walk(n, seed);
    const std::size_t from = n / 5, to = from + std::min(2 * m + 3, n / 4);
    for (std::size_t i = from; i < to; ++i) x[i] = 3.25;
    x[n / 2] = std::numeric_limits<double>::quiet_NaN();
    x[n / 2 + 1] = kInf;
    return x;
}

// z-normalised Euclidean distance of two windows of a finite, non-constant stretch.
double direct(const std::vector<double> &x, std::size_t m, std::size_t a, std::size_t b) {
    auto z = [&](std::size_t p, std::vector<double> &out) {
        double mu = 0.0, ss = 0.0;
        for (std::size_t q = 0; q < m; ++q) mu += x[p + q];
        mu /= static_cast<double>(m);
        for (std::size_t q = 0; q < m; ++q) ss += (x[p + q] - mu) * (x[p + q] - mu);
        const double sd = std::sqrt(ss / static_cast<double>(m));
        out.resize(m);
        for (std::size_t q = 0; q < m; ++q) out[q] = (x[p + q] - mu) / sd;
    };
    std::vector<double> za, zb;
    z(a, za);
    z(b, zb);
    double s = 0.0;
    for (std::size_t q = 0; q < m; ++q) s += (za[q] - zb[q]) * (za[q] - zb[q]);
    return std::sqrt(s);
}

// Distances over the pairs (i, j) outside the zone with i or j in `rows` (all when empty) of a
// series without constant or invalid windows; ties to the lower index.
mp::Profile brute(const std::vector<double> &x, std::size_t m, const std::vector<std::size_t> &rows) {
    const std::size_t c = x.size() - m + 1, zone = mp::exclusion_zone(m);
    std::vector<char> sampled(c, rows.empty() ? 1 : 0);
    for (std::size_t r : rows) sampled[r] = 1;
    std::vector<double> z(c * m);
    for (std::size_t i = 0; i < c; ++i) {
        double mu = 0.0, ss = 0.0;
        for (std::size_t q = 0; q < m; ++q) mu += x[i + q];
        mu /= static_cast<double>(m);
        for (std::size_t q = 0; q < m; ++q) ss += (x[i + q] - mu) * (x[i + q] - mu);
        const double sd = std::sqrt(ss / static_cast<double>(m));
        for (std::size_t q = 0; q < m; ++q) z[i * m + q] = (x[i + q] - mu) / sd;
    }
    mp::Profile p{std::vector<double>(c, kInf), std::vector<std::int64_t>(c, -1)};
    for (std::size_t i = 0; i < c; ++i)
        for (std::size_t j = i + zone + 1; j < c; ++j) {
            if (!sampled[i] && !sampled[j]) continue;
            double s = 0.0;
            for (std::size_t q = 0; q < m; ++q) s += (z[i * m + q] - z[j * m + q]) * (z[i * m + q] - z[j * m + q]);
            const double d = std::sqrt(s);
            if (d < p.distance[i]) {
                p.distance[i] = d;
                p.index[i] = static_cast<std::int64_t>(j);
            }
            if (d < p.distance[j] || (d == p.distance[j] && static_cast<std::int64_t>(i) < p.index[j])) {
                p.distance[j] = d;
                p.index[j] = static_cast<std::int64_t>(i);
            }
        }
    return p;
}

struct ThreadCap {
    unsigned saved = zentra::parallel::num_threads();
    explicit ThreadCap(unsigned n) { zentra::parallel::set_num_threads(n); }
    ~ThreadCap() { zentra::parallel::set_num_threads(saved); }
};

// The bodies to run here: the portable one always, the vector one where the processor has it.
std::vector<bool> bodies() {
    if (simd::cpu_has_avx2_fma()) return {true, false};
    return {true};
}

struct MatrixProfileBodies : ::testing::Test {
    void SetUp() override {
        if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 / FMA here: only the portable bodies exist";
    }
    void TearDown() override { simd::set_portable_override(std::nullopt); }
};

struct MatrixProfileSampling : ::testing::Test {
    void TearDown() override { simd::set_portable_override(std::nullopt); }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One algorithm on one series with either body.
struct Case {
    const char *name;
    mp::Profile (*run)(const std::vector<double> &, std::int64_t);
};

const Case kCases[] = {
    {"stomp", [](const std::vector<double> &x, std::int64_t m) { return mp::stomp(x, m); }},
    {"stamp 1.0", [](const std::vector<double> &x, std::int64_t m) { return mp::stamp(x, m, 1.0); }},
    {"stamp 0.2", [](const std::vector<double> &x, std::int64_t m) { return mp::stamp(x, m, 0.2); }},
    {"stamp 0.04", [](const std::vector<double> &x, std::int64_t m) { return mp::stamp(x, m, 0.04); }},
    {"stamp 0.003", [](const std::vector<double> &x, std::int64_t m) { return mp::stamp(x, m, 0.003); }},
    {"pre-pass 0.25", [](const std::vector<double> &x, std::int64_t m) { return mp::scrimp_plus_plus(x, m, 0.25, 0); }},
    {"pre-pass 0.6", [](const std::vector<double> &x, std::int64_t m) { return mp::scrimp_plus_plus(x, m, 0.6, 0); }},
    {"scrimp++ all", [](const std::vector<double> &x, std::int64_t m) { return mp::scrimp_plus_plus(x, m, 0.25, -1); }},
};

}  // namespace

TEST_F(MatrixProfileBodies, AgreeWithinRounding) {
    // lengths no multiple of the vector width; 9000 values: two column segments, five row blocks
    struct Series {
        std::size_t n, m;
        int kind;  // 0 walk, 1 walk far from zero, 2 with a constant stretch, a NaN and an infinity
    };
    const Series series[] = {{40, 8, 0},   {101, 5, 2},  {333, 17, 1}, {2203, 16, 2},
                             {3001, 1500, 0}, {9000, 13, 0}, {9001, 64, 2}};
    for (const Series &s : series) {
        const std::vector<double> x = s.kind == 2   ? odd_walk(s.n, s.m, 5 + s.n)
                                      : s.kind == 1 ? walk(s.n, 5 + s.n, 1e6)
                                                    : walk(s.n, 5 + s.n);
        const auto m = static_cast<std::int64_t>(s.m);
        for (const Case &k : kCases) {
            simd::set_portable_override(true);
            const mp::Profile a = k.run(x, m);
            simd::set_portable_override(false);
            const mp::Profile b = k.run(x, m);
            ASSERT_EQ(a.distance.size(), b.distance.size());
            std::size_t swapped = 0;
            for (std::size_t p = 0; p < a.distance.size(); ++p) {
                const std::string where = std::string(k.name) + " n " + std::to_string(s.n) + " at " + std::to_string(p);
                if (a.index[p] == b.index[p]) {
                    ASSERT_TRUE(same_bits(a.distance[p], b.distance[p])) << where;
                    continue;
                }
                ++swapped;  // a tie within rounding: the same distance either way
                ASSERT_TRUE(a.index[p] >= 0 && b.index[p] >= 0) << where;
                ASSERT_NEAR(a.distance[p], b.distance[p], 1e-9 * (1.0 + a.distance[p])) << where;
            }
            EXPECT_LE(swapped, 2u) << k.name << " n " << s.n;
        }
    }
}

TEST_F(MatrixProfileBodies, VectorBodySameBitsAtEveryThreadCount) {
    simd::set_portable_override(false);
    const std::vector<double> x = walk(9000, 17);
    for (const Case &k : kCases) {
        mp::Profile one, eight;
        {
            ThreadCap cap(1);
            one = k.run(x, 40);
        }
        {
            ThreadCap cap(8);
            eight = k.run(x, 40);
        }
        EXPECT_EQ(one.index, eight.index) << k.name;
        for (std::size_t p = 0; p < one.distance.size(); ++p)
            ASSERT_TRUE(same_bits(one.distance[p], eight.distance[p])) << k.name << " at " << p;
    }
}

TEST_F(MatrixProfileSampling, StampVisitsEveryPairOfItsRows) {
    // m = 64: sampling 0.01 is taken row by row, 0.04 by the traversal visiting the sampled
    // columns one by one, 0.2 and 1.0 by the traversal with the sampled columns' bias
    const std::size_t n = 3100, m = 64, c = n - m + 1;
    const std::vector<double> x = walk(n, 23);
    for (double sampling : {0.01, 0.04, 0.2, 1.0}) {
        const std::vector<std::size_t> rows = mp::stamp_rows(c, sampling);
        const mp::Profile want = brute(x, m, sampling == 1.0 ? std::vector<std::size_t>{} : rows);
        for (bool portable : bodies()) {
            simd::set_portable_override(portable);
            const mp::Profile got = mp::stamp(x, static_cast<std::int64_t>(m), sampling);
            std::size_t differing = 0;
            for (std::size_t p = 0; p < c; ++p) {
                ASSERT_NEAR(got.distance[p], want.distance[p], 1e-8) << sampling << " portable " << portable << " at " << p;
                if (got.index[p] != want.index[p]) {
                    ++differing;  // only a tie within rounding
                    ASSERT_NEAR(direct(x, m, p, static_cast<std::size_t>(got.index[p])), want.distance[p], 1e-8);
                }
            }
            EXPECT_LE(differing, 2u) << sampling;
        }
    }
}

TEST_F(MatrixProfileSampling, PrepassIsExactAtItsRowsAndBoundedByThem) {
    // step 16 (0.25 * 64) and 32 (0.5 * 64): the sampled columns' bias, then one by one
    const std::size_t n = 3100, m = 64, c = n - m + 1;
    const std::vector<double> x = walk(n, 29);
    const mp::Profile exact = brute(x, m, {});
    for (double step : {0.25, 0.5}) {
        const std::vector<std::size_t> rows = mp::scrimp_prepass_rows(c, m, step);
        const mp::Profile by_rows = brute(x, m, rows);
        for (bool portable : bodies()) {
            simd::set_portable_override(portable);
            const mp::Profile got = mp::scrimp_plus_plus(x, static_cast<std::int64_t>(m), step, 0);
            for (std::size_t p = 0; p < c; ++p) {
                ASSERT_GE(got.distance[p], exact.distance[p] - 1e-9) << step << " at " << p;
                ASSERT_LE(got.distance[p], by_rows.distance[p] + 1e-9) << step << " at " << p;
                ASSERT_NEAR(got.distance[p], direct(x, m, p, static_cast<std::size_t>(got.index[p])), 1e-9);
            }
            for (std::size_t r : rows) ASSERT_NEAR(got.distance[r], exact.distance[r], 1e-9) << step << " row " << r;
            // the refinement along each row's best diagonal improves on the rows alone
            std::size_t better = 0;
            for (std::size_t p = 0; p < c; ++p) better += got.distance[p] < by_rows.distance[p] - 1e-9;
            EXPECT_GT(better, c / 10) << step;
        }
    }
}

TEST_F(MatrixProfileSampling, ConstantAndInvalidWindowsInTheSampledTraversals) {
    // the rules for constant and invalid windows hold in every path: row by row (0.005), the
    // sampled columns one by one (0.06) and with their bias (0.3)
    const std::size_t n = 2500, m = 32, c = n - m + 1;
    const std::vector<double> x = odd_walk(n, m, 31);
    const mp::Profile exact = mp::stomp(x, static_cast<std::int64_t>(m));
    for (bool portable : bodies()) {
        simd::set_portable_override(portable);
        for (double sampling : {0.005, 0.06, 0.3}) {
            const mp::Profile got = mp::stamp(x, static_cast<std::int64_t>(m), sampling);
            for (std::size_t p = 0; p < c; ++p) {
                const bool invalid = p + m > n / 2 && p <= n / 2 + 1;
                ASSERT_EQ(std::isinf(got.distance[p]), invalid) << sampling << " at " << p;
                if (invalid) {
                    ASSERT_EQ(got.index[p], -1);
                    continue;
                }
                ASSERT_GE(got.distance[p], exact.distance[p] - 1e-9) << sampling << " at " << p;
                const auto j = got.index[p];
                ASSERT_TRUE(j >= 0 && (j + m <= n / 2 || static_cast<std::size_t>(j) > n / 2 + 1)) << p;
            }
            // the constant windows find each other whatever was sampled
            const std::size_t inside = n / 5 + 5;
            EXPECT_EQ(got.distance[inside], 0.0) << sampling;
        }
    }
}
