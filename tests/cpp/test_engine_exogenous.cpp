// The exogenous family: exact forecasts of noise-free linear relations, least-squares
// coefficients, the error models, the complete-row rule, refusals and the state.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <tuple>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/arimax.hpp"

using namespace zentra::engine;

namespace {

struct Data {
    std::vector<double> y, x;  // x row-major, 2 per row
};

// y = 1 + 2 x1 - x2 (+ noise), with random-walk regressors.
Data linear(std::size_t n, double noise_sd, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    Data d;
    double a = 0.0, b = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        // Running sums make the regressors wander, so their levels as well as their changes carry
        // information.
        a += nd(gen);
        b += nd(gen);
        d.x.push_back(a);
        d.x.push_back(b);
        // The noise is drawn even when its scale is 0, so one seed gives the same regressors for
        // every noise_sd.
        d.y.push_back(1.0 + 2.0 * a - b + noise_sd * nd(gen));
    }
    return d;
}

ExogenousConfig config(ExogenousKind kind, bool disable, bool all, bool eta) {
    ExogenousConfig c;
    c.kind = kind;
    c.disable_difference = disable;
    c.difference_all_data = all;
    c.diff_eta = eta;
    return c;
}

// Looks a named entry up in the description. A missing name records a failure and returns NaN,
// which then fails the caller's comparison too; an index past the end throws from at().
double value(const Description &d, const std::string &name, std::size_t i = 0) {
    for (const auto &[k, v] : d)
        if (k == name) return v.at(i);
    ADD_FAILURE() << "no " << name;
    return kNaN;
}

const ExogenousKind kKinds[] = {ExogenousKind::ARIMAX, ExogenousKind::PALR, ExogenousKind::RAR,
                                ExogenousKind::RSAR, ExogenousKind::DMLR};

}  // namespace

using Flags = std::tuple<bool, bool, bool>;
class ExogenousNoiseFree : public ::testing::TestWithParam<std::tuple<ExogenousKind, Flags>> {};

TEST_P(ExogenousNoiseFree, ForecastsTheRelationForAnyRow) {
    const auto [kind, flags] = GetParam();
    const auto [disable, all, eta] = flags;
    const Data d = linear(80, 0.0, 3);
    auto a = ExogenousAlgorithm::make(config(kind, disable, all, eta));
    a->update(d.y.data(), 40, d.x.data(), 2);
    // The offset 80 is 40 rows of 2 values: the second half of the targets must be paired with its
    // own regressor rows.
    a->update(d.y.data() + 40, 40, d.x.data() + 80, 2);  // appends and refits on all
    ASSERT_TRUE(a->is_initialized());
    // The value 40 and the horizon 300 reach far past the fitted rows. Without noise the residuals
    // vanish, so the expected value depends on the row alone: r1 = 0.5 gives 1 + 1 - 2.5 = -0.5 at
    // every h.
    for (const double r1 : {-3.0, 0.5, 40.0})
        for (const std::int64_t h : {1, 2, 7, 300}) {
            const double row[2] = {r1, 2.5};
            EXPECT_NEAR(a->forecast_ahead(h, row, 2), 1.0 + 2.0 * r1 - 2.5, 1e-9) << h;
        }
    // Rows carry no times of their own; 80 rows over two updates are numbered 0 to 79.
    EXPECT_EQ(a->last_time_updated(), 79);
}

// Five kinds times five flag sets give 25 cases; each flag set reads disable_difference,
// difference_all_data, diff_eta.
INSTANTIATE_TEST_SUITE_P(AllKinds, ExogenousNoiseFree,
                         ::testing::Combine(::testing::ValuesIn(kKinds),
                                            ::testing::Values(Flags{true, false, false}, Flags{false, true, true},
                                                              Flags{false, true, false}, Flags{false, false, true},
                                                              Flags{false, false, false})));

