// Lag views of the series imputers: the lag matrix and its two inverses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "zentra/imputation/lag_views.hpp"

using namespace zentra::imputation;

namespace {

const double N = std::numeric_limits<double>::quiet_NaN();

// The result has n - k + 1 lag rows of k * c doubles, each a run of k table rows. The count is
// unsigned, so k must not exceed n. Table row sizes are passed in bytes, hence c * sizeof(double).
std::vector<double> lags_of(const std::vector<double> &t, std::size_t n, std::size_t c, std::size_t k) {
    std::vector<double> out((n - k + 1) * k * c);
    lag_matrix(reinterpret_cast<const std::byte *>(t.data()), n, c * sizeof(double), k,
               reinterpret_cast<std::byte *>(out.data()));
    return out;
}

}  // namespace

TEST(LagViews, MatrixRowsAreConsecutiveTableRows) {
    const std::vector<double> t{0, 40, 1, 41, 2, 42, 3, 43};
    EXPECT_EQ(lags_of(t, 4, 2, 2), (std::vector<double>{0, 40, 1, 41, 1, 41, 2, 42, 2, 42, 3, 43}));
    EXPECT_EQ(lags_of(t, 4, 2, 4), t);
}

TEST(LagViews, BothInversesRestoreTheTableForEveryOrder) {
    const std::size_t n = 9, c = 3;
    std::vector<double> t(n * c);
    // Small integers keep sums of up to nine equal copies and their division exact in double, so
    // the round trip can be compared with EXPECT_EQ.
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(i * 7 % 11);
    for (std::size_t k = 1; k <= n; ++k) {
        const auto L = lags_of(t, n, c, k);
        std::vector<double> a(n * c), b(n * c);
        antidiagonal_mean(L.data(), k * c, n, c, k, a.data());
        nan_skipping_mean(L.data(), n - k + 1, k * c, k * c, c, b.data());
        EXPECT_EQ(a, t) << "order " << k;
        EXPECT_EQ(b, t) << "order " << k;
    }
}

TEST(LagViews, PlainMeanKeepsNanWhileTheOtherSkipsIt) {
    const std::vector<double> t{0, 1, 2, 3};
    auto L = lags_of(t, 4, 1, 2);  // rows (0,1) (1,2) (2,3)
    L[1] = 100;                    // the copy of cell 1 in row 0
    std::vector<double> a(4), b(4);
    antidiagonal_mean(L.data(), 2, 4, 1, 2, a.data());
    // Cell 1 is held twice, at L[1] and L[2], so the mean is (100 + 1) / 2 = 50.5.
    EXPECT_DOUBLE_EQ(a[1], 50.5);
    L[1] = N;
    antidiagonal_mean(L.data(), 2, 4, 1, 2, a.data());
    nan_skipping_mean(L.data(), 3, 2, 2, 1, b.data());
    EXPECT_TRUE(std::isnan(a[1]));
    // Only the copy at L[2], which is 1, is left to average.
    EXPECT_DOUBLE_EQ(b[1], 1.0);
    L[2] = N;  // both copies of cell 1 missing
    nan_skipping_mean(L.data(), 3, 2, 2, 1, b.data());
    EXPECT_TRUE(std::isnan(b[1]));
    // Cell 2 lives in L[3] and L[4], so losing both copies of cell 1 must not disturb it.
    EXPECT_DOUBLE_EQ(b[2], 2.0);
}

TEST(LagViews, WiderPitchLeavesTrailingColumnsUnread) {
    // lag rows of width 2 stored 3 apart, the third value never read
    const std::vector<double> L{0, 1, 99, 1, 2, 99, 2, 3, 99};
    std::vector<double> a(4);
    // The second argument is the distance between lag rows, here 3 for a width of 2. Cell 1 then
    // averages L[1] and L[3]; a pitch of 2 would take in a 99.
    antidiagonal_mean(L.data(), 3, 4, 1, 2, a.data());
    EXPECT_EQ(a, (std::vector<double>{0, 1, 2, 3}));
}
