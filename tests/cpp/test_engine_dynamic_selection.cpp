// Dynamic selection: initialisation with the first candidate, the choice by recent
// errors, the prediction a point was judged with, dropped candidates, states.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/dynamic_selection.hpp"

using namespace zentra::engine;

namespace {

// Recomputes the choice independently of the class. Non-finite ratings are skipped, which leaves
// out a dropped candidate, and the strict comparison keeps the lowest index on a tie: {NaN, 2, 2}
// gives 1. With no finite rating the result is -1.
int argmin(const std::array<double, DynamicSelection::kCandidates> &r) {
    int best = -1;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (std::isfinite(r[i]) && (best < 0 || r[i] < r[static_cast<std::size_t>(best)])) best = static_cast<int>(i);
    return best;
}

// A noise-free linear trend with a level shift at `shift`.
std::vector<double> trend_with_shift(std::size_t n, std::size_t shift) {
    std::vector<double> y(n);
    // With shift 100, y[99] is 10 + 49.5 = 59.5 and y[100] is 10 + 50 + 40 = 100.
    for (std::size_t t = 0; t < n; ++t) y[t] = 10.0 + 0.5 * static_cast<double>(t) + (t >= shift ? 40.0 : 0.0);
    return y;
}

}  // namespace

TEST(DynamicSelectionTest, InitialisedWithTheFirstCandidateAndChoosesTheLowestRecentError) {
    const std::vector<double> y = trend_with_shift(160, 100);
    DynamicSelection s(5, 24);
    std::set<int> chosen;
    for (std::size_t t = 0; t < y.size(); ++t) {
        // Must be read before the update, because the update rates the candidates again and may
        // change the choice.
        const int before = s.best();
        s.update(static_cast<std::int64_t>(t), y[t]);
        EXPECT_EQ(s.is_initialized(), t + 1 >= 24) << t;
        if (!s.is_initialized()) {
            EXPECT_TRUE(std::isnan(s.forecast_at(static_cast<double>(t) + 1)));
            continue;
        }
        EXPECT_EQ(s.best(), argmin(s.ratings())) << t;
        chosen.insert(s.best());
        // The point just taken is answered with the prediction it was judged with.
        const int judged = before >= 0 ? before : s.best();
        const double now = static_cast<double>(t);
        EXPECT_EQ(s.forecast_at(now), s.candidate(static_cast<std::size_t>(judged)).forecast_at(now));
        EXPECT_EQ(s.bounds_at(now, 0.9), s.candidate(static_cast<std::size_t>(judged)).bounds_at(now, 0.9));
        // A time after the last point is a real forecast, so it follows the choice made after the
        // update, not the one the point was judged with.
        EXPECT_EQ(s.forecast_at(now + 3), s.candidate(static_cast<std::size_t>(s.best())).forecast_at(now + 3));
    }
    EXPECT_GE(chosen.size(), 2u);  // the level shift changes the choice
}

TEST(DynamicSelectionTest, MultiplicativeCandidateIsDroppedWithoutAnError) {
    std::mt19937_64 gen(4);
    std::normal_distribution<double> nd(0.0, 1.0);
    DynamicSelection s(3, 16);
    // Standard normal draws fall on both sides of zero, which a multiplicative model cannot fit.
    // The failure has to stay inside the selection, so each update is checked for exceptions.
    for (std::int64_t t = 0; t < 60; ++t) EXPECT_NO_THROW(s.update(t, nd(gen)));
    EXPECT_TRUE(s.is_initialized());
    EXPECT_FALSE(s.active(1));
    EXPECT_TRUE(std::isnan(s.ratings()[1]));
    EXPECT_TRUE(std::isfinite(s.forecast_at(65)));
}

TEST(DynamicSelectionTest, RefusedTimesLeaveEveryCandidateUnchanged) {
    DynamicSelection s(3, 8);
    for (std::int64_t t = 0; t < 20; ++t) s.update(t, 1.0 + 0.1 * static_cast<double>(t));
    // The full state serves as the snapshot: equal bytes afterwards show that the refused calls
    // left no trace in any candidate.
    const std::string before = s.to_bytes();
    // Three kinds of refusal: a time already taken, a step beyond kMaxStep, and a forecast for a
    // time before the last point.
    EXPECT_THROW(s.update(19, 1.0), EngineError);
    EXPECT_THROW(s.update(19 + 10 * ForecastingModel::kMaxStep, 1.0), EngineError);
    EXPECT_THROW(s.forecast_at(5), EngineError);
    EXPECT_EQ(s.to_bytes(), before);
    // A refused time is the caller's error and must not be mistaken for a failing candidate, which
    // would be dropped.
    for (std::size_t i = 0; i < DynamicSelection::kCandidates; ++i) EXPECT_TRUE(s.active(i));
}

TEST(DynamicSelectionTest, StateAndCopyAreIdenticalAndIndependent) {
    const std::vector<double> y = trend_with_shift(80, 50);
    DynamicSelection s(4, 20);
    for (std::size_t t = 0; t < 60; ++t) s.update(static_cast<std::int64_t>(t), y[t]);
    const std::string bytes = s.to_bytes();
    const auto back = DynamicSelection::from_bytes(bytes);
    DynamicSelection copy(s);
    // 59 is the last point taken, so it checks the stored prediction; 60 and 70 check forecasts.
    for (double t : {59.0, 60.0, 70.0}) {
        EXPECT_EQ(back->forecast_at(t), s.forecast_at(t));
        EXPECT_EQ(back->bounds_at(t, 0.8), s.bounds_at(t, 0.8));
    }
    // The copy takes 20 further points, level shift already behind it. Shared candidates would
    // show up as changed bytes in `s`.
    for (std::size_t t = 60; t < 80; ++t) copy.update(static_cast<std::int64_t>(t), y[t]);
    EXPECT_EQ(s.to_bytes(), bytes);
    EXPECT_EQ(back->to_bytes(), bytes);
    // Samples prefixes 97 bytes apart, starting with the empty one; each is shorter than the full
    // state.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 97)
        EXPECT_THROW(DynamicSelection::from_bytes(bytes.substr(0, cut)), EngineError) << cut;
    s.reset();
    EXPECT_FALSE(s.is_initialized());
    EXPECT_EQ(s.last_time_updated(), -1);
    EXPECT_TRUE(std::isnan(s.forecast_at(3)));
    EXPECT_EQ(s.bounds_at(3, 0.9), std::make_pair(-HUGE_VAL, HUGE_VAL));
}

TEST(DynamicSelectionTest, AlgorithmCreatesTheSelectionAndIsNoSingleModel) {
    const DynamicSelectionAlgorithm a(6, 16);
    EXPECT_THROW(a.create_model(), EngineError);
    const auto s = a.create_selection();
    EXPECT_EQ(s->error_history_length(), 6);
    EXPECT_EQ(s->min_training_data(), 16);
    const auto back = DynamicSelectionAlgorithm::from_bytes(a.to_bytes());
    EXPECT_EQ(back->error_history_length(), 6);
    EXPECT_EQ(back->min_training_data(), 16);
    // The state of a selection that has taken points is not an algorithm.
    const auto y = trend_with_shift(10, 100);
    // Ten points are fewer than the 16 needed for training, so the state is refused although the
    // selection is not yet initialised.
    for (std::size_t t = 0; t < y.size(); ++t) s->update(static_cast<std::int64_t>(t), y[t]);
    EXPECT_THROW(DynamicSelectionAlgorithm::from_bytes(s->to_bytes()), EngineError);
}