TEST(Exogenous, RegressionCoefficientsAreLeastSquares) {
    const Data d = linear(200, 0.5, 5);
    const std::size_t n = d.y.size();
    Eigen::MatrixXd A(n, 3);
    Eigen::VectorXd b(n);
    for (std::size_t t = 0; t < n; ++t) {
        A.row(static_cast<Eigen::Index>(t)) << 1.0, d.x[2 * t], d.x[2 * t + 1];
        b[static_cast<Eigen::Index>(t)] = d.y[t];
    }
    // The reference solves the normal equations directly, with a column of ones for the intercept,
    // so it shares no code with the fit under test.
    const Eigen::VectorXd ref = (A.transpose() * A).ldlt().solve(A.transpose() * b);
    for (const ExogenousKind kind : {ExogenousKind::DMLR, ExogenousKind::RAR}) {  // ARIMAX refines jointly
        // Differencing is disabled so that the fit works on the levels, as the reference does.
        auto a = ExogenousAlgorithm::make(config(kind, true, false, false));
        a->update(d.y.data(), n, d.x.data(), 2);
        const Description desc = a->describe();
        EXPECT_NEAR(value(desc, "intercept"), ref[0], 1e-9);
        EXPECT_NEAR(value(desc, "beta", 0), ref[1], 1e-9);
        EXPECT_NEAR(value(desc, "beta", 1), ref[2], 1e-9);
    }
}

TEST(Exogenous, ErrorModelsCarryTheResidualDynamics) {
    // y = 2 x + eta with AR(1) errors (phi 0.7): the error model forecasts phi^h eta_n.
    std::mt19937_64 gen(11);
    std::normal_distribution<double> nd(0.0, 1.0);
    // The sampling error of an AR(1) coefficient is about sqrt((1 - 0.7^2) / n), here 0.013, so
    // the tolerance of 0.05 leaves nearly four of them.
    const std::size_t n = 3000;
    std::vector<double> y(n), x(n);
    double eta = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        x[t] = nd(gen);
        // Declared outside the loop because its final value is the last error, which the one-step
        // forecast is compared with below.
        eta = 0.7 * eta + nd(gen);
        y[t] = 2.0 * x[t] + eta;
    }
    for (const ExogenousKind kind : {ExogenousKind::ARIMAX, ExogenousKind::RAR, ExogenousKind::RSAR}) {
        auto a = ExogenousAlgorithm::make(config(kind, true, false, false));
        a->update(y.data(), n, x.data(), 1);
        const Description desc = a->describe();
        EXPECT_NEAR(value(desc, "beta"), 2.0, 0.05);
        EXPECT_NEAR(value(desc, "error_ar"), 0.7, 0.05);
        const double row = 1.0, last = eta;
        const double f1 = a->forecast_ahead(1, &row, 1), f40 = a->forecast_ahead(40, &row, 1);
        // Taking away the intercept and beta times the row value 1 leaves the forecast of the
        // error alone.
        EXPECT_NEAR(f1 - value(desc, "intercept") - value(desc, "beta"), 0.7 * last, 0.15);
        // 0.7^40 is about 6e-7, so at this horizon the error has died out and the regression
        // remains.
        EXPECT_NEAR(f40 - value(desc, "intercept") - value(desc, "beta"), 0.0, 0.05);
    }
    // The plain regression ignores them.
    auto dmlr = ExogenousAlgorithm::make(config(ExogenousKind::DMLR, true, false, false));
    dmlr->update(y.data(), n, x.data(), 1);
    const double row = 1.0;
    const Description desc = dmlr->describe();
    EXPECT_DOUBLE_EQ(dmlr->forecast_ahead(1, &row, 1), value(desc, "intercept") + value(desc, "beta"));
}

