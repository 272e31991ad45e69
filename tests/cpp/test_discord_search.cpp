// Discord search kernels: MASS pieces, the search schedules of the backward search, the
// forward pruning and the loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "zentra/discord/damp.hpp"
#include "zentra/parallel/pool.hpp"
#include "zentra/simd/dispatch.hpp"

namespace zd = zentra::discord;

namespace {

using Stretches = std::vector<std::pair<std::size_t, std::size_t>>;

// Each call seeds its own generator, so the tests do not depend on their order. The normal draws
// can differ between standard libraries, so no expectation should rest on their exact values.
std::vector<double> noise(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    std::vector<double> x(n);
    for (auto &v : x) v = d(gen);
    return x;
}

// The stretches one backward search profiles, with bsf 0 (no segment ends the search).
Stretches schedule(std::size_t w, std::size_t x_lag, std::size_t i, std::size_t len = 4000) {
    const auto X = noise(len);
    zd::SearchState s;
    s.w = w;
    s.x_lag = x_lag;
    Stretches trace;
    // The state keeps a pointer to this local vector, so trace has to stay alive until backward
    // returns.
    s.trace = &trace;
    zd::Workspace ws;
    zd::backward(X.data(), len, i, s, ws);
    return trace;
}

}  // namespace

TEST(DiscordSearch, SlidingDotProductsAgreeOnBothRoutes) {
    const auto t = noise(5000, 1), q = noise(300, 2);
    std::vector<double> direct(t.size() - q.size() + 1), fft(direct.size());
    zd::sliding_dot_direct(q.data(), q.size(), t.data(), t.size(), direct.data());
    zd::sliding_dot_fft(q.data(), q.size(), t.data(), t.size(), fft.data());
    // The 1 + |direct| makes the bound absolute near zero, where cancellation leaves large
    // relative errors, and relative for large products.
    for (std::size_t i = 0; i < direct.size(); ++i) ASSERT_NEAR(direct[i], fft[i], 1e-9 * (1 + std::abs(direct[i])));
    // a query as long as the series: one plain dot product
    const double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    double one = 0;
    zd::sliding_dot(a, 3, b, 3, &one);
    EXPECT_DOUBLE_EQ(one, 32.0);
}

TEST(DiscordSearch, NonFinitePointMarksOnlyTheWindowsHoldingIt) {
    std::vector<double> t = {1, 4, 2, 8, 5, 7, 1, 3, 9, 2};
    t[5] = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> mean(8), sd(8);
    zd::moving_mean_std(t.data(), t.size(), 3, mean.data(), sd.data());
    // Window i covers points i to i + 2, so the NaN at 5 lies in windows 3, 4 and 5. Window 6 has
    // to be finite again, which a running sum that had absorbed the NaN could not give.
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(std::isnan(mean[i]), i >= 3 && i <= 5) << i;
    EXPECT_DOUBLE_EQ(mean[6], (1 + 3 + 9) / 3.0);
    EXPECT_NEAR(sd[0], std::sqrt((1 + 16 + 4) / 3.0 - (7 / 3.0) * (7 / 3.0)), 1e-12);
}

TEST(DiscordSearch, SquaredDistanceOfOneWindow) {
    // query (1, 2, 3): mean 2, population sd sqrt(2/3)
    const double sq = std::sqrt(2.0 / 3.0);
    // The kernel takes the dot product and both windows' statistics instead of the points. For (3,
    // 2, 1) the dot product is 10 and the mean 2, so the correlation is (10 - 12) / (3 * 2/3) = -1
    // and the squared distance 2 * 3 * (1 + 1) = 12. A constant window has zero deviation and
    // gives NaN.
    auto d2 = [&](double a, double b, double c) {
        const double mt = (a + b + c) / 3.0;
        const double st = std::sqrt((a * a + b * b + c * c) / 3.0 - mt * mt);
        return zd::squared_distance(3, 1 * a + 2 * b + 3 * c, 2.0, sq, mt, st);
    };
    EXPECT_NEAR(d2(1, 2, 3), 0.0, 1e-12);
    EXPECT_NEAR(d2(2, 4, 6), 0.0, 1e-12);
    EXPECT_NEAR(d2(3, 2, 1), 12.0, 1e-12);
    EXPECT_TRUE(std::isnan(d2(2, 2, 2)));
}

