// Engine core: the state archive, the FFT helpers, the season selector and the
// bounded Nelder-Mead search.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/optimize.hpp"
#include "zentra/engine/core/state_io.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/fft/fft.hpp"
#include "zentra/engine/forecasting/season_selector.hpp"

using namespace zentra::engine;

// Each value has to be read back in the order and type it was written, and finish() must then
// accept the reader as fully consumed.
TEST(StateArchive, RoundTripAndEveryTruncationRaises) {
    StateWriter w(StateTag::FFTSeasonSelector);
    w.i64(-7);
    w.f64(2.5);
    w.f64s({1.0, kNaN, -kInf});
    w.text("abc");
    w.boolean(true);
    const std::string bytes = w.take();
    StateReader r(bytes, StateTag::FFTSeasonSelector);
    EXPECT_EQ(r.i64(), -7);
    EXPECT_EQ(r.f64(), 2.5);
    auto v = r.f64s();
    ASSERT_EQ(v.size(), 3u);
    // NaN compares unequal even to itself, so its survival is checked with isnan.
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_EQ(r.text(), "abc");
    EXPECT_TRUE(r.boolean());
    EXPECT_NO_THROW(r.finish());
    // Tries each proper prefix, from zero bytes to one short of the whole. The reader is built
    // inside the throwing block, so a cut in the header may raise in the constructor and a later
    // cut in one of the reads. finish() is not called, so the reads themselves must notice the
    // missing bytes.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_THROW(
            {
                StateReader rr(std::string_view(bytes.data(), cut), StateTag::FFTSeasonSelector);
                rr.i64();
                rr.f64();
                rr.f64s();
                rr.text();
                rr.boolean();
            },
            EngineError)
            << "cut at " << cut;
    }
}

TEST(StateArchive, RejectsForeignVersionAndTag) {
    std::string bytes = StateWriter(StateTag::ForecastingModel).take();
    // The tag is checked on construction, before any value is read.
    EXPECT_THROW(StateReader(bytes, StateTag::HoltWintersAlgorithm), EngineError);
    // The byte after the first four holds the format version, and the message below must name the
    // changed value 9.
    bytes[4] = 9;  // format version 9
    try {
        StateReader r(bytes, StateTag::ForecastingModel);
        FAIL();
    } catch (const EngineError &e) {
        EXPECT_STREQ(e.what(), "unsupported engine state (format 9)");
    }
    EXPECT_THROW(StateReader("PK\x03\x04....", StateTag::ForecastingModel), EngineError);
}

TEST(StateArchive, HugeLengthPrefixIsTruncationNotAllocation) {
    StateWriter w(StateTag::FFTSeasonSelector);
    // The count claims 4294967295 doubles, about 32 GiB, with no element behind it. The
    // EngineError expected below means the count must be held against the bytes left before a
    // vector of that size is made.
    w.u32(0xFFFFFFFFu);
    const std::string bytes = w.take();
    StateReader r(bytes, StateTag::FFTSeasonSelector);
    EXPECT_THROW(r.f64s(), EngineError);
}

// The expected values have the mean removed and are divided by the lag 0 sum, with no correction
// for the fewer products at longer lags. The length 77 is not a power of two.
TEST(Fft, AutocorrelationMatchesDirectSum) {
    std::mt19937 gen(3);
    std::normal_distribution<double> nd;
    std::vector<double> x(77);
    for (auto &v : x) v = nd(gen);
    const auto r = fft::autocorrelation(x);
    double mean = 0;
    for (double v : x) mean += v;
    mean /= x.size();
    double c0 = 0;
    for (double v : x) c0 += (v - mean) * (v - mean);
    // Lag 76 leaves the single product of x[0] and x[76]. A circular correlation would add wrapped
    // products there, so the long lags show that the transform does not wrap round.
    for (std::size_t L : {0u, 1u, 5u, 40u, 76u}) {
        double c = 0;
        for (std::size_t t = 0; t + L < x.size(); ++t) c += (x[t] - mean) * (x[t + L] - mean);
        EXPECT_NEAR(r[L], c / c0, 1e-12) << L;
    }
}

