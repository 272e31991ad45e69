// Online interpolators: the fill rules, the gap bookkeeping of the forecasting
// model, copies and states.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/holt_winters.hpp"
#include "zentra/engine/forecasting/online_interpolators.hpp"

using namespace zentra::engine;

namespace {

const double kS[12] = {3, 5, 2, -1, -4, -6, -3, 0, 1, 2, 4, -3};
double value(std::int64_t t) { return 10 + 0.5 * static_cast<double>(t) + kS[t % 12]; }

// With no interpolator, missing values are passed over as they come; with one, the model can hold
// them back until they can be filled. Training takes 12 * 2 = 24 points.
std::unique_ptr<ForecastingModel> hw(std::shared_ptr<const OnlineInterpolator> ip = nullptr) {
    HWConfig c;
    c.samples_per_season = 12;
    c.training_season_count = 2;
    return std::make_unique<ForecastingModel>(HWSAlgorithm(c).create_model(), std::move(ip));
}

// Runs the fill rule outside a model. `before` is the number of known points that lie before `at`.
// prepare() has to come first, because it writes the work buffer that fill() reads.
double fill_at(const OnlineInterpolator &ip, std::vector<double> x, std::vector<double> y, std::size_t before,
               double at) {
    std::vector<double> work(3 * x.size() + 3);
    ip.prepare(x.data(), y.data(), x.size(), work.data());
    return ip.fill(x.data(), y.data(), x.size(), before, at, work.data());
}

}  // namespace

TEST(OnlineInterpolatorFill, EachMethodFromThePointsAtHand) {
    const OnlineLinearInterpolator lin(2, 2);
    // Between (1, 2) and (4, 8) the slope is 2, so time 2 gives 2 + 2 = 4.
    EXPECT_DOUBLE_EQ(fill_at(lin, {1, 4}, {2, 8}, 1, 2), 4.0);
    EXPECT_DOUBLE_EQ(fill_at(lin, {1}, {2}, 1, 5), 2.0);  // flat at the end
    EXPECT_DOUBLE_EQ(fill_at(lin, {7}, {3}, 0, 5), 3.0);  // flat at the start
    // With no known points there is nothing to fill from, and the answer stays missing.
    EXPECT_TRUE(std::isnan(fill_at(lin, {}, {}, 0, 5)));
    const OnlineAveragingInterpolator avg(2, 2);
    // (1 + 2 + 6) / 3 = 3: a plain mean, in which distance in time plays no part.
    EXPECT_DOUBLE_EQ(fill_at(avg, {0, 1, 3}, {1, 2, 6}, 2, 2), 3.0);
    // Natural spline through (0,0) (1,1) (2,0) (3,1): second derivatives m1 = -4, m2 = 4
    // (4 m1 + m2 = -12, m1 + 4 m2 = 12); at 1.5 it is 0.5 + (m1 + m2) * (-0.375 / 6) = 0.5.
    const OnlineSplineInterpolator sp(3, 3);
    EXPECT_NEAR(fill_at(sp, {0, 1, 2, 3}, {0, 1, 0, 1}, 2, 1.5), 0.5, 1e-12);
    // At 0.5: a = b = 0.5 and m0 = 0, so 0.5 + (b^3 - b) * m1 / 6 = 0.5 + 0.25.
    EXPECT_NEAR(fill_at(sp, {0, 1, 2, 3}, {0, 1, 0, 1}, 1, 0.5), 0.75, 1e-12);
    EXPECT_DOUBLE_EQ(fill_at(sp, {0, 2}, {0, 4}, 1, 1), 2.0);  // two points: a line
}

TEST(OnlineInterpolatorFill, CursorDefaultsAndCap) {
    // Counts of zero or below fall back to the method's default: 3 points for the spline, 1 for
    // the line.
    EXPECT_EQ(OnlineSplineInterpolator(0, -2).pre(), 3u);
    EXPECT_EQ(OnlineLinearInterpolator(0, 0).post(), 1u);
    // However many later points are requested, the linear rule waits for just one, so it closes a
    // gap at the first value after it.
    EXPECT_EQ(OnlineLinearInterpolator(5, 5).after_needed(), 1u);
    EXPECT_THROW(OnlineAveragingInterpolator(1, OnlineInterpolator::kMaxCursors + 1), EngineError);
}

