/*
 * Pins down how events are placed on an even time grid and cut into windows. bucket_position picks
 * the bucket of a time, align_nearest keeps at most one row per bucket, plan_output thins runs of
 * empty buckets and window_index lists the rows of each window. In these index lists -1 marks a
 * place without a row.
 */
#include <gtest/gtest.h>

#include "zentra/events/event_grid.hpp"

namespace ev = zentra::events;

TEST(EventGrid, BucketRulesOnTenSecondGrid) {
    // grid 0, 10, 20, 30
    const double causal_in[] = {-5, 0, 9.99, 10, 29, 30, 45};
    const std::int64_t causal_out[] = {0, 0, 0, 1, 2, 3, 3};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(ev::bucket_position(causal_in[i], 0.0, 30.0, 10.0, 4, ev::BucketRule::causal), causal_out[i]);
    // Halves go to the even bucket: 5 gives 0, while 15 and 25 both give 2.
    const double near_in[] = {-1, 4, 5, 6, 15, 25, 26, 31};
    const std::int64_t near_out[] = {0, 0, 0, 1, 2, 2, 3, 3};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ev::bucket_position(near_in[i], 0.0, 30.0, 10.0, 4, ev::BucketRule::nearest), near_out[i]);
}

TEST(EventGrid, AlignmentKeepsNearestFirstOnTies) {
    const std::int64_t ts[] = {0, 3, 35};
    auto a = ev::align_nearest<std::int64_t>(ts, 3, 0, 10, 5, ev::BucketRule::causal);
    // The rows fall in buckets 0, 0 and 3; row 0 is nearer to 0 than row 1, which is dropped.
    EXPECT_EQ(a.winner, (std::vector<std::int64_t>{0, -1, -1, 2, -1}));
    EXPECT_EQ(a.dropped, 1);
    EXPECT_EQ(a.padded, 3);
    // 9 and 11 are equally near 10: the first wins
    const double t2[] = {0, 11, 9};
    auto b = ev::align_nearest<double>(t2, 3, 0.0, 10.0, 2, ev::BucketRule::nearest);
    EXPECT_EQ(b.winner, (std::vector<std::int64_t>{0, 1}));
}

TEST(EventGrid, PaddingRunRule) {
    std::vector<std::int64_t> w{0, -1, -1, -1, 1};
    EXPECT_EQ(ev::plan_output(w, std::nullopt).grid_index.size(), 5u);
    auto o = ev::plan_output(w, 2);
    // Of the empty run 1 to 3 only bucket 1 stays.
    EXPECT_EQ(o.grid_index, (std::vector<std::int64_t>{0, 1, 4}));
    EXPECT_EQ(o.skipped, 2);
}

TEST(EventGrid, WindowLayouts) {
    std::int64_t n = 0;
    EXPECT_EQ(ev::window_index(4, 3, 1, ev::Padding::none, n), (std::vector<std::int64_t>{0, 1, 2, 1, 2, 3}));
    EXPECT_EQ(n, 2);
    // Under head padding the windows end at rows 0 and 2, one stride apart.
    EXPECT_EQ(ev::window_index(4, 3, 2, ev::Padding::head, n), (std::vector<std::int64_t>{-1, -1, 0, 0, 1, 2}));
    auto t = ev::window_index(4, 3, 1, ev::Padding::tail, n);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::vector<std::int64_t>(t.end() - 3, t.end()), (std::vector<std::int64_t>{3, -1, -1}));
    EXPECT_TRUE(ev::window_index(2, 3, 1, ev::Padding::none, n).empty());
    EXPECT_EQ(n, 0);
}