TEST(DiscordSearch, BackwardSchedules) {
    // The first stretch has 64 points, the power of two at or above w = 50, and ends at i. The
    // next three end w points past the start of the one before: 1936 + 50 = 1986, 1922 + 50 =
    // 1972, 1844 + 50 = 1894. The last covers the whole lag, from 2000 - 1024 = 976.
    EXPECT_EQ(schedule(50, 1024, 2000), (Stretches{{1936, 2000}, {1922, 1986}, {1844, 1972}, {1638, 1894}, {976, 2000}}));
    EXPECT_EQ(schedule(50, 1024, 300), (Stretches{{236, 300}, {222, 286}, {144, 272}, {0, 300}}));
    EXPECT_EQ(schedule(50, 1024, 64), (Stretches{{0, 64}}));
    EXPECT_EQ(schedule(64, 1024, 2000), (Stretches{{1936, 2000}, {1936, 2000}, {1872, 2000}, {1680, 1936}, {976, 2000}}));
    // A lag of 0 sets no limit, so the closing stretch goes back to the start of the series.
    EXPECT_EQ(schedule(50, 0, 700), (Stretches{{636, 700}, {622, 686}, {544, 672}, {338, 594}, {0, 700}}));
    const Stretches w3 = schedule(3, 1024, 2000);
    ASSERT_GE(w3.size(), 4u);
    EXPECT_EQ(Stretches(w3.begin(), w3.begin() + 4), (Stretches{{1996, 2000}, {1995, 1999}, {1990, 1998}, {1977, 1993}}));
}

TEST(DiscordSearch, BackwardStopsEarlyAndRaisesBestSoFarOnlyWhenFinite) {
    auto X = noise(3000);
    zd::Workspace ws;
    zd::SearchState s;
    s.w = 50;
    s.x_lag = 1024;
    s.bsf = 1e9;  // every first segment is below it
    Stretches trace;
    s.trace = &trace;
    // The minimum over the first stretch is already below bsf, so the position cannot be the
    // discord and the search ends. The score is then an upper bound of the true distance.
    const double score = zd::backward(X.data(), X.size(), 2000, s, ws);
    EXPECT_EQ(trace.size(), 1u);
    EXPECT_DOUBLE_EQ(s.bsf, 1e9);
    EXPECT_FALSE(s.bsf_taken);
    EXPECT_LT(score, 1e9);
    // a subsequence holding a NaN scores +inf and leaves bsf alone
    X[2010] = std::numeric_limits<double>::quiet_NaN();
    // Point 2010 lies inside the query, 2000 to 2049. If the infinite score were stored in bsf, no
    // later finite score could beat it.
    zd::SearchState t;
    t.w = 50;
    t.x_lag = 1024;
    t.bsf = 2.0;
    EXPECT_TRUE(std::isinf(zd::backward(X.data(), X.size(), 2000, t, ws)));
    EXPECT_DOUBLE_EQ(t.bsf, 2.0);
}

TEST(DiscordSearch, ForwardPruningStretches) {
    const auto X = noise(10000);
    zd::Workspace ws;
    zd::SearchState s;
    s.w = 50;
    s.lookahead_lag = 2048;
    s.bsf = 0.0;
    // The stretch begins where the query ends, at 1050, so no profiled window overlaps it, and
    // stops at 1050 + 2048 = 3098 or at the end of the series. Length 1101 leaves 51 points, two
    // windows; length 1100 leaves a single window, for which no stretch is expected.
    for (auto [len, expected] : {std::pair<std::size_t, Stretches>{10000, {{1050, 3098}}},
                                 {1101, {{1050, 1101}}},
                                 {1100, {}}}) {
        Stretches trace;
        s.trace = &trace;
        std::vector<std::int64_t> pv(len, 1);
        zd::forward(X.data(), len, 1000, s, pv.data(), pv.size(), ws);
        EXPECT_EQ(trace, expected) << len;
        for (auto v : pv) EXPECT_EQ(v, 1);  // bsf 0 prunes only exact matches
    }
    // an exact copy ahead is pruned while bsf is 0
    auto Y = noise(4000);
    // The factor 2 and the offset 1 vanish under z-normalisation, so window 1500 matches the query
    // at 1000 up to rounding.
    for (std::size_t k = 0; k < 50; ++k) Y[1500 + k] = 2.0 * Y[1000 + k] + 1.0;
    std::vector<std::int64_t> pv(Y.size(), 1);
    // The pointer still refers to the vector of the last loop pass, which no longer exists, so it
    // must be cleared before s is used again.
    s.trace = nullptr;
    zd::forward(Y.data(), Y.size(), 1000, s, pv.data(), pv.size(), ws);
    EXPECT_EQ(pv[1500], 0);
}

