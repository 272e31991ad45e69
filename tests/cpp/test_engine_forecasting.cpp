// Engine forecasting models: the common contract and Holt-Winters.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/holt_winters.hpp"

using namespace zentra::engine;

namespace {

const double kS[12] = {3, 5, 2, -1, -4, -6, -3, 0, 1, 2, 4, -3};

double additive(int t) { return 10 + 0.5 * t + kS[t % 12]; }
double multiplicative(int t) { return (10 + 0.5 * t) * (1.0 + 0.05 * kS[t % 12]); }

std::unique_ptr<ForecastingModel> hw_model(bool mult, std::int64_t m, std::int64_t seasons) {
    HWConfig c;
    c.multiplicative = mult;
    c.samples_per_season = m;
    c.training_season_count = seasons;
    return std::make_unique<ForecastingModel>(HWSAlgorithm(c).create_model());
}

}  // namespace

class NoiseFree : public ::testing::TestWithParam<bool> {};

TEST_P(NoiseFree, ForecastsAreExactAndIntervalsHaveNoWidth) {
    const bool mult = GetParam();
    auto f = mult ? multiplicative : additive;
    auto model = hw_model(mult, 12, 4);
    for (int t = 0; t < 48; ++t) model->update(t, f(t));
    ASSERT_TRUE(model->is_initialized());
    for (int t = 48; t < 80; ++t) {
        for (int h = 1; h <= 30; h += 7) EXPECT_NEAR(model->forecast_at(t - 1 + h), f(t - 1 + h), 1e-9) << t << " " << h;
        auto b = model->bounds_at(t, 0.95);
        EXPECT_NEAR(b.second - b.first, 0.0, 1e-7);
        model->update(t, f(t));
        EXPECT_NEAR(model->forecast_at(t), f(t), 1e-9);  // the stored one-step prediction
    }
}

INSTANTIATE_TEST_SUITE_P(HoltWinters, NoiseFree, ::testing::Values(false, true));

TEST(ForecastingModelContract, RequiredCountAndPreInitialisationAnswers) {
    auto model = hw_model(false, 6, 3);
    EXPECT_EQ(model->required_count(), 18u);
    for (int t = 0; t < 17; ++t) model->update(t, additive(t));
    EXPECT_FALSE(model->is_initialized());
    EXPECT_TRUE(std::isnan(model->forecast_at(20)));
    auto b = model->bounds_at(20, 0.9);
    EXPECT_EQ(b.first, -kInf);
    EXPECT_EQ(b.second, kInf);
    model->update(17, additive(17));
    EXPECT_TRUE(model->is_initialized());
    EXPECT_THROW(model->update(17, 1.0), EngineError);
    EXPECT_THROW(model->forecast_at(16), EngineError);
    model->reset();
    EXPECT_FALSE(model->is_initialized());
    EXPECT_EQ(model->last_time_updated(), -1);
}

TEST(ForecastingModelContract, BytesRoundTripGivesAnIdenticalIndependentModel) {
    std::mt19937 gen(1);
    std::normal_distribution<double> nd;
    auto model = hw_model(false, 12, 3);
    for (int t = 0; t < 60; ++t) model->update(t, additive(t) + nd(gen));
    const std::string bytes = model->to_bytes();
    auto copy = ForecastingModel::from_bytes(bytes);
    EXPECT_EQ(copy->to_bytes(), bytes);
    for (int h = 0; h < 20; ++h) EXPECT_EQ(copy->forecast_at(59 + h), model->forecast_at(59 + h));
    copy->update(60, 100.0);
    EXPECT_EQ(model->to_bytes(), bytes);
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7)
        EXPECT_THROW(ForecastingModel::from_bytes(std::string_view(bytes.data(), cut)), EngineError);
}

TEST(ForecastingModelContract, SkippedTicksAreMissingValues) {
    auto a = hw_model(false, 4, 3);
    auto b = hw_model(false, 4, 3);
    for (int t = 0; t < 30; ++t) {
        a->update(t, t == 20 ? kNaN : additive(t));
        if (t != 20) b->update(t, additive(t));
    }
    EXPECT_EQ(a->forecast_at(35), b->forecast_at(35));
}

TEST(HoltWinters, MultiplicativeNeedsPositiveValues) {
    auto model = hw_model(true, 4, 2);
    for (int t = 0; t < 7; ++t) model->update(t, t == 3 ? 0.0 : 5.0 + t);
    try {
        model->update(7, 3.0);
        FAIL();
    } catch (const EngineError &e) {
        EXPECT_STREQ(e.what(), "multiplicative Holt-Winters needs positive values");
    }
    EXPECT_FALSE(model->is_initialized());
}

TEST(HoltWinters, VarianceMultiplierFollowsTheWeights) {
    HWParams p{0.3, 0.2, 0.4, 0.9};
    const std::size_t m = 4;
    for (std::size_t j = 1; j <= 12; ++j) {
        double damp = 0;
        for (std::size_t i = 1; i <= j; ++i) damp += std::pow(0.9, static_cast<double>(i));
        const double expected = 0.3 + 0.3 * 0.2 * damp + (j % m == 0 ? 0.7 * 0.4 : 0.0);
        EXPECT_NEAR(hw_psi(p, m, j), expected, 1e-12);
    }
}
