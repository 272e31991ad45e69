// The vector bodies of the dispatched kernels against their portable bodies, on the same
// random inputs of several sizes (lengths that are no multiple of the vector width, and
// tails), both run in this process through simd::set_portable_override.
//
// Where a body fuses products and sums (FMA) the two agree within a bound derived from the
// sums involved; where it does not (comparisons and selections only, or products rounded
// before the sums in the same order) they agree bit for bit.  On a processor without AVX2 /
// FMA only the portable body exists and the comparisons are skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zentra/anomaly/extended_isolation.hpp"
#include "zentra/baseline/baseline.hpp"
#include "zentra/discord/damp.hpp"
#include "zentra/distances/mmd.hpp"
#include "zentra/engine/fft/sliding_dot.hpp"
#include "zentra/engine/ml/matrix_profile.hpp"
#include "zentra/math/batch_math.hpp"
#include "zentra/sampling/approximation.hpp"
#include "zentra/simd/dispatch.hpp"

namespace simd = zentra::simd;

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> noise(std::size_t n, unsigned seed, double mean = 0.0, double sd = 1.0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> d(mean, sd);
    std::vector<double> x(n);
    for (auto &v : x) v = d(gen);
    return x;
}

// Runs f with the portable bodies, then with the vector bodies, and restores the variable's
// choice whatever happens.
struct BothBodies : ::testing::Test {
    void SetUp() override {
        if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 / FMA here: only the portable bodies exist";
    }
    void TearDown() override { simd::set_portable_override(std::nullopt); }
    template <class F>
    auto portable(F &&f) {
        simd::set_portable_override(true);
        return f();
    }
    template <class F>
    auto vector(F &&f) {
        simd::set_portable_override(false);
        return f();
    }
};

// Bit-for-bit equality, NaN equal to NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// |a - b| for two sums of the same m products taken in the same order, one with each
// product rounded, one fused: each partial sum moves by at most eps times its terms, so
// 2 m eps sum |terms| bounds the gap (the 2 covers both roundings; tiny absolute floor).
double fused_sum_bound(std::size_t m, double abs_sum) { return 2.0 * static_cast<double>(m) * kEps * abs_sum + 1e-300; }

}  // namespace

TEST(PortableKernels, OverrideAndVariable) {
    simd::set_portable_override(true);
    EXPECT_TRUE(simd::portable_requested());
    EXPECT_FALSE(simd::use_vector_body());
    EXPECT_FALSE(simd::use_avx512_body());
    simd::set_portable_override(false);
    EXPECT_FALSE(simd::portable_requested());
    EXPECT_EQ(simd::use_vector_body(), simd::cpu_has_avx2_fma());
    EXPECT_EQ(simd::use_avx512_body(), simd::cpu_has_avx512f());
    simd::set_portable_override(std::nullopt);
    const char *v = std::getenv("ZENTRA_PORTABLE_KERNELS");
    const bool asked = v != nullptr && std::string(v) != "" && std::string(v) != "0";
    EXPECT_EQ(simd::portable_requested(), asked);
    EXPECT_EQ(simd::use_vector_body(), simd::cpu_has_avx2_fma() && !asked);
}

// ---- DAMP: sliding dot products, distance profiles and the exact-match decisions ----------

TEST_F(BothBodies, DampSlidingDotsAgreeWithinTheFusedSumBound) {
    namespace zd = zentra::discord;
    for (std::size_t m : {3u, 7u, 64u})
        for (std::size_t windows : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 21u, 100u, 1001u}) {
            const std::size_t n = windows + m - 1;
            const auto t = noise(n, 1 + static_cast<unsigned>(n)), q = noise(m, 2 + static_cast<unsigned>(m));
            std::vector<double> a(windows), b(windows);
            portable([&] { zd::sliding_dot_direct(q.data(), m, t.data(), n, a.data()); });
            vector([&] { zd::sliding_dot_direct(q.data(), m, t.data(), n, b.data()); });
            for (std::size_t i = 0; i < windows; ++i) {
                double abs_sum = 0;
                for (std::size_t j = 0; j < m; ++j) abs_sum += std::fabs(q[j] * t[i + j]);
                ASSERT_NEAR(a[i], b[i], fused_sum_bound(m, abs_sum)) << "m " << m << " windows " << windows << " at " << i;
            }
        }
}