TEST(DiscordSearch, FitLoopFindsAPlantedDiscord) {
    std::vector<double> X(6000);
    std::mt19937 gen(3);
    std::normal_distribution<double> d(0.0, 0.05);
    for (std::size_t t = 0; t < X.size(); ++t) X[t] = std::sin(2 * M_PI * t / 40.0) + d(gen);
    for (std::size_t t = 4000; t < 4030; ++t) X[t] = 0.5;
    std::vector<double> amp(X.size(), 0.0);
    std::vector<std::int64_t> pv(X.size(), 1);
    zd::SearchState s;
    s.w = 50;
    s.x_lag = 1024;
    s.lookahead_lag = 2048;
    zd::Workspace ws;
    // The prefix runs first: both calls share s, amp and pv, and the loop takes over at 200.
    zd::training_prefix(X.data(), X.size(), 200, s, amp.data(), pv.data(), pv.size(), ws);
    zd::fit_loop(X.data(), X.size(), 200, s, amp.data(), pv.data(), ws);
    std::size_t best = 0;
    for (std::size_t i = 0; i < amp.size(); ++i)
        if (amp[i] > amp[best]) best = i;
    // Together the two bounds say that the window [best, best + 50) meets the flat stretch 4000 to
    // 4029. The earliest such start is 3951, whose last point is 4000.
    EXPECT_GT(best + 50, 4000u);
    EXPECT_LT(best, 4030u);
    EXPECT_DOUBLE_EQ(s.bsf, amp[best]);
}

// The window statistics of a whole series, on either body and any thread count, are each
// window's own query statistics bit for bit (NaN for the windows holding a non-finite point).
TEST(DiscordSearch, SeriesStatisticsAreEachWindowsOwn) {
    const unsigned saved = zentra::parallel::num_threads();
    auto X = noise(70000, 9);
    for (std::size_t i = 0; i < X.size(); ++i) X[i] = 40.0 + 3.0 * X[i];  // sums that round
    X[700] = std::numeric_limits<double>::quiet_NaN();
    X[69990] = std::numeric_limits<double>::infinity();
    for (bool portable : {true, false})
        for (unsigned threads : {1u, 4u})
            for (std::size_t w : {3u, 17u, 50u, 1000u}) {  // 1000: enough points for two threads
                zentra::simd::set_portable_override(portable);
                zentra::parallel::set_num_threads(threads);
                zd::SeriesStats st;
                zd::series_stats(X.data(), X.size(), w, st);
                ASSERT_EQ(st.mean.size(), X.size() - w + 1);
                for (std::size_t i = 0; i < st.mean.size(); ++i) {
                    const zd::Query Q = zd::query_of(X.data() + i, w);
                    // NaN is unequal to itself, so these windows need their own check. The finite
                    // ones are compared without a tolerance, which would hide a route that adds in
                    // another order.
                    if (!Q.finite) {
                        ASSERT_TRUE(std::isnan(st.mean[i]) && std::isnan(st.stdev[i])) << w << " " << i;
                    } else {
                        ASSERT_EQ(st.mean[i], Q.mean) << portable << " " << w << " " << i;
                        ASSERT_EQ(st.stdev[i], Q.stdev) << portable << " " << w << " " << i;
                    }
                }
            }
    zentra::simd::set_portable_override(std::nullopt);
    zentra::parallel::set_num_threads(saved);
}

TEST(DiscordSearch, SeriesStatisticsGiveTheStretchProfiles) {
    auto X = noise(5000, 4);
    X[3000] = std::numeric_limits<double>::quiet_NaN();
    zd::SeriesStats st;
    zd::series_stats(X.data(), X.size(), 50, st);
    ASSERT_EQ(st.mean.size(), 4951u);
    EXPECT_TRUE(std::isnan(st.mean[2951]) && std::isnan(st.stdev[3000]));
    EXPECT_FALSE(std::isnan(st.mean[2950]) || std::isnan(st.mean[3001]));
    zd::Workspace a, b;
    const zd::Query Q = zd::query_of(X.data() + 1200, 50);
    // The last two stretches contain the NaN at 3000 and the first two do not, so finite and NaN
    // entries are both compared.
    for (auto [lo, hi] : {std::pair<std::size_t, std::size_t>{0, 1200}, {1136, 1200}, {1250, 3298}, {2900, 4000}}) {
        const std::vector<double> expected = zd::mass(Q, X.data() + lo, hi - lo, a);
        const std::vector<double> &got = zd::mass(Q, st, lo, hi, b);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            if (std::isnan(expected[k])) {
                EXPECT_TRUE(std::isnan(got[k])) << lo << " " << k;
            } else {
                EXPECT_NEAR(got[k], expected[k], 1e-9) << lo << " " << k;
            }
        }
    }
    EXPECT_THROW(zd::mass(Q, st, 0, 40, b), zd::WindowError);
}
