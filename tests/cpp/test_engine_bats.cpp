// BATS: the Box-Cox transform and its lambda, the filter's variance weights against
// perturbed forecasts, missing and untransformable values, states and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/bats.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"

using namespace zentra::engine;

namespace {

// Level, sine of amplitude 3 with period 12, slope of 0.02 a step and Gaussian noise scaled by the
// noise argument. The generator is local and seeded, so equal arguments give equal series. At the
// default base the noiseless curve stays above 17, which keeps the values positive for the Box-Cox
// fits at the noise levels used below.
std::vector<double> seasonal_series(std::size_t n, double noise, unsigned seed, double base = 20.0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<double> y(n);
    for (std::size_t t = 0; t < n; ++t)
        y[t] = base + 3.0 * std::sin(2.0 * M_PI * static_cast<double>(t) / 12.0) + 0.02 * static_cast<double>(t) +
               noise * nd(gen);
    return y;
}

// Trains on the whole series, since the training size is set to its length. The expectation is not
// fatal: a refused fit is reported, but the model is still returned and the caller's test goes on.
// The in-sample output must have room for every value and is then dropped.
BATSModel fitted(const std::vector<double> &y, bool box_cox) {
    BATSConfig c;
    c.training_sample_size = static_cast<std::int64_t>(y.size());
    c.box_cox = box_cox;
    BATSModel m(c);
    std::vector<double> in_sample(y.size());
    EXPECT_TRUE(m.fit(y, in_sample));
    return m;
}

}  // namespace

TEST(BATSBoxCox, TransformAndInverseRoundTrip) {
    // Both end points 0 and 1 are included because 0 is the logarithm, where the power formula
    // would divide by zero.
    for (double lambda : {0.0, 0.05, 0.35, 0.5, 0.95, 1.0})
        for (double y : {1e-6, 0.3, 1.0, 7.5, 1234.5, 9.9e7}) {
            const double z = box_cox(y, lambda);
            // The tolerance is relative above 1 and absolute below it: y = 1234.5 allows about
            // 1.2e-9, while y = 0.3 allows 1e-12.
            EXPECT_NEAR(inverse_box_cox(z, lambda), y, 1e-12 * std::max(1.0, y)) << lambda << " " << y;
        }
    EXPECT_TRUE(std::isnan(box_cox(0.0, 0.5)));
    EXPECT_TRUE(std::isnan(box_cox(-1.0, 0.0)));
    // With lambda 1 the transform is only the shift y - 1, so a negative value is still accepted:
    // -1 gives -2.
    EXPECT_EQ(box_cox(-1.0, 1.0), -2.0);
    // For lambda 0.5 the inverse squares 0.5 z + 1. At z = -10 that base is -4, and plain squaring
    // would return 16, so a negative base has to be cut to 0 first.
    EXPECT_EQ(inverse_box_cox(-10.0, 0.5), 0.0);  // below the range of the transform
}

TEST(BATSBoxCox, LambdaStabilisesTheVariance) {
    // Spread proportional to the level: the logarithm (lambda 0) stabilises it.
    std::mt19937_64 gen(3);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<double> mult(800), add(800);
    for (std::size_t t = 0; t < mult.size(); ++t) {
        // The level climbs from 1 to about 54 over the 800 steps, which gives the estimate a wide
        // range of levels to compare spreads across.
        const double level = std::exp(0.005 * static_cast<double>(t));
        mult[t] = level * std::exp(0.05 * nd(gen));
        // Here the level rises from 10 to about 90 while the spread stays at 0.5, so a lambda near
        // 1 is expected.
        add[t] = 10.0 + 0.1 * static_cast<double>(t) + 0.5 * nd(gen);
    }
    // Bounds instead of exact values, because lambda is estimated from noisy blocks of 8 values.
    EXPECT_LE(box_cox_lambda(mult, 8), 0.1);
    EXPECT_GE(box_cox_lambda(add, 8), 0.8);
    mult[5] = 0.0;
    EXPECT_EQ(box_cox_lambda(mult, 8), 1.0);                       // a value <= 0: no transform
    // Ten values hold one full block of 8 and a remainder of 2, so there is no second spread to
    // compare with the first.
    EXPECT_EQ(box_cox_lambda(std::vector<double>(10, 1.0), 8), 1.0);  // fewer than two blocks
}

TEST(BATSModelTest, RequiredCountAndDefault) {
    // Zero and negative sizes select the default of 8; a positive size is taken as given, even 1.
    for (auto [size, r] : std::vector<std::pair<std::int64_t, std::size_t>>{{0, 8}, {-5, 8}, {1, 1}, {300, 300}}) {
        BATSConfig c;
        c.training_sample_size = size;
        EXPECT_EQ(c.required_count(), r);
    }
}