TEST_F(BothBodies, DampDistanceProfilesAgree) {
    // The squared distance 2m(1 - r) of both bodies: r comes from sums of m products of
    // values of about unit size over a window deviation of about 1, so it moves by a few
    // hundred eps at most; the bound 1e-12 of 2m leaves room and still catches a wrong sum.
    namespace zd = zentra::discord;
    for (std::size_t m : {3u, 16u, 64u})
        for (std::size_t n : {m, m + 2, m + 17, std::size_t{500}, std::size_t{5003}}) {
            const auto t = noise(n, 11 + static_cast<unsigned>(n)), q = noise(m, 12);
            const zd::Query Q = zd::query_of(q.data(), m);
            zd::SeriesStats st;
            zd::series_stats(t.data(), n, m, st);
            zd::Workspace ws;
            const auto a = portable([&] { return zd::mass(Q, t.data(), n, ws); });
            const auto b = vector([&] { return zd::mass(Q, t.data(), n, ws); });
            const auto c = portable([&] { return zd::mass(Q, st, 0, n, ws); });
            const auto d = vector([&] { return zd::mass(Q, st, 0, n, ws); });
            ASSERT_EQ(a.size(), n - m + 1);
            for (std::size_t i = 0; i < a.size(); ++i) {
                ASSERT_NEAR(a[i] * a[i], b[i] * b[i], 2.0 * m * 1e-12) << "m " << m << " n " << n << " at " << i;
                ASSERT_NEAR(c[i] * c[i], d[i] * d[i], 2.0 * m * 1e-12) << "m " << m << " n " << n << " at " << i;
            }
        }
}

TEST_F(BothBodies, DampExactCopiesArePrunedAndNearCopiesAreNot) {
    // A long series whose values sit ten spreads above 0; the window at 1000 recurs exactly
    // further on (once shifted and scaled: the same z-normalised values), near it and two
    // hundred thousand points away (running sums over that whole stretch), and once with
    // one value moved by 1e-3 of the spread.  With bsf 0 the forward pruning of both bodies
    // prunes the exact copies alone, and the backward search of a copy stops at its match.
    namespace zd = zentra::discord;
    const std::size_t w = 64, n = 250000, i = 1000, near = 2600;
    auto X = noise(n, 5, 10.0, 1.0);
    const std::vector<std::size_t> exact = {1500, 2100, 3000, 180000, 249000};
    for (std::size_t j : exact)
        for (std::size_t k = 0; k < w; ++k) X[j + k] = j == 2100 ? 3.0 * X[i + k] - 7.0 : X[i + k];
    for (std::size_t k = 0; k < w; ++k) X[near + k] = X[i + k];
    X[near + 20] += 1e-3;
    auto forward = [&] {
        zd::SearchState s;
        s.w = w;
        s.lookahead_lag = n;
        std::vector<std::int64_t> pv(n, 1);
        zd::Workspace ws;
        zd::forward(X.data(), n, i, s, pv.data(), n, ws);
        std::vector<std::size_t> pruned;
        for (std::size_t p = 0; p < n; ++p)
            if (pv[p] == 0) pruned.push_back(p);
        return pruned;
    };
    EXPECT_EQ(portable(forward), exact);
    EXPECT_EQ(vector(forward), exact);
    for (std::size_t j : {1500u, 2100u, 3000u}) {
        auto backward = [&] {
            zd::SearchState s;
            s.w = w;
            s.x_lag = 4096;
            std::vector<std::pair<std::size_t, std::size_t>> trace;
            s.trace = &trace;
            zd::Workspace ws;
            const double score = zd::backward(X.data(), n, j, s, ws);
            return std::make_pair(score, trace);
        };
        const auto a = portable(backward), b = vector(backward);
        EXPECT_TRUE(zd::is_exact_match(a.first, w)) << j << ": " << a.first;
        EXPECT_TRUE(zd::is_exact_match(b.first, w)) << j << ": " << b.first;
        EXPECT_EQ(a.second, b.second) << j;
        if (j == 3000) {  // the segment [1272, 2296) holds the copy at 1500: no whole look-back [0, 3000)
            EXPECT_EQ(a.second.back(), std::make_pair(std::size_t{1272}, std::size_t{2296}));
        }
    }
}