TEST(OnlineInterpolatorModel, GapHeldBackUntilClosedThenEqualToTheFilledStream) {
    auto ip = std::make_shared<OnlineSplineInterpolator>(3, 3);
    auto a = hw(ip), b = hw();
    std::vector<double> filled;
    for (std::int64_t t = 0; t < 60; ++t) {
        if (t == 30 || t == 31) {
            a->update(t, kNaN);
            continue;
        }
        a->update(t, value(t));
        // The spline wants three points after the gap. 32 and 33 are only two, so the model stays
        // at 29 until 34 arrives and releases the whole stretch.
        if (t == 32 || t == 33) EXPECT_EQ(a->last_time_updated(), 29);
    }
    EXPECT_EQ(a->last_time_updated(), 59);
    EXPECT_EQ(a->held_back(), 0u);
    // The series is exactly a line plus a season: the spline fill is not, so compare
    // against the model fed the engine's own fill rule, point by point.
    const std::vector<double> x = {27, 28, 29, 32, 33, 34}, y = {value(27), value(28), value(29), value(32),
                                                                  value(33), value(34)};
    for (std::int64_t t = 0; t < 60; ++t)
        b->update(t, t == 30 || t == 31 ? fill_at(*ip, x, y, 3, static_cast<double>(t)) : value(t));
    // Equality is exact, so the held-back points must have entered in the same order and with the
    // same values as in the filled stream.
    for (int h = 1; h <= 5; ++h) EXPECT_EQ(a->forecast_at(59 + h), b->forecast_at(59 + h));
}

TEST(OnlineInterpolatorModel, CopiesAreIndependentAndStatesRoundTrip) {
    auto a = hw(std::make_shared<OnlineLinearInterpolator>(2, 2));
    // After a tick with t % 7 == 3 the next one is left out: 3 is followed by 5 and 10 by 12. The
    // history thus contains skipped ticks before the explicit missing value.
    for (std::int64_t t = 0; t < 40; t += (t % 7 == 3 ? 2 : 1)) a->update(t, value(t));
    a->update(40, kNaN);  // held back
    ForecastingModel copy(*a);
    EXPECT_EQ(copy.held_back(), 1u);
    const std::string before = ForecastingModel(*a).to_bytes();  // a copy closes its own gap only
    EXPECT_EQ(a->held_back(), 1u);
    // The copy takes 41 with its gap still open, since no state has been written from this object
    // itself. The original must keep its own gap.
    copy.update(41, value(41));
    EXPECT_EQ(a->held_back(), 1u);
    const auto restored = ForecastingModel::from_bytes(a->to_bytes());
    EXPECT_EQ(a->to_bytes(), before);
    a->update(41, value(41));
    restored->update(41, value(41));
    // Both took 41 after the state had been written, so they continue from the same point and must
    // agree byte for byte.
    EXPECT_EQ(a->to_bytes(), restored->to_bytes());
    // The copy still held its gap when 41 came, so it filled tick 40 from 39 and 41.
    auto fresh = hw(std::make_shared<OnlineLinearInterpolator>(2, 2));
    for (std::int64_t t = 0; t < 40; t += (t % 7 == 3 ? 2 : 1)) fresh->update(t, value(t));
    fresh->update(40, kNaN);
    fresh->update(41, value(41));
    EXPECT_EQ(copy.to_bytes(), fresh->to_bytes());
    EXPECT_NE(restored->interpolator(), nullptr);
}

TEST(OnlineInterpolatorModel, FarAheadTimeIsRefusedWithoutChange) {
    auto a = hw(std::make_shared<OnlineLinearInterpolator>(2, 2));
    for (std::int64_t t = 0; t < 30; ++t) a->update(t, value(t));
    const std::string before = a->to_bytes();
    // The time limit checks that the refusal comes before any work per tick; walking trillions of
    // ticks would take far longer.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(a->update(4'000'000'000'000LL, 1.0), EngineError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_EQ(a->to_bytes(), before);
}

