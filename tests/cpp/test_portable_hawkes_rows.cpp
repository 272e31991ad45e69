// The Hawkes fit's row loops: the portable bodies and the AVX2 / FMA ones agree, loop by
// loop (window lengths that leave every tail) and over whole fits of both decays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "zentra/hawkes/l0_hawkes.hpp"
#include "zentra/hawkes/row_kernels.hpp"
#include "zentra/simd/dispatch.hpp"
#include "series_fixtures.hpp"

namespace zh = zentra::hawkes;
namespace simd = zentra::simd;

namespace {

// The override is shared state that outlives a test. TearDown clears it even after a skip or a
// failed assertion, so later tests get the default choice of body back.
struct PortableHawkesRows : ::testing::Test {
    void SetUp() override {
        if (!simd::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 / FMA here: only the portable bodies exist";
    }
    void TearDown() override { simd::set_portable_override(std::nullopt); }
};

std::vector<double> uniform(std::size_t n, double lo, double hi, unsigned seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v(n);
    for (double &x : v) x = d(g);
    return v;
}

// Relative agreement for values computed by the same formula, rounded or fused: a few ulp.
void expect_close(const std::vector<double> &a, const std::vector<double> &b, double rel, const char *what) {
    ASSERT_EQ(a.size(), b.size());
    // The tolerance is absolute for values below 1 and relative above: with rel 1e-14, a value of
    // 50 may differ by 5e-13 and one of 0.01 by 1e-14.
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], rel * std::max(1.0, std::fabs(b[i]))) << what << " at " << i;
}

// Inputs for one window, as parallel arrays with one entry per event. A is the exception: it has
// one entry per type, and type holds indices into it.
struct Window {
    std::vector<double> t, b, db, bt, y, q, l;
    std::vector<std::int64_t> type;
    std::vector<double> A;
    double tn = 0;
};

Window window(std::size_t m, unsigned seed) {
    Window w;
    w.t = uniform(m, 0.0, 50.0, seed);
    std::sort(w.t.begin(), w.t.end());
    // Later than every time in t, so all lags are positive and at least about 1.
    w.tn = 51.0;
    w.b = uniform(m, 0.1, 3.0, seed + 1);
    w.db = uniform(m, -0.5, 0.5, seed + 2);
    for (std::size_t j = 0; j < m; ++j) w.bt.push_back(w.b[j] + w.db[j]);
    w.q = uniform(m, 0.0, 0.1, seed + 3);
    w.l = uniform(m, -0.3, 0.3, seed + 4);
    w.A = uniform(7, 0.0, 0.5, seed + 5);
    // Events of type 3 get a zero weight, so the loops also meet zero entries.
    w.A[3] = 0.0;
    std::mt19937_64 g(seed + 6);
    for (std::size_t j = 0; j < m; ++j) w.type.push_back(static_cast<std::int64_t>(g() % 7));
    return w;
}

// Every output of every row loop, for one window and one body.
std::vector<std::vector<double>> run_loops(const Window &w, bool portable) {
    // Must come before the first loop, since the override decides which body the calls below run.
    simd::set_portable_override(portable);
    const std::size_t m = w.t.size();
    // The accumulators start at distinct nonzero values, so a body that overwrites where the other
    // adds would show up as a difference.
    std::vector<double> D(m), x(m), y(m), yp(m), v(m), v2(m), wa(m, 0.5), wb(m, 0.25), wc(m, 0.125), arg(m);
    std::vector<double> wv(m, 1.0), w1(m, 2.0), w2(m, 3.0);
    zh::lag_exponents(m, w.tn, w.t.data(), w.b.data(), D.data(), x.data());
    zh::lag_powers(m, w.tn, w.t.data(), w.b.data(), 3, D.data(), y.data(), yp.data());
    const double sum = zh::weighted_entries(m, w.A.data(), w.type.data(), 1.5, w.b.data(), yp.data(), v.data());
    // Each share loop gets its own copy of the entries, so power_shares starts from the same
    // values whatever exponential_shares does to v.
    v2 = v;
    zh::exponential_shares(m, 1.0 / (1.0 + sum), v.data(), D.data(), wa.data());
    zh::power_shares(m, 1.0 / (1.0 + sum), v2.data(), w.b.data(), D.data(), y.data(), wb.data(), wc.data());
    zh::step_arguments(m, w.tn, w.t.data(), w.b.data(), w.db.data(), arg.data());
    zh::step_sums(m, w.tn, w.t.data(), w.bt.data(), w.q.data(), w.l.data(), wv.data(), w1.data(), w2.data());
    // The order is the same for both bodies, because the caller compares outputs by position; the
    // scalar sum joins as a vector of length one.
    return {D, x, y, yp, v, v2, wa, wb, wc, arg, wv, w1, w2, {sum}};
}

