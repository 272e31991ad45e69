// Engine forecasting models: the common contract and Holt-Winters.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <tuple>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/holt_winters.hpp"
#include "zentra/parallel/pool.hpp"

using namespace zentra::engine;

namespace {

// The offsets sum to zero over a season. The seasonal part therefore adds nothing to the level,
// which lets the tests below expect exact values for level and trend.
const double kS[12] = {3, 5, 2, -1, -4, -6, -3, 0, 1, 2, 4, -3};

// `t` must not be negative, since t % 12 is used as an index. additive(0) is 10 + 0 + 3 = 13.
double additive(int t) { return 10 + 0.5 * t + kS[t % 12]; }
// The factors run from 0.7 to 1.25 and average 1, so the series stays positive as the
// multiplicative model demands. multiplicative(0) is 10 * 1.15 = 11.5.
double multiplicative(int t) { return (10 + 0.5 * t) * (1.0 + 0.05 * kS[t % 12]); }

// The model trains once m * seasons points have come; settings not named here keep their defaults.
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
    // 12 * 4 = 48 points are exactly the training length, so the last update of this loop fits the
    // model.
    for (int t = 0; t < 48; ++t) model->update(t, f(t));
    ASSERT_TRUE(model->is_initialized());
    for (int t = 48; t < 80; ++t) {
        // The last time taken is t - 1, so h = 1 asks for t itself, and h = 29 looks more than two
        // seasons ahead.
        for (int h = 1; h <= 30; h += 7) EXPECT_NEAR(model->forecast_at(t - 1 + h), f(t - 1 + h), 1e-9) << t << " " << h;
        // Without noise the residuals are zero up to rounding, and with them the width of the
        // interval.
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
    // One short of the 18 required. The data have a season of 12 while the model assumes 6, which
    // is harmless because this test looks at counts and times, not at accuracy.
    for (int t = 0; t < 17; ++t) model->update(t, additive(t));
    EXPECT_FALSE(model->is_initialized());
    EXPECT_TRUE(std::isnan(model->forecast_at(20)));
    auto b = model->bounds_at(20, 0.9);
    EXPECT_EQ(b.first, -kInf);
    EXPECT_EQ(b.second, kInf);
    model->update(17, additive(17));
    EXPECT_TRUE(model->is_initialized());
    // Times must increase strictly, so repeating the last one is refused; forecasts may ask for
    // the last time but not for an earlier one.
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
    // h = 0 asks for the last point taken, so the stored one-step prediction must survive the
    // round trip as well as the states.
    for (int h = 0; h < 20; ++h) EXPECT_EQ(copy->forecast_at(59 + h), model->forecast_at(59 + h));
    copy->update(60, 100.0);
    // The copy has moved on by one point; unchanged bytes show that the original shares nothing
    // with it.
    EXPECT_EQ(model->to_bytes(), bytes);
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7)
        EXPECT_THROW(ForecastingModel::from_bytes(std::string_view(bytes.data(), cut)), EngineError);
}

TEST(ForecastingModelContract, SkippedTicksAreMissingValues) {
    auto a = hw_model(false, 4, 3);
    auto b = hw_model(false, 4, 3);
    for (int t = 0; t < 30; ++t) {
        // One model gets an explicit NaN at tick 20, the other goes from 19 straight to 21. Tick
        // 20 comes after the 12 training points, so this checks the running model, not the fit.
        a->update(t, t == 20 ? kNaN : additive(t));
        if (t != 20) b->update(t, additive(t));
    }
    EXPECT_EQ(a->forecast_at(35), b->forecast_at(35));
}

TEST(HoltWinters, MultiplicativeNeedsPositiveValues) {
    auto model = hw_model(true, 4, 2);
    // The zero at t = 3 is accepted without complaint, because the values are checked when the fit
    // runs. That happens on the eighth point, 4 * 2, so the exception comes from the update at t =
    // 7.
    for (int t = 0; t < 7; ++t) model->update(t, t == 3 ? 0.0 : 5.0 + t);
    try {
        model->update(7, 3.0);
        FAIL();
    } catch (const EngineError &e) {
        EXPECT_STREQ(e.what(), "multiplicative Holt-Winters needs positive values");
    }
    // A failed fit must not leave the model half set up.
    EXPECT_FALSE(model->is_initialized());
}

TEST(HoltWinters, VarianceMultiplierFollowsTheWeights) {
    HWParams p{0.3, 0.2, 0.4, 0.9};
    const std::size_t m = 4;
    for (std::size_t j = 1; j <= 12; ++j) {
        double damp = 0;
        for (std::size_t i = 1; i <= j; ++i) damp += std::pow(0.9, static_cast<double>(i));
        // The weight is alpha + alpha * beta * (phi + ... + phi^j), plus (1 - alpha) * gamma at
        // whole seasons. For j = 1 that is 0.3 + 0.06 * 0.9 = 0.354; for j = 4 the sum is 3.0951
        // and the season adds 0.28, giving 0.765706.
        const double expected = 0.3 + 0.3 * 0.2 * damp + (j % m == 0 ? 0.7 * 0.4 : 0.0);
        EXPECT_NEAR(hw_psi(p, m, j), expected, 1e-12);
    }
}

