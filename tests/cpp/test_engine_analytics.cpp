// Matrix profiles, k-shape and the sequence matchers of the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/multi_series.hpp"
#include "zentra/engine/fft/real_fft.hpp"
#include "zentra/engine/fft/sliding_dot.hpp"
#include "zentra/engine/ml/kshape.hpp"
#include "zentra/engine/ml/matrix_profile.hpp"
#include "zentra/engine/ml/sequence_matcher.hpp"
#include "zentra/parallel/pool.hpp"
#include "series_fixtures.hpp"

using namespace zentra::engine;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using zentra_test::walk;

// Direct z-normalised distances, every pair outside the zone; ties to the lower index.
mp::Profile brute(const std::vector<double> &x, std::size_t m) {
    // The zone is m / 4 rounded up, so for m = 16 it is 4, and pairs up to 4 apart are excluded as
    // trivial matches. Infinity and -1 remain where a window finds no partner.
    const std::size_t c = x.size() - m + 1, zone = (m + 3) / 4;
    mp::Profile p{std::vector<double>(c, kInf), std::vector<std::int64_t>(c, -1)};
    std::vector<std::vector<double>> z(c);
    // Kind 0 is an ordinary window, 1 a constant one and 2 one that holds a non-finite point. Kind
    // 2 windows leave z[i] empty, so the pair loop must skip them before it reads z.
    std::vector<int> kind(c, 0);
    for (std::size_t i = 0; i < c; ++i) {
        double mu = 0.0, ss = 0.0;
        bool finite = true;
        for (std::size_t q = 0; q < m; ++q) finite = finite && std::isfinite(x[i + q]);
        if (!finite) {
            kind[i] = 2;
            continue;
        }
        for (std::size_t q = 0; q < m; ++q) mu += x[i + q];
        mu /= static_cast<double>(m);
        for (std::size_t q = 0; q < m; ++q) ss += (x[i + q] - mu) * (x[i + q] - mu);
        const double sd = std::sqrt(ss / static_cast<double>(m));
        // The threshold grows with the mean, because rounding noise does: around 1e6 a deviation
        // up to 1e-4 still counts as constant.
        if (sd <= 1e-10 * std::max(1.0, std::fabs(mu))) kind[i] = 1;
        z[i].resize(m);
        for (std::size_t q = 0; q < m; ++q) z[i][q] = kind[i] == 1 ? 0.0 : (x[i + q] - mu) / sd;
    }
    for (std::size_t i = 0; i < c; ++i) {
        if (kind[i] == 2) continue;
        for (std::size_t j = 0; j < c; ++j) {
            // The indices are unsigned, so the zone is tested with additions; i - zone would wrap
            // around for small i.
            if (kind[j] == 2 || (j + zone >= i && j <= i + zone)) continue;
            double d;
            // Two constant windows are at distance 0 whatever their levels. Against one constant
            // window the distance is sqrt(m), since a z-normalised window has squares that sum to
            // m; for m = 16 that is 4.
            if (kind[i] == 1 && kind[j] == 1)
                d = 0.0;
            else if (kind[i] == 1 || kind[j] == 1)
                d = std::sqrt(static_cast<double>(m));
            else {
                double s = 0.0;
                for (std::size_t q = 0; q < m; ++q) s += (z[i][q] - z[j][q]) * (z[i][q] - z[j][q]);
                d = std::sqrt(s);
            }
            // The strict comparison keeps the first j on a tie, which is the lower index.
            if (d < p.distance[i]) {
                p.distance[i] = d;
                p.index[i] = static_cast<std::int64_t>(j);
            }
        }
    }
    return p;
}

// Compares distances within 1e-8 and demands -1 as the index wherever the reference has no
// neighbour. Rounding can settle a tie differently in each algorithm, so up to two differing
// indices are accepted over the whole profile.
void expect_profile(const mp::Profile &got, const mp::Profile &want, const char *what) {
    ASSERT_EQ(got.distance.size(), want.distance.size()) << what;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < want.distance.size(); ++i) {
        if (std::isinf(want.distance[i])) {
            EXPECT_TRUE(std::isinf(got.distance[i])) << what << " at " << i;
            EXPECT_EQ(got.index[i], -1) << what << " at " << i;
            continue;
        }
        EXPECT_NEAR(got.distance[i], want.distance[i], 1e-8) << what << " at " << i;
        if (got.index[i] != want.index[i]) ++differing;  // only where two distances tie
    }
    EXPECT_LE(differing, 2u) << what;
}

