/*
 * Tests the time labels, the Hawkes fit and the checks on its input. The fits run on seeded random
 * streams and write event probabilities into buffers the caller allocates, one self value and Nh
 * history values per event. Iteration counts are fixed so that runs can be compared exactly,
 * including across thread counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "zentra/hawkes/l0_hawkes.hpp"
#include "zentra/hawkes/time_labels.hpp"
#include "zentra/parallel/pool.hpp"
#include "series_fixtures.hpp"

namespace zh = zentra::hawkes;

TEST(HawkesTimeLabels, UnitTables) {
    EXPECT_EQ(zh::rounded_time_label(62.3, "s"), "1m");
    EXPECT_EQ(zh::rounded_time_label(2.5, "s"), "2s");
    EXPECT_EQ(zh::rounded_time_label(3.5, ""), "4");
    // The sign is lost with the fraction, so the label is "0" and not "-0".
    EXPECT_EQ(zh::rounded_time_label(-0.2, ""), "0");
    EXPECT_EQ(zh::rounded_time_label(1.9e9, "ns"), "1s");
    // 999.6 rounds up to 1000 but the label stays in ms, so rounding does not promote it to the
    // next unit.
    EXPECT_EQ(zh::rounded_time_label(999.6e6, "ns"), "1000ms");
    EXPECT_EQ(zh::rounded_time_label(8760, "h"), "1y");
    EXPECT_EQ(zh::rounded_time_label(730, "D"), "2y");
    EXPECT_EQ(zh::rounded_time_label(1e300, "D"), zh::whole_number_text(std::nearbyint(1e300 / 365.0)) + "y");
    const zh::SecondsLabel s = zh::rounded_time_label_second(86400);
    EXPECT_EQ(s.value, 1.0);
    EXPECT_STREQ(s.unit, "D");
    // Unit names are case-sensitive: "s" is accepted above, "S" is refused.
    EXPECT_THROW(zh::rounded_time_label(1.0, "S"), std::invalid_argument);
    EXPECT_THROW(zh::rounded_time_label(std::nan(""), "s"), std::invalid_argument);
    EXPECT_THROW(zh::rounded_time_label_second(INFINITY), std::invalid_argument);
}

namespace {

using zentra_test::random_stream;
using zentra_test::Stream;

}  // namespace

TEST(HawkesFit, ProbabilitiesSumToOneAndLoglikPerIteration) {
    for (zh::Decay decay : {zh::Decay::exponential, zh::Decay::power}) {
        const Stream s = random_stream(3000, 3, 7);
        const std::size_t Nh = 12;
        std::vector<double> qself(s.t.size()), qhist(s.t.size() * Nh);
        zh::FitOptions o;
        o.decay = decay;
        o.itr_max = 9;
        // A zero threshold is meant to keep convergence from ending the fit early, so exactly
        // itr_max log-likelihoods are expected.
        o.err_threshold = 0;
        const zh::FitResult r = zh::fit(s.t.data(), s.d.data(), s.t.size(), 3, Nh, o, qself.data(), qhist.data());
        EXPECT_EQ(r.loglik.size(), 9u);
        EXPECT_EQ(r.iterations, 9);
        // The first event has no predecessor and its self probability is NaN, which is why the
        // sums start at event 1.
        EXPECT_TRUE(std::isnan(qself[0]));
        for (std::size_t n = 1; n < s.t.size(); ++n) {
            double sum = qself[n];
            // Early events have fewer than Nh predecessors, yet all Nh slots are summed, so unused
            // slots must add nothing.
            for (std::size_t j = 0; j < Nh; ++j) sum += qhist[n * Nh + j];
            ASSERT_NEAR(sum, 1.0, 1e-12) << n;
        }
        // A holds 3 x 3 entries, and each must be exactly zero or at least epsilon.
        for (std::size_t i = 0; i < 9; ++i) EXPECT_TRUE(r.A[i] == 0.0 || r.A[i] >= o.epsilon);
    }
}

TEST(HawkesFit, ResultsDoNotDependOnThreads) {
    const Stream s = random_stream(40000, 5, 3);
    const std::size_t Nh = 20;
    zh::FitOptions o;
    o.itr_max = 4;
    o.err_threshold = 0;
    const unsigned before = zentra::parallel::num_threads();
    std::vector<std::vector<double>> q(2, std::vector<double>(s.t.size() * Nh)), qs(2, std::vector<double>(s.t.size()));
    std::vector<zh::FitResult> r;
    for (unsigned k = 0; k < 2; ++k) {
        zentra::parallel::set_num_threads(k == 0 ? 1 : 8);
        r.push_back(zh::fit(s.t.data(), s.d.data(), s.t.size(), 5, Nh, o, qs[k].data(), q[k].data()));
    }
    // The thread count is global, so it is restored before any expectation can fail.
    zentra::parallel::set_num_threads(before);
    EXPECT_EQ(r[0].A, r[1].A);
    EXPECT_EQ(r[0].mu, r[1].mu);
    EXPECT_EQ(r[0].beta, r[1].beta);
    EXPECT_EQ(r[0].loglik, r[1].loglik);
    // Starts after the first event's Nh entries. The comparison is exact, and a NaN would fail it
    // even if both runs agreed.
    for (std::size_t i = Nh; i < q[0].size(); ++i) ASSERT_EQ(q[0][i], q[1][i]);
}

TEST(HawkesFit, Refusals) {
    zh::FitOptions o;
    std::vector<double> t{0.0, 1.0, 0.5};
    EXPECT_THROW(zh::check_timestamps(t.data(), 3), std::invalid_argument);
    EXPECT_THROW(zh::check_timestamps(t.data(), 1), std::invalid_argument);
    o.sparse_level = 1.0;
    EXPECT_THROW(zh::check_options(o), std::invalid_argument);
    o = {};
    o.eta = 1.0;
    EXPECT_THROW(zh::check_options(o), std::invalid_argument);
    o.decay = zh::Decay::exponential;
    // The same eta of 1 was just refused under the default decay, so its limit depends on the
    // decay chosen.
    EXPECT_NO_THROW(zh::check_options(o));
    o.prior = zh::Prior::gamma;
    o.a_beta = 1.0;
    EXPECT_THROW(zh::check_options(o), std::invalid_argument);
    // a_beta is still 1, which is refused only with the gamma prior here.
    o.prior = zh::Prior::gauss;
    EXPECT_NO_THROW(zh::check_options(o));
}