TEST_F(BothBodies, DampTrainingPrefixOfAPeriodicSeriesPrunesTheSameCopies) {
    // Every window of an exactly periodic series has exact matches one period back: its
    // score is rounding noise, so bsf is too, and only the exact-match rule decides which
    // later windows go.  Both bodies prune the same ones (every later copy of a searched
    // window) and give the same scores within rounding.
    namespace zd = zentra::discord;
    const std::size_t w = 16, period = 50, n = 3000, sp = 4 * w;
    const auto pattern = noise(period, 6, 10.0, 1.0);
    std::vector<double> X(n);
    for (std::size_t k = 0; k < n; ++k) X[k] = pattern[k % period];
    auto training = [&] {
        zd::SearchState s;
        s.w = w;
        s.lookahead_lag = 1024;
        std::vector<double> amp(n, 0.0);
        std::vector<std::int64_t> pv(n, 1);
        zd::Workspace ws;
        zd::training_prefix(X.data(), n, sp, s, amp.data(), pv.data(), n, ws);
        return std::make_pair(amp, pv);
    };
    const auto a = portable(training), b = vector(training);
    EXPECT_EQ(a.second, b.second);
    for (std::size_t k = sp; k < sp + period; ++k) EXPECT_EQ(a.second[k], 1) << "the first period is searched";
    for (std::size_t k = sp + period; k < sp + 16 * w; ++k) EXPECT_EQ(a.second[k], 0) << "a copy of a searched window";
    for (std::size_t k = 0; k < n; ++k) ASSERT_NEAR(a.first[k], b.first[k], 1e-5) << k;
    for (std::size_t k = sp; k < sp + period; ++k) EXPECT_TRUE(zd::is_exact_match(a.first[k], w)) << a.first[k];
}

TEST(DampExactMatch, TheGapSeparatesRoundingFromDifferentWindows) {
    namespace zd = zentra::discord;
    EXPECT_TRUE(zd::is_exact_match(0.0, 64));
    EXPECT_TRUE(zd::is_exact_match(std::sqrt(2.0 * 64 * 1e-9) * 0.999, 64));
    EXPECT_FALSE(zd::is_exact_match(std::sqrt(2.0 * 64 * 1e-9) * 1.001, 64));
    EXPECT_FALSE(zd::is_exact_match(1e-3, 64));
    EXPECT_FALSE(zd::is_exact_match(kNaN, 64));
    EXPECT_FALSE(zd::is_exact_match(std::numeric_limits<double>::infinity(), 64));
}

// ---- the echo-state reservoir's row times matrix ------------------------------------------

TEST_F(BothBodies, RowTimesMatrixAgreesWithinTheFusedSumBound) {
    for (std::size_t rows : {1u, 3u, 4u, 5u, 13u, 64u})
        for (std::size_t cols : {1u, 3u, 4u, 7u, 8u, 33u, 100u}) {
            const auto v = noise(rows, 3 + static_cast<unsigned>(rows)), W = noise(rows * cols, 4 + static_cast<unsigned>(cols));
            std::vector<double> a(cols), b(cols);
            portable([&] { zentra::baseline::row_times_matrix(v.data(), W.data(), rows, cols, a.data()); });
            vector([&] { zentra::baseline::row_times_matrix(v.data(), W.data(), rows, cols, b.data()); });
            for (std::size_t j = 0; j < cols; ++j) {
                double abs_sum = 0;
                for (std::size_t r = 0; r < rows; ++r) abs_sum += std::fabs(v[r] * W[r * cols + j]);
                ASSERT_NEAR(a[j], b[j], fused_sum_bound(rows, abs_sum)) << rows << " x " << cols << " at " << j;
            }
        }
}

// ---- the approximation samplers' nearest edges: the same choices --------------------------

