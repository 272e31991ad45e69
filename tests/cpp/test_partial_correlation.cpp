/*
 * Checks the partial correlation test and the legacy shuffle against independent calculations.
 * Seeded noise columns are wrapped as strided references, the first two being the tested pair and
 * the rest the conditioning set. The coefficient is compared with a Pearson correlation, taken on
 * regression residuals when there is a condition. Degenerate inputs must raise the test's own
 * error. The shuffle is driven by a scripted word source, which makes the number of draws and the
 * resulting order predictable by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "zentra/causal/partial_correlation.hpp"

namespace zc = zentra::causal;

namespace {

std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> d;
    std::vector<double> v(n);
    for (double &x : v) x = d(g);
    return v;
}

// The reference has stride 1 and only points into `v`, so the vector must outlive it and must not
// be resized meanwhile.
zc::ColumnRef column(const std::vector<double> &v) { return {v.data(), 1}; }

// Pearson correlation in two passes, means first. A constant column would give 0 / 0, so callers
// pass varying data.
double correlation(const std::vector<double> &a, const std::vector<double> &b) {
    const double n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
    ma /= n, mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

// residual of a on b (simple regression with intercept)
std::vector<double> residual(const std::vector<double> &a, const std::vector<double> &b) {
    const double n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
    ma /= n, mb /= n;
    double sab = 0, sbb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sab += (a[i] - ma) * (b[i] - mb), sbb += (b[i] - mb) * (b[i] - mb);
    std::vector<double> r(a.size());
    // Removing the mean and the slope sab / sbb times the centred `b` leaves the part of `a` that
    // `b` cannot explain linearly.
    for (std::size_t i = 0; i < a.size(); ++i) r[i] = a[i] - ma - sab / sbb * (b[i] - mb);
    return r;
}

}  // namespace

TEST(PartialCorrelation, StudentTailKnownQuantile) {
    EXPECT_NEAR(zc::student_two_sided(2.228138851986, 10), 0.05, 1e-11);
    // The tail is two-sided, so the sign of the statistic must not matter.
    EXPECT_NEAR(zc::student_two_sided(-2.228138851986, 10), 0.05, 1e-11);
    EXPECT_DOUBLE_EQ(zc::student_two_sided(0.0, 5), 1.0);
}

TEST(PartialCorrelation, UnconditionalIsPearson) {
    auto x = noise(200, 1), y = noise(200, 2);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += 0.3 * x[i];
    std::vector<zc::ColumnRef> cols{column(x), column(y)};
    const auto res = zc::partial_correlation_test(cols, 200);
    const double r = correlation(x, y);
    EXPECT_NEAR(res.r, r, 1e-13);
    // Two degrees of freedom go to the pair itself: 200 - 2 = 198.
    EXPECT_EQ(res.df, 198);
    EXPECT_NEAR(res.pvalue, zc::student_two_sided(r * std::sqrt(198 / (1 - r * r)), 198), 1e-15);
}

TEST(PartialCorrelation, ConditionalEqualsResidualCorrelationAndIgnoresCollinearCopies) {
    auto z = noise(300, 3), x = noise(300, 4), y = noise(300, 5);
    // x is updated before y reads it, so y depends on z directly and through x. The 0.1 * x term
    // leaves a real link between x and y once z is removed.
    for (std::size_t i = 0; i < z.size(); ++i) x[i] += z[i], y[i] += 2 * z[i] + 0.1 * x[i];
    const double r = correlation(residual(x, z), residual(y, z));
    std::vector<zc::ColumnRef> cols{column(x), column(y), column(z)};
    const auto one = zc::partial_correlation_test(cols, 300);
    EXPECT_NEAR(one.r, r, 1e-12);
    EXPECT_EQ(one.df, 297);
    // a copy and a scaled copy of z add no information, but count as conditioning columns
    std::vector<double> z2(z);
    // Scaling and shifting adds no direction once an intercept is fitted, so z2 is collinear with
    // z.
    for (double &v : z2) v = 3 * v + 1;
    std::vector<zc::ColumnRef> dup{column(x), column(y), column(z), column(z), column(z2)};
    const auto three = zc::partial_correlation_test(dup, 300);
    EXPECT_NEAR(three.r, r, 1e-12);
    // The degrees of freedom count columns, not rank: 300 - 2 - 3 = 295, although the three
    // conditions span one direction.
    EXPECT_EQ(three.df, 295);
}

TEST(PartialCorrelation, StridedColumnsAndLagOffsets) {
    // two interleaved columns of a row-major table, the second read one row later
    std::vector<double> table(2 * 50);
    auto a = noise(50, 6), b = noise(50, 7);
    for (std::size_t r = 0; r < 50; ++r) table[2 * r] = a[r], table[2 * r + 1] = b[r];
    // The second column starts at element 3, which is row 1, column 1.
    std::vector<zc::ColumnRef> cols{{table.data(), 2}, {table.data() + 2 + 1, 2}};
    // Only 49 pairs exist at this lag: the last read is element 3 + 2 * 48 = 99, the end of the
    // table, and a 50th would run past it.
    const auto res = zc::partial_correlation_test(cols, 49);
    std::vector<double> a0(a.begin(), a.end() - 1), b1(b.begin() + 1, b.end());
    EXPECT_NEAR(res.r, correlation(a0, b1), 1e-13);
}

TEST(PartialCorrelation, DegenerateCasesRaise) {
    auto x = noise(10, 8), y = noise(10, 9), z = noise(10, 10);
    std::vector<double> c(10, 4.0);
    std::vector<zc::ColumnRef> few{column(x), column(y), column(z)};
    EXPECT_NO_THROW(zc::partial_correlation_test(few, 4));  // df = 1
    // Three rows with one condition leave 3 - 2 - 1 = 0 degrees of freedom, one fewer than the
    // smallest case accepted above.
    EXPECT_THROW(zc::partial_correlation_test(few, 3), zc::TestError);
    std::vector<zc::ColumnRef> constant{column(c), column(y)};
    EXPECT_THROW(zc::partial_correlation_test(constant, 10), zc::TestError);
    // Conditioning on x itself leaves x with no residual variance, so no correlation can be
    // formed.
    std::vector<zc::ColumnRef> explained{column(x), column(y), column(x)};
    EXPECT_THROW(zc::partial_correlation_test(explained, 10), zc::TestError);
    std::vector<double> bad(x);
    bad[3] = NAN;
    std::vector<zc::ColumnRef> nan_cols{column(bad), column(y)};
    EXPECT_THROW(zc::partial_correlation_test(nan_cols, 10), zc::TestError);
    // perfectly correlated columns: p = 0
    std::vector<zc::ColumnRef> same{column(x), column(x)};
    // With r = 1 the factor 1 - r * r vanishes and the statistic is unbounded; this must end as p
    // = 0 and not as an error.
    EXPECT_EQ(zc::partial_correlation_test(same, 10).pvalue, 0.0);
}

namespace {
// Random source that replays a fixed list of words and counts how many were taken.
struct Scripted {
    std::vector<std::uint32_t> words;
    std::size_t next = 0;
};
std::uint32_t next32(void *st) {
    auto *s = static_cast<Scripted *>(st);
    // `at` throws once the list is used up, so a shuffle that draws too often fails here instead
    // of reading beyond the script.
    return s->words.at(s->next++);
}
std::uint64_t next64(void *st) { return next32(st); }
}  // namespace

TEST(LegacyShuffle, MaskedRejectionAndSwapsFromTheEnd) {
    // n = 4: draws for i = 3 (mask 3), 2 (mask 3: 3 rejected), 1 (mask 1)
    Scripted s{{0xFFFFFFF1u, 0x3u, 0x2u, 0x0u}};
    zc::BitGenerator bg{&s, next64, next32, nullptr, nullptr};
    std::int64_t pos[4] = {0, 1, 2, 3};
    zc::legacy_shuffle(bg, pos, 4);
    // Three swaps take four words. The first masks to 0xFFFFFFF1 & 3 = 1, the second to 3, which
    // exceeds i = 2 and is drawn again, and the others give 2 and 0.
    EXPECT_EQ(s.next, 4u);
    // i=3 <-> j=1: 0 3 2 1; i=2 <-> j=2: same; i=1 <-> j=0: 3 0 2 1
    EXPECT_EQ(pos[0], 3);
    EXPECT_EQ(pos[1], 0);
    EXPECT_EQ(pos[2], 2);
    EXPECT_EQ(pos[3], 1);
    Scripted none{{}};
    zc::BitGenerator bg2{&none, next64, next32, nullptr, nullptr};
    // A single element needs no swap, so no word is drawn and the null position array is not
    // touched.
    zc::legacy_shuffle(bg2, nullptr, 1);
    EXPECT_EQ(none.next, 0u);
}