// Sets the pool's thread count for one scope and puts the old one back on exit. The member
// initialiser reads the old count before the constructor body changes it, so that order must stay.
struct ThreadCap {
    unsigned saved = zentra::parallel::num_threads();
    explicit ThreadCap(unsigned n) { zentra::parallel::set_num_threads(n); }
    ~ThreadCap() { zentra::parallel::set_num_threads(saved); }
};

}  // namespace

TEST(MatrixProfile, AllExactAlgorithmsEqualTheDirectDistances) {
    std::vector<std::vector<double>> cases{walk(500, 7), walk(500, 8, 1e6)};
    std::vector<double> odd = walk(500, 9);
    // With m = 16 the 40 equal points give constant windows 100 to 124, and the 30 below give
    // windows 300 to 314. Both runs are longer than the zone, so such windows have constant
    // partners outside it.
    for (std::size_t i = 100; i < 140; ++i) odd[i] = 3.25;  // a constant stretch
    for (std::size_t i = 300; i < 330; ++i) odd[i] = -1.0;  // and another
    odd[420] = std::numeric_limits<double>::quiet_NaN();
    odd[421] = kInf;
    cases.push_back(odd);
    for (const auto &x : cases) {
        const mp::Profile want = brute(x, 16);
        expect_profile(mp::stomp(x, 16), want, "stomp");
        expect_profile(mp::stamp(x, 16, 1.0), want, "stamp");
        expect_profile(mp::scrimp_plus_plus(x, 16, 0.25, -1), want, "scrimp");
    }
    const mp::Profile p = mp::stomp(odd, 16);
    EXPECT_EQ(p.distance[110], 0.0);  // constant windows find each other
    EXPECT_EQ(p.index[410], -1);      // windows over the NaN have no neighbour
    // Windows 405 to 421 contain point 420 or 421, because 420 - 15 = 405. None of them may be
    // named as a neighbour; the -1 entries pass the first test.
    for (auto j : p.index) EXPECT_TRUE(j < 405 || j > 421);
}

TEST(MatrixProfile, SameBitsAtEveryThreadCount) {
    const std::vector<double> x = walk(3000, 11);
    mp::Profile one, eight, s1, s8, r1, r8;
    {
        ThreadCap cap(1);
        one = mp::stomp(x, 32);
        s1 = mp::stamp(x, 32, 0.3, 0);
        r1 = mp::scrimp_plus_plus(x, 32, 0.25, 0);
    }
    {
        ThreadCap cap(8);
        eight = mp::stomp(x, 32);
        s8 = mp::stamp(x, 32, 0.3, 8);
        r8 = mp::scrimp_plus_plus(x, 32, 0.25, 0);
    }
    // Distances are compared with == on purpose: splitting the work among threads must not change
    // the order in which rounded values are combined.
    EXPECT_EQ(one.distance, eight.distance);
    EXPECT_EQ(one.index, eight.index);
    EXPECT_EQ(s1.distance, s8.distance);
    EXPECT_EQ(s1.index, s8.index);
    EXPECT_EQ(r1.distance, r8.distance);
    // several tiles of rows and columns: STOMP equals the exact rows of STAMP at 1.0
    const mp::Profile rows = mp::stamp(x, 32, 1.0, 0);
    for (std::size_t i = 0; i < one.distance.size(); ++i) EXPECT_NEAR(one.distance[i], rows.distance[i], 1e-8) << i;
    // partial answers are upper bounds of the exact one
    for (std::size_t i = 0; i < one.distance.size(); ++i) {
        // A partial run takes its minimum over fewer pairs, so it cannot fall below the exact
        // distance. The 1e-9 allows for rounding between the algorithms.
        EXPECT_GE(s1.distance[i], one.distance[i] - 1e-9);
        EXPECT_GE(r1.distance[i], one.distance[i] - 1e-9);
    }
}

