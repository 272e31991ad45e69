/*
 * Checks how the largest lookback is picked from a mix of single values and lag lists, and how a
 * requested job count is limited by outputs and processors. The pick reports the entry, the
 * position inside a list (-1 for a single value) and the resulting count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "zentra/series/lookback.hpp"

using zentra::series::LookbackEntry;
using zentra::series::optimized_n_jobs;
using zentra::series::pick_max_lookback;

namespace {
LookbackEntry scalar(double v) { return {false, v, {}}; }
LookbackEntry lags(std::vector<double> v) { return {true, 0.0, std::move(v)}; }
}  // namespace

TEST(MaxLookback, PicksFirstLargestEntry) {
    std::vector<LookbackEntry> e{scalar(3), scalar(7), scalar(2), scalar(7)};
    auto p = pick_max_lookback(e);
    EXPECT_EQ(p.entry, 1);
    EXPECT_EQ(p.element, -1);
    EXPECT_EQ(p.count, 7);
}

TEST(MaxLookback, ListEntryCountsLargestLagPlusOne) {
    std::vector<LookbackEntry> e{lags({0, 4}), scalar(2)};
    auto p = pick_max_lookback(e);
    EXPECT_EQ(p.entry, 0);
    EXPECT_EQ(p.element, 1);
    EXPECT_EQ(p.count, 5);
    // A lone lag 0 counts as 0 + 1 = 1, which does not beat 2.
    std::vector<LookbackEntry> f{scalar(2), lags({0})};
    EXPECT_EQ(pick_max_lookback(f).entry, 0);
    std::vector<LookbackEntry> g{lags({0, 1, 2}), lags({5})};
    EXPECT_EQ(pick_max_lookback(g).count, 6);
}

TEST(MaxLookback, EmptyAndNonRaisingEntries) {
    EXPECT_EQ(pick_max_lookback({}).entry, -1);
    EXPECT_EQ(pick_max_lookback({}).count, -1);
    // The running maximum starts at -1, so neither -5 nor NaN, which compares false, replaces it.
    std::vector<LookbackEntry> low{scalar(-5), scalar(NAN)};
    EXPECT_EQ(pick_max_lookback(low).entry, -1);
    std::vector<LookbackEntry> empty_list{scalar(1), lags({})};
    EXPECT_THROW(pick_max_lookback(empty_list), std::invalid_argument);
}

TEST(OptimizedJobs, Table) {
    struct Case {
        long jobs, outputs, cpus, expected;
    };
    // A request of -1 means one less than the processors, 8 - 1 = 7, but at least 1 and at most
    // the number of outputs. No outputs give 0 jobs.
    for (auto c : std::vector<Case>{{-1, 1, 8, 1}, {-1, 10, 8, 7}, {4, 2, 8, 2}, {0, 5, 8, 1},
                                    {-3, 5, 8, 1}, {3, 0, 8, 0}, {-1, 4, 1, 1}})
        EXPECT_EQ(optimized_n_jobs(c.jobs, c.outputs, c.cpus), c.expected)
            << c.jobs << " " << c.outputs << " " << c.cpus;
}