TEST(OnlineInterpolatorModel, ForecastingFillOverAnUninitialisedModelIsMissing) {
    // This model gets no points, so its forecasts are NaN and each fill leaves the value missing,
    // just as in the model without an interpolator.
    std::shared_ptr<ForecastingModel> source = hw();
    auto a = hw(std::make_shared<OnlineForecastingInterpolator>(source));
    auto b = hw();
    for (std::int64_t t = 0; t < 40; ++t) {
        // Ticks 4, 13, 22 and 31 are missing: three during the 24 training ticks and one after
        // them.
        const double v = t % 9 == 4 ? kNaN : value(t);
        a->update(t, v);
        b->update(t, v);
    }
    EXPECT_FALSE(source->is_initialized());
    // A forecast needs no later points, so nothing is held back.
    EXPECT_EQ(a->held_back(), 0u);
    for (int h = 1; h <= 3; ++h) EXPECT_EQ(a->forecast_at(39 + h), b->forecast_at(39 + h));
}

TEST(OnlineInterpolatorModel, ForecastingStateNestsItsModelAndRefusesDeepForgeries) {
    std::shared_ptr<ForecastingModel> source = hw();
    for (std::int64_t t = 0; t < 30; ++t) source->update(t, value(t));
    const OnlineForecastingInterpolator fi(source);
    const auto back = OnlineInterpolator::from_bytes(fi.to_bytes());
    ASSERT_NE(back->model(), nullptr);
    // The source has taken 30 points and is fitted, so the nested state carries a full model and
    // not just its settings.
    EXPECT_EQ(back->model()->to_bytes(), source->to_bytes());
    // A chain of forecasting interpolators deeper than any real one is refused.
    std::shared_ptr<ForecastingModel> m = hw();
    // Each round wraps the previous model in a new one, so the state nests 40 deep. Building and
    // writing the chain work; the reader is what sets the limit.
    for (int i = 0; i < 40; ++i) m = hw(std::make_shared<OnlineForecastingInterpolator>(m));
    EXPECT_THROW(ForecastingModel::from_bytes(m->to_bytes()), EngineError);
}

TEST(OnlineInterpolatorModel, LongRunOfMissingValuesIsOneBlockFilledWhenValuesReturn) {
    auto ip = std::make_shared<OnlineSplineInterpolator>(3, 3);
    auto a = hw(ip), b = hw();
    constexpr std::int64_t kGapEnd = 30 + 200'000;
    for (std::int64_t t = 0; t < 30; ++t) a->update(t, value(t));
    for (std::int64_t t = 30; t < kGapEnd; ++t) a->update(t, kNaN);
    // The count is in ticks, even though the run is kept as one block.
    EXPECT_EQ(a->held_back(), 200'000u);
    EXPECT_EQ(a->last_time_updated(), 29);
    // The values return near their old size: kGapEnd % 12 is 2, so the first is value(2) = 13,
    // where value(kGapEnd) would be above 100,000.
    for (std::int64_t t = kGapEnd; t < kGapEnd + 3; ++t) a->update(t, value(t % 12));
    EXPECT_EQ(a->held_back(), 0u);
    EXPECT_EQ(a->last_time_updated(), kGapEnd + 2);
    const std::vector<double> x = {27, 28, 29, kGapEnd, kGapEnd + 1, kGapEnd + 2};
    const std::vector<double> y = {value(27), value(28), value(29), value(kGapEnd % 12), value((kGapEnd + 1) % 12),
                                   value((kGapEnd + 2) % 12)};
    // The reference gets the known values before and after the gap and a separately computed fill
    // for each tick inside it.
    for (std::int64_t t = 0; t < kGapEnd + 3; ++t)
        b->update(t, t < 30 ? value(t) : t >= kGapEnd ? value(t % 12) : fill_at(*ip, x, y, 3, static_cast<double>(t)));
    // The difference is a fixed 87 bytes, so the 200,000 filled ticks leave nothing behind in the
    // state.
    EXPECT_EQ(a->to_bytes().size(), b->to_bytes().size() + 1 + 18 + 8 + 4 + 3 * 16 + 8);  // the interpolator section
    for (int h = 1; h <= 3; ++h) EXPECT_EQ(a->forecast_at(kGapEnd + 2 + h), b->forecast_at(kGapEnd + 2 + h));
}