TEST_F(BothBodies, NearestEdgesAreTheSame) {
    for (std::size_t n : {1u, 2u, 3u, 5u, 511u, 513u, 1030u})
        for (std::size_t d : {1u, 3u})
            for (std::size_t e : {1u, 2u, 7u}) {
                auto X = noise(n * d, 7 + static_cast<unsigned>(n * d));
                if (n > 4) {
                    X[1] = kNaN;
                    X[3] = std::numeric_limits<double>::infinity();
                }
                auto edges = noise(d * e, 8 + static_cast<unsigned>(e));
                std::sort(edges.begin(), edges.end());
                if (e > 1) X[0] = (edges[0] + edges[1]) / 2;  // a tie (or nearly) between two edges
                std::vector<double> a(n * d), b(n * d);
                portable([&] { zentra::sampling::nearest_edges(X.data(), n, d, edges.data(), e, a.data()); });
                vector([&] { zentra::sampling::nearest_edges(X.data(), n, d, edges.data(), e, b.data()); });
                for (std::size_t k = 0; k < a.size(); ++k)
                    ASSERT_TRUE(same_bits(a[k], b[k])) << n << " " << d << " " << e << " at " << k;
            }
}

// ---- the extended isolation forest's routing: the same paths, the same scores -------------

TEST_F(BothBodies, IsolationScoresAreTheSame) {
    for (std::int64_t d : {1, 2, 3, 5})
        for (std::int64_t n : {1, 7, 9, 256, 300}) {
            const auto train = noise(static_cast<std::size_t>(200 * d), 9 + static_cast<unsigned>(d));
            const auto f = zentra::anomaly::grow_forest(train.data(), 200, d, 20, 64, d - 1, 17, 2);
            const auto x = noise(static_cast<std::size_t>(n * d), 10 + static_cast<unsigned>(n), 0.0, 2.0);
            std::vector<double> a(static_cast<std::size_t>(n)), b(a.size());
            portable([&] { zentra::anomaly::score_rows(f, x.data(), n, a.data(), 2); });
            vector([&] { zentra::anomaly::score_rows(f, x.data(), n, b.data(), 2); });
            for (std::size_t k = 0; k < a.size(); ++k) ASSERT_TRUE(same_bits(a[k], b[k])) << d << " " << n << " at " << k;
        }
}

// ---- the engine's matrix profiles and sliding dot products ---------------------------------

TEST_F(BothBodies, MatrixProfilesAgree) {
    // The AVX2 body fuses products and sums: the correlations move in the last bits along
    // the recurrences and the distances (from the chosen pairs) agree within 1e-9 relative,
    // the neighbours alike unless two candidates tie within rounding.
    namespace mp = zentra::engine::mp;
    const bool fused = true;
    for (auto [n, m] : {std::pair<std::size_t, std::int64_t>{40, 8}, {101, 5}, {333, 17}, {2200, 16}}) {
        const auto x = noise(n, 13 + static_cast<unsigned>(n));
        auto check = [&](const mp::Profile &a, const mp::Profile &b, const char *what) {
            ASSERT_EQ(a.distance.size(), b.distance.size());
            for (std::size_t p = 0; p < a.distance.size(); ++p) {
                if (!fused) {
                    ASSERT_TRUE(same_bits(a.distance[p], b.distance[p])) << what << " n " << n << " at " << p;
                    ASSERT_EQ(a.index[p], b.index[p]) << what << " n " << n << " at " << p;
                } else {
                    ASSERT_NEAR(a.distance[p], b.distance[p], 1e-9 * (1 + a.distance[p])) << what << " at " << p;
                }
            }
        };
        check(portable([&] { return mp::stomp(x, m); }), vector([&] { return mp::stomp(x, m); }), "stomp");
        check(portable([&] { return mp::stamp(x, m, 1.0); }), vector([&] { return mp::stamp(x, m, 1.0); }), "stamp");
        check(portable([&] { return mp::scrimp_plus_plus(x, m, 0.25, -1.0); }),
              vector([&] { return mp::scrimp_plus_plus(x, m, 0.25, -1.0); }), "scrimp++");
    }
}

