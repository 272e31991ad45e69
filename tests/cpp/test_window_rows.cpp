/*
 * Checks the window feature rows against direct computations, and the sums beneath them against
 * numpy's order of addition. A RowPlan lists the operations, and each output row holds their
 * results in the order they were added, one column's block after another. The same plan is run
 * over sliding columns and over windows copied out as blocks, with different thread counts, and
 * the outputs must agree bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "zentra/features/window_rows.hpp"
#include "zentra/features/window_stats.hpp"

using namespace zentra::features;

namespace {

std::vector<double> random_values(std::size_t n, unsigned seed, bool with_ties) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> d;
    std::vector<double> v(n);
    // Rounding twice the draw leaves a few small whole numbers, so windows hold many equal values.
    for (double &x : v) x = with_ties ? std::round(d(gen) * 2.0) : d(gen) * 10.0;
    return v;
}

}  // namespace

TEST(WindowRows, SlidingOrderStatisticsMatchASortPerWindow) {
    // ties and repeated values exercise the sorted window's removal and insertion
    for (bool ties : {false, true})
        for (std::size_t L : {1u, 2u, 5u, 8u, 13u}) {
            const std::vector<double> col = random_values(300, 11 + L, ties);
            RowPlan plan;
            for (RowOp op : {RowOp::pd_median, RowOp::pd_min, RowOp::pd_max, RowOp::quantile_25, RowOp::quantile_75})
                plan.add(op, 1);
            // Only full windows count: 300 values with L = 13 give 288.
            const std::size_t W = col.size() - L + 1;
            std::vector<double> out(W * plan.per_column, -1.0);
            const double *cols[] = {col.data()};
            window_feature_rows(cols, L, W, plan, out.data(), plan.per_column, 3);
            for (std::size_t w = 0; w < W; ++w) {
                std::vector<double> s(col.begin() + w, col.begin() + w + L);
                std::sort(s.begin(), s.end());
                // An even length averages the two middle values: L = 8 takes s[3] and s[4], while
                // L = 5 takes s[2] alone.
                const double median = L % 2 ? s[L / 2] : (s[L / 2 - 1] + s[L / 2]) / 2.0;
                const double *row = out.data() + w * plan.per_column;
                EXPECT_EQ(row[0], median) << L << " " << w;
                EXPECT_EQ(row[1], s.front());
                EXPECT_EQ(row[2], s.back());
                EXPECT_EQ(row[3], quantile_sorted(s, 0.25));
                EXPECT_EQ(row[4], quantile_sorted(s, 0.75));
            }
        }
}

TEST(WindowRows, BlocksAndSlidingWindowsAgreeForEveryThreadCount) {
    const std::size_t L = 6, C = 2, n = 200, W = n - L + 1;
    const std::vector<double> a = random_values(n, 1, false), b = random_values(n, 2, true);
    RowPlan plan;
    for (RowOp op : {RowOp::pd_mean, RowOp::pd_std, RowOp::pd_skew, RowOp::pd_kurt, RowOp::identity,
                     RowOp::trend_slope, RowOp::pd_median})
        plan.add(op, op_width(op, L));
    const double *cols[] = {a.data(), b.data()};
    std::vector<double> blocks(W * C * L);
    for (std::size_t w = 0; w < W; ++w) {
        // Window w of column c starts at (w * C + c) * L, so window 1 of the second column starts
        // at 18.
        std::copy(a.begin() + w, a.begin() + w + L, blocks.begin() + (w * C) * L);
        std::copy(b.begin() + w, b.begin() + w + L, blocks.begin() + (w * C + 1) * L);
    }
    const std::size_t width = C * plan.per_column;
    std::vector<double> one(W * width), many(W * width), from_blocks(W * width);
    window_feature_rows(cols, L, W, plan, one.data(), width, 1);
    window_feature_rows(cols, L, W, plan, many.data(), width, 4);
    window_feature_rows_blocks(blocks.data(), C, L, W, plan, from_blocks.data(), width, 2);
    // Exact equality also requires that no result is NaN, since NaN never equals itself.
    EXPECT_EQ(one, many);
    EXPECT_EQ(one, from_blocks);
    EXPECT_EQ(one[plan.per_column + 4], b[0]);  // column 1's identity block starts with its first value
}

TEST(WindowRows, PandasRulesForShortAndConstantWindows) {
    RowPlan plan;
    for (RowOp op : {RowOp::pd_std, RowOp::pd_var, RowOp::pd_skew, RowOp::pd_kurt, RowOp::pd_count}) plan.add(op, 1);
    // The window length is the length of x and there is one window, so the single row describes
    // the whole input.
    auto row = [&](std::vector<double> x) {
        std::vector<double> out(plan.per_column);
        const double *cols[] = {x.data()};
        window_feature_rows(cols, x.size(), 1, plan, out.data(), plan.per_column, 1);
        return out;
    };
    // One value is too few for any of the four spread and shape statistics, yet it is still
    // counted.
    std::vector<double> r = row({2.0});
    EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[1]) && std::isnan(r[2]) && std::isnan(r[3]));
    EXPECT_EQ(r[4], 1.0);
    // Three values are enough for skewness, but kurtosis needs four.
    r = row({1.0, 2.0, 4.0});
    EXPECT_FALSE(std::isnan(r[2]));
    EXPECT_TRUE(std::isnan(r[3]));
    // With no spread, skewness and kurtosis would be 0 / 0; the expected result is 0, not NaN.
    r = row({3.0, 3.0, 3.0, 3.0, 3.0});
    EXPECT_EQ(r[0], 0.0);
    EXPECT_EQ(r[2], 0.0);
    EXPECT_EQ(r[3], 0.0);
}

TEST(WindowRows, NumpySumIsPairwise) {
    // below 8 values: in order; from 8: eight running sums, then the rest in order
    const std::vector<double> small{1e16, 1.0, -1e16, 1.0};
    // Doubles near 1e16 are 2 apart, so 1e16 + 1 rounds back to 1e16 and the ordered sum is 1,
    // although the exact one is 2.
    EXPECT_EQ(numpy_sum(small.data(), small.size()), ((1e16 + 1.0) - 1e16) + 1.0);
    std::vector<double> v(9, 1.0);
    v[0] = 1e16;
    v[8] = -1e16;
    const double r0 = 1e16, rest = 1.0;
    // The pairs give 1e16, then 1e16 + 2, then 1e16 + 6, so the result is 6. Adding strictly in
    // order would lose each 1 and give 0.
    EXPECT_EQ(numpy_sum(v.data(), v.size()), (((r0 + rest) + (rest + rest)) + ((rest + rest) + (rest + rest))) - 1e16);
    EXPECT_EQ(numpy_sum(v.data(), 0), 0.0);
}