TEST(BATSModelTest, VarianceWeightsAreTheResponseOfForecastsToOneError) {
    // AR(1) noise around a level: the AR candidate wins, and its error process keeps
    // feeding the states over the horizon.
    std::mt19937_64 gen(21);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<double> ar(300, 0.0);
    // The recursion runs around zero and the level of 50 is added afterwards. Added earlier, it
    // would decay by the factor 0.8 at each step.
    for (std::size_t t = 1; t < ar.size(); ++t) ar[t] = 0.8 * ar[t - 1] + nd(gen);
    for (double &v : ar) v += 50.0;
    const std::vector<std::pair<std::vector<double>, bool>> cases{{seasonal_series(240, 0.3, 5), false}, {ar, true}};
    for (const auto &[y, expect_ar] : cases) {
        // Box-Cox stays off so that forecasts are linear in the absorbed error. The difference
        // quotient below then equals the weight up to rounding, whatever the size of delta.
        BATSModel a = fitted(y, false);
        bool has_ar = false;
        for (const auto &[k, v] : a.describe())
            if (k == "ar") has_ar = v[0] == 1.0;
        EXPECT_EQ(has_ar, expect_ar);
        // The copy must come before either model absorbs a value, so that both start from the same
        // state and differ only by delta.
        BATSModel b = a;
        const double delta = 1e-3;
        const double p = a.predict_next();
        a.absorb(p + 1.0);
        b.absorb(p + 1.0 + delta);
        std::vector<double> fa, fb, c;
        a.extend_forecasts(fa, 40);
        b.extend_forecasts(fb, 40);
        a.extend_psi(c, 7);
        // The second argument is the total length wanted, not an increment: the second call
        // continues from 7 weights to 41. A restart or a repeated weight would show in the size or
        // in the comparison.
        a.extend_psi(c, 41);  // extended in two pieces
        ASSERT_EQ(c.size(), 41u);
        EXPECT_EQ(c[0], 1.0);
        // Weight 0 belongs to the observation itself, so the forecast h steps ahead, stored at h -
        // 1, pairs with c[h]. That is why 40 forecasts need 41 weights.
        for (std::size_t h = 1; h <= 40; ++h) EXPECT_NEAR((fb[h - 1] - fa[h - 1]) / delta, c[h], 1e-6) << h;
    }
}

TEST(BATSModelTest, MissingAndUntransformableValuesAbsorbTheForecast) {
    // Spread growing with the level, so that lambda < 1.
    std::mt19937_64 gen(9);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<double> y(240);
    for (std::size_t t = 0; t < y.size(); ++t)
        y[t] = std::exp(1.0 + 0.01 * static_cast<double>(t) + 0.3 * std::sin(2.0 * M_PI * t / 12.0) + 0.1 * nd(gen));
    BATSModel a = fitted(y, true);
    BATSModel b = a, c = a;
    a.absorb(std::nan(""));
    b.absorb(-3.0);
    c.absorb(0.0);
    std::vector<double> fa, fb, fc;
    a.extend_forecasts(fa, 30);
    b.extend_forecasts(fb, 30);
    c.extend_forecasts(fc, 30);
    const auto d = a.describe();
    // Starting at 1 makes the assertion below fail if the description has no lambda entry.
    double lambda = 1.0;
    for (const auto &[k, v] : d)
        if (k == "lambda") lambda = v[0];
    // With lambda 1 the values -3 and 0 would be ordinary observations, and the three models would
    // have no reason to agree.
    ASSERT_LT(lambda, 1.0);
    for (std::size_t h = 0; h < 30; ++h) {
        ASSERT_TRUE(std::isfinite(fa[h]));
        EXPECT_EQ(fa[h], fb[h]);
        EXPECT_EQ(fa[h], fc[h]);
    }
}

TEST(BATSModelTest, ThroughTheForecastingModelAndItsState) {
    const std::vector<double> y = seasonal_series(150, 0.3, 11);
    BATSConfig c;
    c.training_sample_size = 120;
    ForecastingModel fm(std::make_unique<BATSModel>(c));
    // Ticks 0 to 118 are 119 values, one short of the training size; the update at tick 119
    // completes it and triggers the fit.
    for (std::size_t t = 0; t < 119; ++t) fm.update(static_cast<std::int64_t>(t), y[t]);
    EXPECT_FALSE(fm.is_initialized());
    fm.update(119, y[119]);
    EXPECT_TRUE(fm.is_initialized());
    // Thirty further updates move the model past its fitted state, so the round trip has to carry
    // the running state as well as the fit.
    for (std::size_t t = 120; t < 150; ++t) fm.update(static_cast<std::int64_t>(t), y[t]);
    const std::string bytes = fm.to_bytes();
    const auto back = ForecastingModel::from_bytes(bytes);
    // The last observed tick, the next one and two farther ones, compared exactly because a
    // restored model must compute the same numbers.
    for (double t : {149.0, 150.0, 160.0, 400.0}) {
        EXPECT_EQ(back->forecast_at(t), fm.forecast_at(t));
        EXPECT_EQ(back->bounds_at(t, 0.9), fm.bounds_at(t, 0.9));
    }
    // Prefixes of every seventh length, starting with the empty one, must raise an error and not
    // yield a partly filled model.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7)
        EXPECT_THROW(ForecastingModel::from_bytes(bytes.substr(0, cut)), EngineError) << cut;
}

TEST(BATSModelTest, FitIsDeterministic) {
    const std::vector<double> y = seasonal_series(400, 1.0, 13);
    // Two separate fits, not copies of one, so any variation inside the parameter search would
    // break the exact equality below.
    const BATSModel a = fitted(y, true), b = fitted(y, true);
    std::vector<double> fa, fb;
    a.extend_forecasts(fa, 50);
    b.extend_forecasts(fb, 50);
    EXPECT_EQ(fa, fb);
}

TEST(BATSAlgorithmTest, StateRoundTripAndForeignBytes) {
    BATSConfig c;
    c.training_sample_size = 77;
    c.box_cox = true;
    const BATSAlgorithm a(c);
    const auto back = BATSAlgorithm::from_bytes(a.to_bytes());
    EXPECT_EQ(back->config().training_sample_size, 77);
    EXPECT_TRUE(back->config().box_cox);
    const std::string bytes = a.to_bytes();
    EXPECT_THROW(BATSAlgorithm::from_bytes(bytes.substr(0, bytes.size() - 1)), EngineError);
    // A reader that stopped after the last known field would miss the extra byte; the whole input
    // has to be consumed.
    EXPECT_THROW(BATSAlgorithm::from_bytes(bytes + "x"), EngineError);
}