TEST(MatrixProfile, RangeChecks) {
    const std::vector<double> x = walk(100, 1);
    EXPECT_THROW(mp::stomp(x, 1), EngineError);
    // With 100 points the longest accepted window is 50, half the series, and 51 is refused. The
    // shortest length tried here, 1, is refused as well.
    EXPECT_THROW(mp::stomp(x, 51), EngineError);
    EXPECT_NO_THROW(mp::stomp(x, 50));
    EXPECT_THROW(mp::stamp(x, 8, 0.0), EngineError);
    EXPECT_THROW(mp::stamp(x, 8, 1.5), EngineError);
    EXPECT_THROW(mp::scrimp_plus_plus(x, 8, -0.1, -1), EngineError);
    // NaN fails ordinary comparisons, so a range check written as two rejections would let it
    // through; it has to be refused like a value out of range.
    EXPECT_THROW(mp::scrimp_plus_plus(x, 8, std::nan(""), -1), EngineError);
    try {
        mp::stomp(x, 60);
        FAIL();
    } catch (const EngineError &e) {
        EXPECT_NE(std::string(e.what()).find("m = 60"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("n = 100"), std::string::npos);
    }
}

TEST(MatrixProfile, SlidingDotByFftAndDirectlyAgree) {
    const std::vector<double> x = walk(5000, 3);
    for (std::size_t m : {4, 1500}) {
        zentra::engine::fft::SlidingDot dot(x.data(), x.size(), m);
        EXPECT_EQ(dot.uses_fft(), m == 1500);
        std::vector<double> out(x.size() - m + 1);
        // The query is taken from the series itself at 17, so out[17] is its sum of squares.
        dot.dots(x.data() + 17, out.data());
        // A direct product costs m steps, so a sample is checked: for m = 1500 there are 3501
        // outputs and the stride of 97 visits 37 of them.
        for (std::size_t j = 0; j < out.size(); j += 97) {
            double s = 0.0;
            for (std::size_t q = 0; q < m; ++q) s += x[17 + q] * x[j + q];
            EXPECT_NEAR(out[j], s, 1e-9 * std::max(1.0, std::fabs(s)));
        }
    }
}

TEST(RealFFT, EqualsTheDirectTransformAndInvertsIt) {
    for (std::size_t n : {2, 4, 8, 64, 512}) {
        const std::vector<double> x = walk(n, n);
        // The transform keeps n / 2 + 1 bins, because the spectrum of real input is conjugate
        // symmetric and the remaining bins follow from these.
        zentra::engine::fft::RealFFT f(n);
        std::vector<std::complex<double>> X(n / 2 + 1);
        f.forward(x.data(), X.data());
        for (std::size_t k = 0; k <= n / 2; ++k) {
            std::complex<double> want = 0.0;
            // Reducing k * t modulo n keeps the angle within one turn, so the reference does not
            // lose digits to large arguments. For n = 512, k = 256 and t = 511 the product 130816
            // reduces to 256, an angle of -pi.
            for (std::size_t t = 0; t < n; ++t)
                want += x[t] * std::polar(1.0, -2 * M_PI * static_cast<double>((k * t) % n) / static_cast<double>(n));
            EXPECT_NEAR(std::abs(X[k] - want), 0.0, 1e-12 * static_cast<double>(n) * 10) << n << " " << k;
        }
        std::vector<double> back(n);
        // The inverse has to include the 1/n factor, since the result is compared with x directly.
        f.inverse(X.data(), back.data());
        for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(back[t], x[t], 1e-12 * 50) << n;
    }
    // The sizes above are powers of two; 12 is even but not one, and is refused.
    EXPECT_THROW(zentra::engine::fft::RealFFT(12), EngineError);
}

TEST(MatrixProfile, FlussArcCurve) {
    // two arcs 0 <-> 3, 1 -> 2, and no arc from 4
    const std::vector<double> c = mp::fluss({3, 2, 1, 0, -1}, -1);
    const double L = 5.0;
    // The count of arcs expected over p for random neighbours among L positions. At p = 1 it is
    // 1.6, so 2 / 1.6 is capped at 1; at p = 2 it is 2.4, which gives 2 / 2.4 = 0.83. Arcs 0 to 3
    // and 3 to 0 pass over both positions, while those between 1 and 2 have no position strictly
    // inside.
    auto ideal = [&](double p) { return 2 * p * (L - p) / L; };
    EXPECT_EQ(c[0], 1.0);  // zero ideal count
    EXPECT_DOUBLE_EQ(c[1], std::min(1.0, 2.0 / ideal(1)));
    EXPECT_DOUBLE_EQ(c[2], std::min(1.0, 2.0 / ideal(2)));
    EXPECT_DOUBLE_EQ(c[3], std::min(1.0, 0.0 / ideal(3)));
    // Neighbour 5 does not exist in a profile of three entries.
    EXPECT_THROW(mp::fluss({5, 0, 0}, -1), EngineError);
    const std::vector<double> edged = mp::fluss(std::vector<std::int64_t>(30, 0), 2);
    for (std::size_t p = 0; p < 10; ++p) EXPECT_EQ(edged[p], 1.0);
}

TEST(KShape, ShapeBasedDistance) {
    std::vector<double> a(64), b(64), c(64);
    for (std::size_t t = 0; t < 64; ++t) {
        a[t] = std::sin(0.3 * t) + 0.1 * t;
        c[t] = std::cos(0.17 * t * t / 10);
    }
    // Adding 64 before subtracting 5 keeps the unsigned index from wrapping: b[0] is a[59] and
    // b[5] is a[0]. The rotation is circular, so the distance can reach 0 although the trend in a
    // jumps at the seam.
    for (std::size_t t = 0; t < 64; ++t) b[t] = a[(t + 64 - 5) % 64];  // a rotated 5 to the right
    EXPECT_NEAR(kshape::sbd(a, a), 0.0, 1e-12);
    EXPECT_NEAR(kshape::sbd(a, b), 0.0, 1e-12);
    EXPECT_NEAR(kshape::sbd(a, c), kshape::sbd(c, a), 1e-12);
    // A zero series has no norm to divide by; the distance is defined as 1 instead of coming out
    // as NaN.
    EXPECT_EQ(kshape::sbd(std::vector<double>(64, 0.0), a), 1.0);
    std::vector<double> aligned;
    kshape::sbd(a, b, &aligned);
    // Exact equality holds because the alignment moves values and does not recompute them.
    for (std::size_t t = 0; t < 64; ++t) EXPECT_EQ(aligned[t], a[t]);  // b rotated back
}

TEST(KShape, SeparatesSinesFromSquaresAtEveryThreadCount) {
    MultiSeries mts;
    std::mt19937_64 gen(5);
    std::normal_distribution<double> noise(0.0, 0.05);
    for (int s = 0; s < 12; ++s) {
        Series x;
        for (int t = 0; t < 80; ++t) {
            // The shift s % 6 gives the sines shifts 0, 2 and 4 and the squares 1, 3 and 5, so the
            // clusters must be found in spite of the phase.
            const double u = t + s % 6;  // shifted sines (period 40) and square waves (period 20)
            const double square = std::sin(2 * M_PI * u / 20.0) >= 0 ? 1.0 : -1.0;
            x.ticks.push_back(t);
            x.values.push_back((s % 2 == 0 ? std::sin(2 * M_PI * u / 40.0) : square) + noise(gen));
        }
        mts.members.push_back(x);
    }
    const auto rows = kshape::members(mts, {});
    kshape::Result one, eight;
    {
        ThreadCap cap(1);
        one = kshape::run(rows, 2, 4, true, kshape::Strategy::PlusPlus);
    }
    {
        ThreadCap cap(8);
        eight = kshape::run(rows, 2, 4, true, kshape::Strategy::PlusPlus);
    }
    EXPECT_EQ(one.labels, eight.labels);
    EXPECT_EQ(one.inertia, eight.inertia);
    // Label numbers are arbitrary, so membership is tested against series 0: even series must
    // share its label and odd ones must not.
    for (int s = 0; s < 12; ++s) EXPECT_EQ(one.labels[s] == one.labels[0], s % 2 == 0) << s;
    // The route chosen by the false flag has to reach the same labels as the one used above.
    const kshape::Result power = kshape::run(rows, 2, 4, false, kshape::Strategy::PlusPlus);
    EXPECT_EQ(power.labels, one.labels);
    const kshape::Result ex = kshape::explore(rows, 2, 4, 1, true, kshape::Strategy::Zero);
    EXPECT_TRUE(ex.explored);
    EXPECT_EQ(ex.scores.size(), 3u);  // k = 2, 3, 4 (1 skipped)
    EXPECT_EQ(ex.scores.front().first, 2);
    const kshape::Result back = kshape::Result::from_bytes(ex.to_bytes());
    EXPECT_EQ(back.labels, ex.labels);
    EXPECT_EQ(back.scores, ex.scores);
}

TEST(KShape, MemberChecks) {
    MultiSeries mts;
    mts.members.push_back(make_series({0, 1, 2}, {1, 2, 3}));
    mts.members.push_back(make_series({0, 1}, {1, 2}));
    try {
        // The names are passed already quoted and must appear in the message with their lengths,
        // so a user can tell which member is too short.
        kshape::members(mts, {"'a'", "'b'"});
        FAIL();
    } catch (const EngineError &e) {
        const std::string t = e.what();
        EXPECT_NE(t.find("'a' has 3"), std::string::npos) << t;
        EXPECT_NE(t.find("'b' has 2"), std::string::npos) << t;
    }
    mts.members[1] = make_series({0, 1, 2}, {1, std::nan(""), 3});
    EXPECT_THROW(kshape::members(mts, {}), EngineError);
    mts.members[1] = make_series({5, 6, 7}, {4, 4, 4});  // ticks are not compared; constant -> zeros
    const auto rows = kshape::members(mts, {});
    EXPECT_EQ(rows[1], std::vector<double>(3, 0.0));
    // Two rows allow one or two clusters, so 0 and 3 are refused. The next calls refuse a count of
    // 0 in the fourth line's place and a range that runs to 5.
    EXPECT_THROW(kshape::run(rows, 0, 1, true, kshape::Strategy::Zero), EngineError);
    EXPECT_THROW(kshape::run(rows, 3, 1, true, kshape::Strategy::Zero), EngineError);
    EXPECT_THROW(kshape::run(rows, 1, 0, true, kshape::Strategy::Zero), EngineError);
    EXPECT_THROW(kshape::explore(rows, 1, 5, 3, true, kshape::Strategy::Zero), EngineError);
}

TEST(SequenceMatcher, LexicographicallySmallestMatchUnderTheGap) {
    using seq::Item;
    // Builds one observation from each inner list, so {2, 1} is a single observation holding two
    // items.
    auto items = [](std::initializer_list<std::initializer_list<double>> rows) {
        std::vector<std::vector<Item>> out;
        for (auto r : rows) {
            std::vector<Item> v;
            for (double d : r) v.emplace_back(d);
            out.push_back(v);
        }
        return out;
    };
    seq::ItemSetSequence s{{{Item{1.0}}, {Item{2.0}}}};
    // greedy leftmost would take the 1 at 0 and then find no 2 within one gap
    const auto obs = items({{1}, {0}, {0}, {1}, {0}, {2}});
    // A gap of 1 allows one observation between consecutive matches. The 1 at position 3 reaches
    // the 2 at 5 across position 4, while the 1 at 0 has four in between. With -1 there is no
    // limit and 0, 5 is the smallest answer; with 0 the matches must be adjacent, and no 1 stands
    // directly before the 2.
    EXPECT_EQ(seq::match(seq::make_subsequence(1), s, obs), (std::vector<std::size_t>{3, 5}));
    EXPECT_EQ(seq::match(seq::make_subsequence(-1), s, obs), (std::vector<std::size_t>{0, 5}));
    EXPECT_FALSE(seq::match(seq::make_subsequence(0), s, obs));
    EXPECT_THROW(seq::make_subsequence(-2), EngineError);
    // an empty item-set is in every observation; item-sets must be contained in one observation
    seq::ItemSetSequence t{{{}, {Item{1.0}, Item{2.0}}}};
    // The order of items within an observation does not matter: {2, 1} contains {1, 2}. In the
    // next call the two values occur in separate observations, so there is no match.
    EXPECT_EQ(seq::match(seq::make_subsequence(-1), t, items({{1}, {2, 1}})), (std::vector<std::size_t>{0, 1}));
    EXPECT_FALSE(seq::match(seq::make_subsequence(-1), t, items({{1}, {2}, {1}})));
    const seq::ItemSetSequence back = seq::ItemSetSequence::from_bytes(t.to_bytes());
    EXPECT_EQ(back.itemsets, t.itemsets);
}