TEST(Exogenous, PalrFollowsItsOwnLags) {
    // y_t = 1 + 0.5 y_{t-1} + 2 x_t exactly: the fit recovers it and forecasts by the recursion.
    std::mt19937_64 gen(2);
    std::normal_distribution<double> nd(0.0, 1.0);
    const std::size_t n = 100;
    std::vector<double> y(n), x(n);
    double prev = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        x[t] = nd(gen);
        // `prev` carries the new value into the next round. The recursion starts from 0, so the
        // first target is 1 + 2 x[0].
        y[t] = prev = 1.0 + 0.5 * prev + 2.0 * x[t];
    }
    auto a = ExogenousAlgorithm::make(config(ExogenousKind::PALR, true, false, false));
    a->update(y.data(), n, x.data(), 1);
    const double row = 0.3;
    // The forecast recursion starts at the last observed target and holds the row fixed for each
    // step. With 2 * 0.3 = 0.6 added, the level moves towards 1.6 / 0.5 = 3.2.
    double level = y.back();
    for (std::int64_t h = 1; h <= 6; ++h) {
        level = 1.0 + 0.5 * level + 2.0 * row;
        EXPECT_NEAR(a->forecast_ahead(h, &row, 1), level, 1e-9);
    }
}

TEST(Exogenous, SeasonalResidualsGetTheSeasonalTerm) {
    std::mt19937_64 gen(8);
    std::normal_distribution<double> nd(0.0, 1.0);
    const std::size_t n = 600;
    std::vector<double> y(n), x(n);
    for (std::size_t t = 0; t < n; ++t) {
        x[t] = nd(gen);
        // 600 points hold 50 full cycles of 12, and the noise is small beside the amplitude of 4,
        // so the season stands out in the residuals.
        y[t] = 3.0 * x[t] + 4.0 * std::sin(2.0 * M_PI * static_cast<double>(t) / 12.0) + 0.2 * nd(gen);
    }
    auto a = ExogenousAlgorithm::make(config(ExogenousKind::RSAR, true, false, false));
    a->update(y.data(), n, x.data(), 1);
    EXPECT_EQ(value(a->describe(), "season"), 12.0);
    // A zero row removes the regression term, so the forecast is compared with the seasonal part
    // directly.
    const double row = 0.0;
    for (std::int64_t h = 1; h <= 24; ++h) {
        // The last fitted index is n - 1, so h = 1 means t = 600, the start of a cycle with truth
        // 0, and h = 4 reaches the peak of 4. The tolerance of 0.6 is three noise deviations.
        const double truth = 4.0 * std::sin(2.0 * M_PI * static_cast<double>(n - 1 + h) / 12.0);
        EXPECT_NEAR(a->forecast_ahead(h, &row, 1), truth, 0.6) << h;
    }
}

TEST(Exogenous, FitsOnCompleteRowsOnlyAndNeedsKPlusTen) {
    // With two regressors the threshold is 2 + 10 = 12 complete rows; of the 14 generated here,
    // two are spoiled below.
    Data d = linear(14, 0.0, 4);
    auto a = ExogenousAlgorithm::make(config(ExogenousKind::ARIMAX, false, true, true));
    a->update(d.y.data(), 11, d.x.data(), 2);
    EXPECT_FALSE(a->is_initialized());  // 11 < k + 10
    d.y[11] = kNaN;                      // a missing target
    // Index 25 is the second regressor of row 12. One missing value is enough to make the whole
    // row incomplete.
    d.x[2 * 12 + 1] = kInf;              // a missing regressor
    // Rows 11 and 12 are both incomplete, so the count of usable rows stays at 11.
    a->update(d.y.data() + 11, 2, d.x.data() + 22, 2);
    EXPECT_FALSE(a->is_initialized());
    // Incomplete rows still take up time steps, although the fit leaves them out.
    EXPECT_EQ(a->last_time_updated(), 12);
    // Row 13 is the twelfth complete one and triggers the first fit.
    a->update(d.y.data() + 13, 1, d.x.data() + 26, 2);
    ASSERT_TRUE(a->is_initialized());
    EXPECT_EQ(value(a->describe(), "complete_rows"), 12.0);
    const double row[2] = {1.0, 1.0};
    // 1 + 2 * 1 - 1 = 2, so the holes in the history did not disturb the recovered relation.
    EXPECT_NEAR(a->forecast_ahead(3, row, 2), 2.0, 1e-9);
    a->reset();
    EXPECT_FALSE(a->is_initialized());
    EXPECT_EQ(a->last_time_updated(), -1);
    // Reset forgets the row width as well as the data.
    EXPECT_EQ(a->width(), -1);
}