using zentra_test::random_stream;
using zentra_test::Stream;

}  // namespace

TEST_F(PortableHawkesRows, LoopsAgreeOnEveryWindowLength) {
    // lengths below, at and past a group of four, and long windows with a tail
    for (std::size_t m : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 50u, 51u}) {
        const Window w = window(m, static_cast<unsigned>(m));
        const auto portable = run_loops(w, true);
        const auto vector = run_loops(w, false);
        ASSERT_EQ(portable.size(), vector.size());
        for (std::size_t k = 0; k < portable.size(); ++k) expect_close(vector[k], portable[k], 1e-14, "loop output");
    }
}

TEST_F(PortableHawkesRows, WholeFitsAgree) {
    const Stream s = random_stream(6000, 4, 11);
    const std::size_t Nh = 23;  // not a multiple of four
    for (zh::Decay decay : {zh::Decay::exponential, zh::Decay::power}) {
        for (double eta : {2.0, 2.5}) {
            // Only the power decay is run with both exponents, so three combinations are fitted in
            // all.
            if (decay == zh::Decay::exponential && eta != 2.0) continue;
            zh::FitOptions o;
            o.decay = decay;
            o.eta = eta;
            // A low cap limits how far rounding differences can grow before the results are
            // compared.
            o.itr_max = 12;
            o.err_threshold = 0;
            o.reporting_interval = 0;
            // Each body writes to its own buffers, so the second fit leaves the first one's
            // results intact for the comparison below.
            std::vector<double> qs_p(s.t.size()), qh_p(s.t.size() * Nh), qs_v(s.t.size()), qh_v(s.t.size() * Nh);
            simd::set_portable_override(true);
            const zh::FitResult p = zh::fit(s.t.data(), s.d.data(), s.t.size(), 4, Nh, o, qs_p.data(), qh_p.data());
            simd::set_portable_override(false);
            const zh::FitResult v = zh::fit(s.t.data(), s.d.data(), s.t.size(), 4, Nh, o, qs_v.data(), qh_v.data());
            // the iterations feed rounding differences forward: agreement to about 1e-10
            expect_close(v.mu, p.mu, 1e-10, "mu");
            expect_close(v.beta, p.beta, 1e-10, "beta");
            expect_close(v.A, p.A, 1e-10, "A");
            expect_close(v.loglik, p.loglik, 1e-12, "loglik");
            // The tolerance above would accept a tiny nonzero entry against an exact zero. This
            // requires both fits to zero out exactly the same entries of A.
            for (std::size_t i = 0; i < v.A.size(); ++i) EXPECT_EQ(v.A[i] == 0.0, p.A[i] == 0.0) << i;
            // Compares rows of Nh values from row 1 on; row 0 is not compared. The assertion ends
            // the test at the first mismatch instead of reporting thousands.
            for (std::size_t i = 1; i < qh_p.size() / Nh; ++i)
                for (std::size_t j = 0; j < Nh; ++j) ASSERT_NEAR(qh_v[i * Nh + j], qh_p[i * Nh + j], 1e-10) << i;
        }
    }
}
