// The episode loop: rows ordered by (episode, time) with missing ids dropped and missing
// times last, and the shared sorted copy giving what each calculator gives on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "zentra/features/episode_rows.hpp"

namespace ep = zentra::features::episodes;

namespace {
// Checks how rows are grouped into episodes and whether calculators run together agree with each
// one run alone. order_rows turns episode codes and time keys into a row order plus start offsets,
// and compute_cells takes such offsets with columns laid out in episode order. The batch test
// passes a single episode covering the whole column, so its cells line up with the list of
// calculators.
const double kNaN = std::nan("");

// Two NaN results count as equal, which a plain comparison would reject; the kind, the warning
// flag and the integer must match exactly.
bool same(const ep::Cell &a, const ep::Cell &b) {
    if (a.kind != b.kind || a.warned != b.warned || a.integer != b.integer) return false;
    return a.real == b.real || (std::isnan(a.real) && std::isnan(b.real));
}
}  // namespace

TEST(EpisodeRows, OrderByEpisodeThenTime) {
    const std::vector<std::int64_t> codes = {1, 0, -1, 1, 0, 0, 1};
    const std::vector<double> time = {2.0, kNaN, 0.0, 1.0, 5.0, 3.0, 1.0};
    ep::TimeKeys keys;
    keys.real = time;
    std::vector<std::int64_t> order, starts;
    ep::order_rows(codes, 2, keys, order, starts);
    // There is one more offset than episodes: episode e covers order[starts[e]] up to, not
    // including, order[starts[e + 1]]. Row 2 has code -1 and is dropped, so the last offset is 6
    // for 7 rows.
    EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 3, 6}));
    // episode 0: times 3 (row 5), 5 (row 4), NaN (row 1); episode 1: 1 (row 3), 1 (row 6, stable), 2 (row 0)
    EXPECT_EQ(order, (std::vector<std::int64_t>{5, 4, 1, 3, 6, 0}));
}

TEST(EpisodeRows, IntegerTimesWithMissingMark) {
    const std::vector<std::int64_t> codes = {0, 0, 0, 0};
    const std::vector<std::int64_t> time = {-1, 2, 0, 2};
    ep::TimeKeys keys;
    keys.whole = time;
    // -1 is the smallest number in the column, yet it marks a missing time and must sort last.
    // Rows 1 and 3 tie at time 2 and keep their order.
    keys.missing = -1;
    keys.has_missing_mark = true;
    std::vector<std::int64_t> order, starts;
    ep::order_rows(codes, 1, keys, order, starts);
    EXPECT_EQ(order, (std::vector<std::int64_t>{2, 1, 3, 0}));
}

TEST(EpisodeRows, SharedSortedCopyEqualsEachCalculator) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> pick(-4, 4);
    for (std::size_t n : {1u, 5u, 63u, 64u, 300u}) {
        std::vector<double> x(n);
        // Values are quarters between -1 and 1, just nine levels, so longer columns are full of
        // the repeats that the duplicate calculators need. About one in nine entries is NaN.
        for (double &v : x) v = pick(rng) == 0 ? kNaN : pick(rng) * 0.25 + (pick(rng) == 1 ? -0.0 : 0.0);
        const std::vector<std::vector<double>> columns = {x};
        const std::vector<char> on = {1};
        const std::vector<std::int64_t> starts = {0, static_cast<std::int64_t>(n)};
        const std::vector<ep::Calc> all = {
            ep::Calc::pd_median, ep::Calc::percentage_of_reoccurring_datapoints,
            ep::Calc::percentage_of_reoccurring_values, ep::Calc::sum_of_reoccurring_values,
            ep::Calc::sum_of_reoccurring_data_points, ep::Calc::has_duplicate, ep::Calc::mean_change};
        std::vector<std::int16_t> calcs;
        for (ep::Calc c : all) calcs.push_back(static_cast<std::int16_t>(c));
        std::vector<ep::Cell> cells(calcs.size());
        ep::compute_cells(columns, on, starts, calcs, calcs.size(), cells);
        for (std::size_t k = 0; k < all.size(); ++k) {
            const ep::Cell alone = ep::compute(all[k], x);
            EXPECT_TRUE(same(cells[k], alone)) << "n " << n << " calculator " << k;
        }
        // the median by selection, when it is the only order calculator
        std::vector<std::int16_t> median = {static_cast<std::int16_t>(ep::Calc::pd_median)};
        std::vector<ep::Cell> one(1);
        ep::compute_cells(columns, on, starts, median, 1, one);
        EXPECT_TRUE(same(one[0], ep::compute(ep::Calc::pd_median, x))) << "n " << n;
    }
}