// Between 1 and 4 lie two gaps, filled in equal steps as 2 and 3, while a gap at either end
// repeats the nearest value. With no value at all there is nothing to fill from and the result is
// false.
TEST(Stats, FillLinearInteriorAndEnds) {
    std::vector<double> y{kNaN, 1.0, kNaN, kNaN, 4.0, kNaN};
    ASSERT_TRUE(fill_linear(y));
    EXPECT_EQ(y, (std::vector<double>{1, 1, 2, 3, 4, 4}));
    std::vector<double> none{kNaN, kNaN};
    EXPECT_FALSE(fill_linear(none));
}

namespace {
std::vector<double> sine(std::size_t n, double period, double amp = 1.0) {
    std::vector<double> y(n);
    for (std::size_t t = 0; t < n; ++t) y[t] = amp * std::sin(2 * M_PI * t / period);
    return y;
}
}  // namespace

TEST(SeasonSelector, ClearCases) {
    FFTSeasonSelector sel;
    EXPECT_EQ(sel.seasons(sine(120, 12), 1), (std::vector<std::int64_t>{12}));
    // 2000 is a multiple of neither 7 nor 24 (about 285.7 and 83.3 cycles), so both peaks fall
    // between frequency bins and must still come back as whole periods.
    std::vector<double> two = sine(2000, 7);
    const auto b = sine(2000, 24);
    for (std::size_t i = 0; i < two.size(); ++i) two[i] += b[i];
    auto found = sel.seasons(two, 2);
    // Sorting leaves the order in which the selector returns its seasons out of the test.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::int64_t>{7, 24}));
    EXPECT_TRUE(FFTSeasonSelector(0.0, 10).seasons(sine(120, 12), 1).empty());
    // A constant series has no variance to normalise by, and must give no season.
    EXPECT_TRUE(sel.seasons(std::vector<double>(50, 3.0), 1).empty());
    std::vector<double> line(50);
    for (std::size_t i = 0; i < 50; ++i) line[i] = 2.0 + 0.5 * i;
    EXPECT_TRUE(sel.seasons(line, 1).empty());
    // Seven samples hold little more than two cycles of period 3, too few for a season to be
    // reported.
    EXPECT_TRUE(sel.seasons(sine(7, 3), 1).empty());
}

// Guards against false seasons: 60 noise series, 20 seeds at three lengths, must all give none.
// The draws of std::normal_distribution differ between standard libraries, so another platform
// tests other series.
TEST(SeasonSelector, WhiteNoiseHasNoSeason) {
    FFTSeasonSelector sel;
    for (unsigned seed = 0; seed < 20; ++seed) {
        std::mt19937 gen(seed);
        std::normal_distribution<double> nd;
        for (std::size_t n : {64u, 500u, 3000u}) {
            std::vector<double> x(n);
            for (auto &v : x) v = nd(gen);
            EXPECT_TRUE(sel.seasons(x, 2).empty()) << "seed " << seed << " n " << n;
        }
    }
}

TEST(SeasonSelector, NaNFilledAndHarmonicsDropped) {
    std::vector<double> y(480);
    for (std::size_t t = 0; t < y.size(); ++t) y[t] = static_cast<double>(t % 24);  // sawtooth, harmonics at 12, 8, 6
    // The lost value is 30 % 24 = 6 and its neighbours are 5 and 7, so a linear fill restores it
    // exactly.
    y[30] = kNaN;
    // Up to three seasons are allowed, so the harmonics would have room to appear if they were not
    // dropped.
    EXPECT_EQ(FFTSeasonSelector().seasons(y, 3), (std::vector<std::int64_t>{24}));
}

// ------------------------------------------------------------------ bounded Nelder-Mead

namespace {

double bowl(const std::vector<double> &x) {  // minimum 0 at (0.3, 0.7, 0.2)
    const double a = x[0] - 0.3, b = x[1] - 0.7, c = x[2] - 0.2;
    // The cross term couples x0 and x1, so the search cannot settle each coordinate on its own.
    return a * a + 2 * b * b + 3 * c * c + 0.5 * a * b;
}

}  // namespace

