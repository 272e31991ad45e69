#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "zentra/parallel/budget_clock.hpp"
#include "zentra/search/paths.hpp"

namespace zs = zentra::search;
namespace zpar = zentra::parallel;

namespace {

// The budget clock held by a test: it reads g_held, which only the test moves.
double g_held = 0.0;
double held() noexcept { return g_held; }

struct HeldClock {
    zpar::BudgetClockSource before;
    HeldClock() : before(zpar::set_budget_clock(&held)) { g_held = 1000.0; }
    ~HeldClock() { zpar::set_budget_clock(before); }
};

}  // namespace

TEST(SearchPaths, EnumeratesPathsLastStageFastest) {
    std::vector<std::size_t> sizes{2, 3};
    ASSERT_EQ(zs::path_count(sizes), 6u);
    std::vector<std::vector<std::size_t>> got;
    for (std::size_t i = 0; i < 6; ++i) got.push_back(zs::path_at(sizes, i));
    EXPECT_EQ(got, (std::vector<std::vector<std::size_t>>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    EXPECT_THROW(zs::path_at(sizes, 6), std::out_of_range);
    EXPECT_EQ(zs::path_count(std::vector<std::size_t>{3, 0, 2}), 0u);
    EXPECT_EQ(zs::path_count(std::vector<std::size_t>{}), 1u);
    std::vector<std::size_t> huge(80, 1000);
    EXPECT_THROW(zs::path_count(huge), std::overflow_error);
}

TEST(SearchPaths, RanksBestFirstKeepingTiesInOrderAndDroppingNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> scores{-1.0, nan, 0.5, -1.0, 0.5, -3.0};
    EXPECT_EQ(zs::rank_best_first(scores), (std::vector<std::size_t>{2, 4, 0, 3, 5}));
}

TEST(SearchPaths, ALeaderIsClearlyWorseOnlyBeyondOneStandardErrorOfTheRowDifferences) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> best{1.0, 2.0, 1.5, 0.5, 3.0};
    // the same errors, and errors smaller on average, are never clearly worse
    EXPECT_TRUE(zs::not_clearly_worse(best, best));
    EXPECT_TRUE(zs::not_clearly_worse(best, std::vector<double>{0.5, 2.5, 1.0, 0.5, 2.0}));
    // differences 0.4, -0.2, 0.3, -0.1, 0.1: mean 0.1, standard error 0.11 -> within
    EXPECT_TRUE(zs::not_clearly_worse(best, std::vector<double>{1.4, 1.8, 1.8, 0.4, 3.1}));
    // every row 0.2 worse: mean 0.2, no spread -> clearly worse
    EXPECT_FALSE(zs::not_clearly_worse(best, std::vector<double>{1.2, 2.2, 1.7, 0.7, 3.2}));
    // an excess of a ten-thousandth of the best's errors on every row is rounding, not a difference
    std::vector<double> alike;
    for (double e : best) alike.push_back(e * (1.0 + 1e-4));
    EXPECT_TRUE(zs::not_clearly_worse(best, alike));
    // the verdict does not depend on the errors' scale
    std::vector<double> b1000, o1000;
    const std::vector<double> other{1.4, 1.8, 1.8, 0.4, 3.1};
    for (std::size_t i = 0; i < best.size(); ++i) {
        b1000.push_back(best[i] * 1e6);
        o1000.push_back(other[i] * 1e6);
    }
    EXPECT_TRUE(zs::not_clearly_worse(b1000, o1000));
    // rows that cannot be paired, too few, or not finite
    EXPECT_FALSE(zs::not_clearly_worse(best, std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(zs::not_clearly_worse(std::vector<double>{1.0}, std::vector<double>{1.0}));
    EXPECT_FALSE(zs::not_clearly_worse(best, std::vector<double>{1.0, nan, 1.5, 0.5, 3.0}));
}

TEST(SearchPaths, BudgetsRunOutOnlyWhenLimited) {
    HeldClock clock;
    zs::Budget none(-1.0), zero(0.0), minute(1.0);
    EXPECT_FALSE(none.limited());
    EXPECT_FALSE(none.exhausted());
    EXPECT_TRUE(zero.exhausted());
    EXPECT_FALSE(minute.exhausted());
    g_held += 59.5;
    EXPECT_FALSE(minute.exhausted());
    EXPECT_DOUBLE_EQ(minute.elapsed_minutes(), 59.5 / 60.0);
    g_held += 0.5;  // a minute to the end: spent
    EXPECT_TRUE(minute.exhausted());
    g_held += 1e9;
    EXPECT_FALSE(none.exhausted());
    minute.restart();
    EXPECT_FALSE(minute.exhausted());
    EXPECT_EQ(minute.elapsed_minutes(), 0.0);
}

TEST(SearchPaths, WorkFitsWhenItIsExpectedToEndWithinTheBudget) {
    HeldClock clock;
    zs::Budget none(-1.0), zero(0.0), minute(1.0);
    EXPECT_TRUE(none.fits(1e12));
    EXPECT_EQ(none.remaining_seconds(), std::numeric_limits<double>::infinity());
    EXPECT_FALSE(zero.fits(0.0));  // a spent budget starts nothing, not even work of no time
    EXPECT_TRUE(minute.fits(0.0));
    EXPECT_TRUE(minute.fits(60.0));  // ends as the budget does
    EXPECT_FALSE(minute.fits(60.5));
    g_held += 45.0;
    EXPECT_EQ(minute.remaining_seconds(), 15.0);
    EXPECT_TRUE(minute.fits(15.0));
    EXPECT_FALSE(minute.fits(15.5));
    g_held += 15.0;
    EXPECT_FALSE(minute.fits(0.0));
    g_held += 5.0;
    EXPECT_EQ(minute.remaining_seconds(), -5.0);
}

TEST(SearchPaths, TheBudgetClockIsTheSystemClocksTimeAdvancedByTheSteadyClock) {
    using std::chrono::duration, std::chrono::system_clock;
    const double first = zpar::budget_clock();
    const double system = duration<double>(system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(first, system, 60.0);  // the system clock was not stepped by a minute in between
    EXPECT_GE(zpar::budget_clock(), first);
    // a source replaced and given back: the replaced one is returned, nullptr restores the default
    EXPECT_EQ(zpar::set_budget_clock(&held), &zpar::default_budget_clock);
    g_held = 7.0;
    EXPECT_EQ(zpar::budget_clock(), 7.0);
    EXPECT_EQ(zpar::set_budget_clock(nullptr), &held);
    EXPECT_GE(zpar::budget_clock(), first);
    EXPECT_EQ(zpar::set_budget_clock(nullptr), &zpar::default_budget_clock);
}

TEST(SearchPaths, ATallyCountsTheSearchesOfItsOwnerAloneAndNests) {
    zs::add_to_budget_tally({3, 3, 3, true});  // none open: dropped
    int outer_owner = 0, inner_owner = 0;
    zs::BudgetTallyScope outer(&outer_owner);
    zs::add_to_budget_tally({1, 1, 1, false});
    {
        // a search run inside a fit of the outer one counts apart, and the outer tally resumes after it
        zs::BudgetTallyScope inner(&inner_owner);
        zs::add_to_budget_tally({5, 2, 0, true});
        EXPECT_EQ(zs::open_budget_tally(&outer_owner), nullptr);
        ASSERT_EQ(zs::open_budget_tally(&inner_owner), &inner.tally());
        EXPECT_EQ(inner.tally().paths, 5u);
    }
    EXPECT_EQ(zs::open_budget_tally(&inner_owner), nullptr);
    zs::add_to_budget_tally({1, 0, 0, true});
    const zs::BudgetTally *t = zs::open_budget_tally(&outer_owner);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->paths, 2u);
    EXPECT_EQ(t->evaluated, 1u);
    EXPECT_EQ(t->scored, 1u);
    EXPECT_TRUE(t->ran_out);
}