// ------------------------------------------------------------------ refined fit

namespace {

// A season of 12 on a slow trend, AR(1) noise and a second, longer cycle the model
// does not know: the grid's choice is not a local optimum.
std::vector<double> noisy(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd;
    std::vector<double> y(n);
    double e = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        e = 0.5 * e + nd(gen);
        const double td = static_cast<double>(t);
        // The swings of 6 and 3 around a level of 50 keep the series well above zero, so the same
        // data serve the multiplicative model.
        y[t] = 50 + 0.01 * td + 6 * std::sin(2 * std::numbers::pi * td / 12) + 3 * std::sin(2 * std::numbers::pi * td / 84) + e;
    }
    return y;
}

HWConfig search_config(bool mult, bool damped, ErrorMetric metric, bool refine) {
    HWConfig c;
    c.multiplicative = mult;
    c.damped = damped;
    c.training_error_metric = metric;
    c.refine_fit = refine;
    return c;
}

// Restores the pool's cap.
struct CapScope {
    // Read when the object is created, so it has to be declared before the first change of the
    // cap. The destructor also runs when a fatal assertion leaves the test early.
    unsigned saved = zentra::parallel::num_threads();
    ~CapScope() { zentra::parallel::set_num_threads(saved); }
};

// Compares exactly, without a tolerance: the searches are expected to repeat bit for bit.
bool same(const HWParams &a, const HWParams &b) {
    return a.alpha == b.alpha && a.beta == b.beta && a.gamma == b.gamma && a.phi == b.phi;
}

}  // namespace

// The parameters are, in order: multiplicative, damped, training error metric and season length.
class Refinement : public ::testing::TestWithParam<std::tuple<bool, bool, ErrorMetric, std::size_t>> {};

TEST_P(Refinement, NeverWorseThanTheGridWithinItsBudgetAndDeterministic) {
    const auto [mult, damped, metric, m] = GetParam();
    CapScope cap;
    const std::vector<double> y = noisy(1200, 7);  // 216+ candidates x 1200 points: the grid runs on the pool
    // Both searches start from the same states, so their scores differ through the parameters
    // alone.
    const HWStates start = hw_initial_states(y, m, mult, true);
    const HWSearch grid = hw_search(y, m, start, search_config(mult, damped, metric, false));
    const HWSearch refined = hw_search(y, m, start, search_config(mult, damped, metric, true));
    ASSERT_TRUE(grid.searched && refined.searched);
    // The grid's part is the grid alone.
    EXPECT_TRUE(same(grid.params, grid.grid));
    EXPECT_EQ(grid.refine_evaluations, 0u);
    EXPECT_TRUE(same(refined.grid, grid.grid));
    EXPECT_EQ(refined.grid_score, grid.grid_score);
    // The refinement: a lower score on this series, at most the grid's cost, inside the bounds.
    EXPECT_LT(refined.score, refined.grid_score);
    EXPECT_GT(refined.refine_evaluations, 0u);
    // The budget is counted in evaluations, and the refinement may spend at most as many as the
    // grid did.
    EXPECT_LE(refined.refine_evaluations, refined.grid_evaluations);
    const HWParams &p = refined.params;
    for (double v : {p.alpha, p.beta, p.gamma}) EXPECT_TRUE(v >= 0.0 && v <= 1.0) << v;
    if (damped) {
        EXPECT_TRUE(p.phi >= kHWPhiMin && p.phi <= kHWPhiMax) << p.phi;
    } else {
        // Without damping phi is fixed at exactly 1 and the refinement must not move it.
        EXPECT_EQ(p.phi, 1.0);
    }
    // A season of length 1 means no season, so there is nothing for gamma to smooth.
    if (m == 1) {
        EXPECT_EQ(p.gamma, 0.0);
    }
    // Deterministic, whatever the number of threads.
    for (unsigned threads : {1u, 3u, 8u}) {
        // Different caps split the candidates differently. A result that depended on which thread
        // finished first, for example on a tie, would show up here.
        zentra::parallel::set_num_threads(threads);
        const HWSearch again = hw_search(y, m, start, search_config(mult, damped, metric, true));
        EXPECT_TRUE(same(again.params, refined.params)) << threads;
        EXPECT_EQ(again.score, refined.score);
        EXPECT_EQ(again.refine_evaluations, refined.refine_evaluations);
    }
}