TEST(NelderMeadBox, FindsInteriorAndBoundaryMinimaWithinTheBudget) {
    const std::vector<double> lo{0, 0, 0}, hi{1, 1, 1};
    BoxMinimum r = nelder_mead_box(bowl, {0.9, 0.1, 0.9}, lo, hi, 500);
    EXPECT_LT(r.value, 1e-7);
    EXPECT_NEAR(r.x[0], 0.3, 1e-3);
    EXPECT_NEAR(r.x[1], 0.7, 1e-3);
    EXPECT_NEAR(r.x[2], 0.2, 1e-3);
    EXPECT_LE(r.evaluations, 500u);

    // The minimum of the same bowl over [0.5, 1]^3 has x0 = 0.5 and x2 = 0.5 on the boundary.
    r = nelder_mead_box(bowl, {0.9, 0.9, 0.9}, {0.5, 0.5, 0.5}, hi, 500);
    // Only x0 and x2 are checked here because x1 stays inside the box: with a = 0.2 the slope 4b +
    // 0.5a is zero at b = -0.025, which puts x1 at 0.675.
    EXPECT_NEAR(r.x[0], 0.5, 1e-3);
    EXPECT_NEAR(r.x[2], 0.5, 1e-3);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(r.x[i] >= 0.5 && r.x[i] <= 1.0);

    // The budget is a hard cap, counted without the given start value.
    for (std::size_t budget : {0u, 3u, 4u, 10u, 37u}) {
        std::size_t calls = 0;
        // The last argument is the value already known at the start, 2.37, so it costs no call. A
        // simplex in three dimensions has four corners: a budget of 3 just pays for the other
        // three, and 0 leaves the start as the only possible answer.
        r = nelder_mead_box([&](const std::vector<double> &x) { ++calls; return bowl(x); }, {0.9, 0.1, 0.9}, lo, hi,
                            budget, bowl({0.9, 0.1, 0.9}));
        EXPECT_EQ(r.evaluations, calls);
        EXPECT_LE(calls, budget);
        EXPECT_LE(r.value, bowl({0.9, 0.1, 0.9}));
    }
}

TEST(NelderMeadBox, NeverWorseThanTheStartAndDeterministic) {
    const std::vector<double> lo{0, 0, 0}, hi{1, 1, 1};
    // The start is the minimum: it comes back bit for bit.
    BoxMinimum r = nelder_mead_box(bowl, {0.3, 0.7, 0.2}, lo, hi, 300);
    EXPECT_EQ(r.x, (std::vector<double>{0.3, 0.7, 0.2}));
    // Exact equality holds because each difference in bowl is a literal minus itself.
    EXPECT_EQ(r.value, 0.0);
    // Non-finite values count as +inf: a start whose neighbourhood is NaN stays put.
    r = nelder_mead_box([](const std::vector<double> &x) { return x == std::vector<double>{0.5, 0.5, 0.5} ? 1.0 : kNaN; },
                        {0.5, 0.5, 0.5}, lo, hi, 100);
    EXPECT_EQ(r.x, (std::vector<double>{0.5, 0.5, 0.5}));
    EXPECT_EQ(r.value, 1.0);
    // A start outside the box is clamped into it; every trial point stays inside.
    bool outside = false;
    r = nelder_mead_box(
        [&](const std::vector<double> &x) {
            // The flag only ever turns true, so one check after the search covers all trial
            // points.
            for (double v : x) outside = outside || v < 0.0 || v > 1.0;
            // The ripple gives the bowl several local minima along x0, so where the search ends
            // depends on its path. That makes the exact comparison with the second run a sharper
            // test of determinism.
            return bowl(x) + 0.01 * std::sin(40 * x[0]);
        },
        {1.7, -3.0, 0.5}, lo, hi, 400);
    EXPECT_FALSE(outside);
    const BoxMinimum again = nelder_mead_box(
        [&](const std::vector<double> &x) { return bowl(x) + 0.01 * std::sin(40 * x[0]); }, {1.7, -3.0, 0.5}, lo, hi, 400);
    EXPECT_EQ(again.x, r.x);
    EXPECT_EQ(again.value, r.value);
    EXPECT_EQ(again.evaluations, r.evaluations);
    // Two start coordinates against three bounds is a caller's error, raised as
    // std::invalid_argument and not as EngineError.
    EXPECT_THROW(nelder_mead_box(bowl, {0.5, 0.5}, lo, hi, 10), std::invalid_argument);
}
