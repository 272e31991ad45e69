// Kernels of the small-data windowed estimators: lag and lead layouts, row statistics,
// and the bookkeeping of the rolling forecasts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zentra/smalldata/kernels.hpp"

using namespace zentra::smalldata;

namespace {

const double N = std::numeric_limits<double>::quiet_NaN();

// NaN never equals itself, so expected NaNs are matched by position. The size check returns from
// this helper alone, before the loop could index past the shorter vector; the calling test carries
// on.
void expect_same(const std::vector<double> &got, const std::vector<double> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
        else
            EXPECT_DOUBLE_EQ(got[i], want[i]) << "at " << i;
    }
}

TEST(SmallDataLayouts, LagBlocksOldestFirst) {
    const std::vector<double> x{0, 1, 2, 3, 4, 5};  // 3 rows x 2 columns
    std::vector<double> out(3 * 4);
    // Output row t holds input row t - 1, then row t. Row 0 has no predecessor, so its first block
    // is NaN.
    lag_blocks(x.data(), 3, 2, 2, out.data());
    expect_same(out, {N, N, 0, 1, 0, 1, 2, 3, 2, 3, 4, 5});
}

TEST(SmallDataLayouts, LeadBlocksNextRowFirst) {
    const std::vector<double> x{1, 2, 3};
    std::vector<double> out(3 * 2);
    lead_blocks(x.data(), 3, 1, 2, out.data());
    expect_same(out, {2, 3, 3, N, N, N});
}

TEST(SmallDataLayouts, CompleteRowsAcrossBlocks) {
    const std::vector<double> a{1, N, 2, 3, 4, 5};
    const std::vector<double> b{1, 2, N};
    std::vector<char> keep;
    // The first call sizes the empty mask and the second only clears further rows: row 0 falls to
    // the NaN in a, row 2 to the one in b. Reusing a mask from another table would therefore carry
    // its exclusions along.
    mark_complete(a.data(), 3, 2, keep);
    mark_complete(b.data(), 3, 1, keep);
    EXPECT_EQ(keep, (std::vector<char>{0, 1, 0}));
    std::vector<double> out(2);
    EXPECT_EQ(take_rows(a.data(), 3, 2, keep, out.data()), 1);
    expect_same(out, {2, 3});
}

TEST(SmallDataRows, StatisticsAndZeroSpread) {
    const std::vector<double> x{1, 2, 3, 5, 5, 5, 0.1, 0.1, 0.1};
    std::vector<double> mu(3), sd(3);
    std::vector<std::int64_t> zero;
    // The spread divides by the count, not the count less one: sqrt(2 / 3) for {1, 2, 3}. A row
    // without spread gets 1 in place of 0 and its index is listed in zero, so that standardise can
    // divide by it.
    row_stats(x.data(), 3, 3, mu.data(), sd.data(), zero);
    EXPECT_DOUBLE_EQ(mu[0], 2.0);
    EXPECT_DOUBLE_EQ(sd[0], std::sqrt(2.0 / 3.0));
    EXPECT_DOUBLE_EQ(sd[1], 1.0);
    // 0.1 + 0.1 + 0.1 is not 0.3: the row keeps a tiny spread, as numpy computes it
    EXPECT_EQ(zero, (std::vector<std::int64_t>{1}));
    std::vector<double> out(9);
    standardise(x.data(), 3, 3, mu.data(), sd.data(), 3, 3, out.data());
    EXPECT_DOUBLE_EQ(out[2], 1.0 / std::sqrt(2.0 / 3.0));
    std::vector<double> back(3);
    // One column of three rows, each mapped back with its own row's mean and spread: the first
    // returns to 3, and the 0 of the constant row to its mean, 5.
    const std::vector<double> y{out[2], 0.0, 0.0};
    unstandardise(y.data(), 3, mu.data(), sd.data(), 3, 3, back.data());
    EXPECT_DOUBLE_EQ(back[0], 3.0);
    EXPECT_DOUBLE_EQ(back[1], 5.0);
}

TEST(SmallDataRows, Broadcasting) {
    EXPECT_EQ(broadcast_rows(4, 4), 4);
    EXPECT_EQ(broadcast_rows(4, 1), 4);
    EXPECT_EQ(broadcast_rows(1, 3), 3);
    EXPECT_EQ(broadcast_rows(2, 3), -1);
}

TEST(SmallDataRolling, RollBlocksFeedsTargetsAndNextExogenousValues) {
    // two window rows of two blocks, q = 3 (columns: exog, target, exog)
    const std::vector<double> xt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<double> yt{50, 60};
    const std::vector<std::int64_t> targets{1}, exog{0, 2};
    const std::vector<double> fut{-1, -2};
    std::vector<double> out(12);
    // Each row drops its oldest block, and its new last block is that of the next window row with
    // the target replaced by the prediction: {10, 11, 12} becomes {10, 50, 12}. The last row has
    // no successor, so its exogenous values come from fut.
    roll_blocks(xt.data(), 2, 6, 3, yt.data(), 1, targets, exog, fut.data(), out.data());
    expect_same(out, {4, 5, 6, 10, 50, 12, 10, 11, 12, -1, 60, -2});
}

TEST(SmallDataRolling, SegmentsWithLookAhead) {
    // 3 table rows x 1 column, lookback 1, lookahead 1: segments of 3 rows
    const std::vector<double> x{10, 11, 12};
    std::vector<double> seg(3 * 3);
    fill_segments(x.data(), 3, 1, 3, 1, seg.data());
    expect_same(seg, {N, 10, 11, 10, 11, 12, 11, 12, N});
    const std::vector<double> yt{1, 2, 3};
    const std::vector<std::int64_t> targets{0}, none;
    // The move happens inside each segment: {N, 10, 11} shifts to {10, 11, 11}, and the prediction
    // 1 then overwrites the middle. With no exogenous columns the future values may be null.
    move_segments(seg.data(), 3, 3, 1, 1, yt.data(), 1, targets, none, nullptr);
    // moved by one row, the prediction at the new current row, the final row kept
    expect_same(seg, {10, 1, 11, 11, 2, 12, 12, 3, N});
}

TEST(SmallDataRolling, SegmentsOfATableShorterThanTheWindow) {
    const std::vector<double> x{7};
    std::vector<double> seg(3);
    fill_segments(x.data(), 1, 1, 3, 1, seg.data());
    expect_same(seg, {N, 7, N});
    std::vector<double> plain(3);
    // Without look-ahead the current row sits in the last slot, so both earlier slots are padding.
    fill_segments(x.data(), 1, 1, 3, 0, plain.data());
    expect_same(plain, {N, N, 7});
}

TEST(SmallDataRolling, AdvanceLagBlocks) {
    std::vector<double> x{0, 1, 2, 10, 11, 12};  // a0 a1 a2 b0 b1 b2
    const std::vector<double> p{100, 200};
    std::vector<double> out(6);
    // Here the lags are grouped by column, oldest first, so each group of three shifts on its own
    // and takes its own prediction at the end. Shifting the whole row at once would move b0 into
    // the lags of a.
    advance_lag_blocks(x.data(), 1, 6, 3, p.data(), 2, out.data());
    expect_same(out, {1, 2, 100, 11, 12, 200});
}

}  // namespace