INSTANTIATE_TEST_SUITE_P(HoltWinters, Refinement,
                         ::testing::Values(std::make_tuple(false, false, ErrorMetric::MSE, std::size_t{12}),
                                           std::make_tuple(true, false, ErrorMetric::MSE, std::size_t{12}),
                                           std::make_tuple(false, true, ErrorMetric::MAE, std::size_t{12}),
                                           std::make_tuple(true, true, ErrorMetric::SMAPE, std::size_t{12}),
                                           std::make_tuple(false, false, ErrorMetric::MASE, std::size_t{1})));

TEST(HoltWinters, RefinedFitKeepsTheSearchedParametersAndNoiseFreeStates) {
    // The fit keeps exactly what the search chose, from the states of every season.
    const std::vector<double> y = noisy(240, 3);
    HWConfig c = search_config(false, false, ErrorMetric::MSE, true);
    // 12 * 20 = 240 points cover the whole series, so the model and the direct search below see
    // the same data.
    c.samples_per_season = 12;
    c.training_season_count = 20;
    HWModel model(c);
    std::vector<double> in_sample(y.size());
    ASSERT_TRUE(model.fit(y, in_sample));
    const HWSearch expected = hw_search(y, 12, hw_initial_states(y, 12, false, true), c);
    EXPECT_TRUE(same(model.params(), expected.params));

    // The states of every season recover a noise-free series exactly, both models.
    for (bool mult : {false, true}) {
        std::vector<double> clean(120);
        for (int t = 0; t < 120; ++t) clean[t] = mult ? multiplicative(t) : additive(t);
        const HWStates st = hw_initial_states(clean, 12, mult, true);
        // The states describe the moment before the first point: the level at t = -1 is 10 - 0.5 =
        // 9.5.
        EXPECT_NEAR(st.level, 9.5, 1e-9);
        EXPECT_NEAR(st.trend, 0.5, 1e-9);
        for (int j = 0; j < 12; ++j) EXPECT_NEAR(st.seasonal[j], mult ? 1.0 + 0.05 * kS[j] : kS[j], 1e-9) << j;
    }
}

TEST(HoltWinters, ModelStatesOfTheFirstFormatStillRead) {
    // A fitted model as format 1 wrote it: no refined-fit switch at the end of the
    // Holt-Winters payload.  It reads with the switch off and forecasts the same.
    auto model = hw_model(false, 12, 5);
    const std::vector<double> y = noisy(70, 11);
    for (int t = 0; t < 70; ++t) model->update(t, y[t]);
    const std::string bytes = model->to_bytes();
    StateWriter payload;
    model->model().write(payload);
    // Ten bytes come before the payload and the switch is its last byte, hence the minus 1.
    const std::size_t flag = 4 + 2 + 2 + 2 + payload.bytes().size() - 1;  // header, kind, then the payload
    // Guards the offset: if the layout changed, the edits below would alter some other byte and
    // prove nothing.
    ASSERT_EQ(bytes[flag], 1);
    std::string v1 = bytes;
    // Byte 4 holds the format number. It has to change together with the erased byte, since the
    // reader uses it to decide whether to expect the switch.
    v1[4] = 1;
    v1.erase(flag, 1);
    const auto old = ForecastingModel::from_bytes(v1);
    EXPECT_FALSE(static_cast<const HWModel &>(old->model()).config().refine_fit);
    // The switch matters when fitting. The fitted parameters and states are stored, so the
    // forecasts agree exactly.
    for (int h = 0; h < 30; ++h) EXPECT_EQ(old->forecast_at(69 + h), model->forecast_at(69 + h));
    std::string off = bytes;
    off[flag] = 0;
    // Writing the old model again gives the current format with the switch stored as 0; no other
    // byte differs.
    EXPECT_EQ(old->to_bytes(), off);
    // The current format without its last field is refused.
    std::string short_v2 = bytes;
    short_v2.erase(flag, 1);
    EXPECT_THROW(ForecastingModel::from_bytes(short_v2), EngineError);
}

TEST(HoltWinters, FitsDoNotDependOnTheNumberOfThreads) {
    CapScope cap;
    // 2400 = 12 * 200, so the last update of each run does the whole fit at once.
    const std::vector<double> y = noisy(2400, 5);
    // Indexed by `mult`. The run with one thread comes first and fills in the reference that the
    // other thread counts are compared with.
    std::string first[2];
    for (unsigned threads : {1u, 2u, 6u}) {
        zentra::parallel::set_num_threads(threads);
        for (bool mult : {false, true}) {
            auto model = hw_model(mult, 12, 200);
            for (int t = 0; t < 2400; ++t) model->update(t, y[t]);
            // Without a fit the states could agree while no parallel work had been done.
            ASSERT_TRUE(model->is_initialized());
            if (threads == 1) first[mult] = model->to_bytes();
            EXPECT_EQ(model->to_bytes(), first[mult]) << threads << " " << mult;
        }
    }
}