TEST_F(BothBodies, EngineSlidingDotsAgree) {
    const bool fused = simd::cpu_has_avx512f();
    for (std::size_t m : {1u, 4u, 9u})
        for (std::size_t windows : {1u, 8u, 31u, 32u, 33u, 65u, 100u}) {
            const std::size_t n = windows + m - 1;
            const auto t = noise(n, 21 + static_cast<unsigned>(n)), q = noise(m, 22);
            zentra::engine::fft::SlidingDot dot(t.data(), n, m);
            ASSERT_FALSE(dot.uses_fft()) << "short queries take the direct sums";
            std::vector<double> a(windows), b(windows);
            portable([&] { dot.dots(q.data(), a.data()); });
            vector([&] { dot.dots(q.data(), b.data()); });
            for (std::size_t j = 0; j < windows; ++j) {
                double abs_sum = 0;
                for (std::size_t k = 0; k < m; ++k) abs_sum += std::fabs(q[k] * t[j + k]);
                if (!fused)
                    ASSERT_TRUE(same_bits(a[j], b[j])) << m << " " << windows << " at " << j;
                else
                    ASSERT_NEAR(a[j], b[j], fused_sum_bound(m, abs_sum)) << m << " " << windows << " at " << j;
            }
        }
}

// ---- the C library's vector exp and log1p, and the MMD kernel over them -------------------

TEST_F(BothBodies, BatchExpAndLog1pAgreeWithinUlps) {
    // glibc's vector variants are within 4 ulp of the true value each (its manual), so two of
    // them within 8 ulp of each other.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 33u, 1000u}) {
        std::mt19937_64 gen(30 + n);
        std::uniform_real_distribution<double> ex(-700.0, 700.0), lx(-0.999, 1e6);
        std::vector<double> xe(n), xl(n);
        for (std::size_t i = 0; i < n; ++i) {
            xe[i] = i % 3 == 0 ? ex(gen) / 100 : ex(gen);
            xl[i] = i % 3 == 0 ? lx(gen) / 1e6 : lx(gen);
        }
        std::vector<double> ea(n), eb(n), la(n), lb(n);
        portable([&] {
            zentra::math::exp_batch(xe.data(), ea.data(), n);
            zentra::math::log1p_batch(xl.data(), la.data(), n);
        });
        vector([&] {
            zentra::math::exp_batch(xe.data(), eb.data(), n);
            zentra::math::log1p_batch(xl.data(), lb.data(), n);
        });
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NEAR(ea[i], eb[i], 8 * kEps * std::fabs(ea[i])) << "exp(" << xe[i] << ")";
            ASSERT_NEAR(la[i], lb[i], 8 * kEps * std::fabs(la[i])) << "log1p(" << xl[i] << ")";
        }
    }
}

TEST_F(BothBodies, MmdAgrees) {
    // The squared distances are the same bits in both bodies (no fused multiply-add); the
    // kernel values differ by the exp variants' few ulp, so each mean within 1e-14 of the
    // largest mean (a sum of values in (0, 1]), and MMD^2 = xx + yy - 2 xy within 4e-14.
    namespace zd = zentra::distances;
    for (std::size_t dim : {1u, 3u, 5u, 8u})
        for (std::size_t rows : {1u, 3u, 5u, 17u}) {
            const auto a = noise(rows * dim, 40 + static_cast<unsigned>(rows)), b = noise((rows + 2) * dim, 41);
            std::vector<zd::VectorSet> X{{a.data(), rows, dim}}, Y{{b.data(), rows + 2, dim}, {a.data(), rows, dim}};
            const std::vector<double> gammas{0.05, 0.5, 2.0};
            std::vector<double> p(gammas.size() * 2), v(p.size());
            portable([&] { zd::rbf_mmd(X, Y, gammas, p.data(), 2); });
            vector([&] { zd::rbf_mmd(X, Y, gammas, v.data(), 2); });
            for (std::size_t k = 0; k < p.size(); ++k) ASSERT_NEAR(p[k], v[k], 4e-14) << dim << " " << rows << " at " << k;
            // the window scorer, whose sums run through the column distances
            const auto P = noise(300 * dim, 42 + static_cast<unsigned>(dim));
            std::vector<zd::RowWindow> windows;
            for (std::size_t s = 0; s + 20 < 300; s += 7) windows.push_back({s, s + 3 + s % 13});
            auto score = [&] {
                zd::WindowScorer scorer({{a.data(), rows, dim}}, gammas, 2);
                std::vector<double> out(windows.size());
                scorer.score({P.data(), 300, dim}, windows, out.data());
                return out;
            };
            const auto sp = portable(score), sv = vector(score);
            for (std::size_t k = 0; k < sp.size(); ++k)
                ASSERT_NEAR(sp[k], sv[k], 4e-14 * gammas.size()) << dim << " " << rows << " window " << k;
        }
}