TEST(Exogenous, WithoutRegressorsOnlyTheInterceptAndErrorsEnter) {
    std::vector<double> y(30);
    // The first difference is 0.5 throughout, so after differencing a lone intercept describes the
    // series.
    for (std::size_t t = 0; t < y.size(); ++t) y[t] = 5.0 + 0.5 * static_cast<double>(t);
    for (const ExogenousKind kind : kKinds) {
        auto a = ExogenousAlgorithm::make(config(kind, false, true, true));
        a->update(y.data(), y.size(), nullptr, 0);
        ASSERT_TRUE(a->is_initialized());
        // The last index is 29, so four steps ahead is t = 33 and the value 21.5.
        EXPECT_NEAR(a->forecast_ahead(4, nullptr, 0), 5.0 + 0.5 * 33.0, 1e-9);
    }
}

TEST(Exogenous, RefusesRowsOfAnotherWidthAndBadSteps) {
    const Data d = linear(20, 0.1, 1);
    auto a = ExogenousAlgorithm::make(config(ExogenousKind::DMLR, true, false, false));
    a->update(d.y.data(), 20, d.x.data(), 2);
    // Three values are enough for the wrong-width call and also back the later calls that pass a
    // smaller width.
    const double row[3] = {1.0, 2.0, 3.0};
    // A try block instead of EXPECT_THROW, because the message has to name both widths.
    try {
        a->forecast_ahead(1, row, 3);
        FAIL();
    } catch (const EngineError &e) {
        EXPECT_STREQ(e.what(), "exogenous row has 3 values, the model was trained with 2");
    }
    EXPECT_THROW(a->update(d.y.data(), 2, row, 1), EngineError);
    // The accepted steps run from 1 to kMaxExogenousSteps; these two calls lie just outside each
    // end.
    EXPECT_THROW(a->forecast_ahead(0, row, 2), EngineError);
    EXPECT_THROW(a->forecast_ahead(kMaxExogenousSteps + 1, row, 2), EngineError);
    EXPECT_EQ(a->last_time_updated(), 19);  // a refused update takes nothing
}

TEST(Exogenous, CachedForecastsMatchFreshOnesAndTheStateRoundTrips) {
    const Data d = linear(300, 0.7, 9);
    for (const ExogenousKind kind : kKinds) {
        auto a = ExogenousAlgorithm::make(config(kind, false, false, true));
        a->update(d.y.data(), 300, d.x.data(), 2);
        const double row[2] = {0.2, -1.0};
        // Asking for the far horizon first lets the later call for 17 steps meet whatever that
        // call left cached. The fresh model is asked for 17 directly, and exact equality shows
        // that the order of horizons does not matter.
        const double far = a->forecast_ahead(2000, row, 2);
        auto fresh = ExogenousAlgorithm::make(config(kind, false, false, true));
        fresh->update(d.y.data(), 300, d.x.data(), 2);
        EXPECT_EQ(fresh->forecast_ahead(17, row, 2), a->forecast_ahead(17, row, 2));
        const std::string bytes = a->to_bytes();
        auto back = ExogenousAlgorithm::from_bytes(bytes);
        EXPECT_EQ(back->config().kind, kind);
        EXPECT_EQ(back->forecast_ahead(2000, row, 2), far);
        // The cut removes the last three bytes, so the beginning of the state still reads as valid
        // and the loss shows only at the end.
        EXPECT_THROW(ExogenousAlgorithm::from_bytes(bytes.substr(0, bytes.size() - 3)), EngineError);
    }
    // The state is valid apart from the one byte changed next, so the refusal comes from that
    // byte.
    std::string forged = ExogenousAlgorithm::make(config(ExogenousKind::ARIMAX, true, false, false))->to_bytes();
    forged[8] = 9;  // an unknown kind
    EXPECT_THROW(ExogenousAlgorithm::from_bytes(forged), EngineError);
}
