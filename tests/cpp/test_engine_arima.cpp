// ARIMA and ARMA: KPSS differencing, conditional-sum-of-squares fits, the order
// search, the online recursion, psi weights and the initialisation rules.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/forecasting/arima.hpp"
#include "zentra/engine/forecasting/forecasting_model.hpp"
#include "zentra/engine/forecasting/kpss.hpp"

using namespace zentra::engine;

namespace {

// ARMA(p, q) around `mean`, with a burn-in of 200 points.
std::vector<double> simulate(std::size_t n, const std::vector<double> &ar, const std::vector<double> &ma, double mean,
                             unsigned seed, double sd = 1.0) {
    // The recursion starts from zeros and works on deviations from the mean. The first 200 points
    // are dropped so that this start has faded, and the mean is added last, which makes it the
    // level of the series and not the intercept.
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> nd(0.0, sd);
    const std::size_t burn = 200, total = n + burn;
    std::vector<double> x(total, 0.0), e(total, 0.0);
    for (std::size_t t = 0; t < total; ++t) {
        e[t] = nd(gen);
        double v = e[t];
        // The bound i <= t stops the sum at the start of the series, where fewer lags exist than
        // coefficients.
        for (std::size_t i = 1; i <= ar.size() && i <= t; ++i) v += ar[i - 1] * x[t - i];
        for (std::size_t j = 1; j <= ma.size() && j <= t; ++j) v += ma[j - 1] * e[t - j];
        x[t] = v;
    }
    std::vector<double> y(x.begin() + burn, x.end());
    for (double &v : y) v += mean;
    return y;
}

// Running sum that begins at start plus the first value: w = {1, 2} with start 50 gives {51, 53}.
// The start is not stored, so differencing the result returns w without its first element.
std::vector<double> integrate(const std::vector<double> &w, double start) {
    std::vector<double> y(w.size());
    double level = start;
    for (std::size_t i = 0; i < w.size(); ++i) y[i] = level += w[i];
    return y;
}

ForecastingModel arima_model(const ARIMAConfig &c) { return ForecastingModel(std::make_unique<ARIMAModel>(c)); }

// Equal lower and upper bounds pin p and q, so the order search has a single candidate. With force
// left true an inadmissible fit is pulled into range instead of refused.
ARIMAConfig fixed(int p, int d, int q, std::int64_t min_training = -1, bool force = true) {
    return ARIMAConfig::arima(1, true, force, min_training, p, p, d, q, q);
}

// Sends the values at consecutive ticks from start. A second call on the same model must pass the
// next free tick, as the initialisation test does with 120.
void feed(ForecastingModel &m, const std::vector<double> &y, std::int64_t start = 0) {
    for (std::size_t i = 0; i < y.size(); ++i) m.update(start + static_cast<std::int64_t>(i), y[i]);
}

}  // namespace

TEST(Kpss, LagsAndDifferencingOrder) {
    // The three values agree with 12 * (n / 100)^(1/4) rounded up: 32 points give 9.03, hence 10.
    // For 5 points the formula gives 6, more than the n - 1 = 4 lags available.
    EXPECT_EQ(kpss_lags(100), 12u);
    EXPECT_EQ(kpss_lags(32), 10u);
    EXPECT_EQ(kpss_lags(5), 4u);  // capped at n - 1
    const std::vector<double> noise = simulate(400, {}, {}, 3.0, 1);
    const std::vector<double> walk = integrate(noise, 0.0);
    const std::vector<double> walk2 = integrate(walk, 0.0);
    EXPECT_EQ(kpss_differencing_order(noise, 2), 0);
    EXPECT_EQ(kpss_differencing_order(walk, 2), 1);
    EXPECT_EQ(kpss_differencing_order(walk2, 2), 2);
    // The second argument caps the order: this series needs two differences, but the answer stops
    // at 1.
    EXPECT_EQ(kpss_differencing_order(walk2, 1), 1);
    // A constant series has zero residuals, so the statistic is defined as 0 where the ratio would
    // be 0 / 0.
    EXPECT_EQ(kpss_level_statistic(std::vector<double>(50, 4.0)), 0.0);
    EXPECT_EQ(difference({1, 4, 9, 16}, 2), (std::vector<double>{2, 2}));
}

TEST(ArimaPolynomials, IntegratedCoefficientsPsiWeightsAndRoots) {
    // Multiplies the AR polynomial by the differencing factor: (1 - 0.5B)(1 - B) = 1 - 1.5B +
    // 0.5B^2, and the coefficients change sign when moved to the right-hand side. Two differences
    // alone give 1 - 2B + B^2, hence 2 and -1.
    EXPECT_EQ(integrated_ar({0.5}, 1), (std::vector<double>{1.5, -0.5}));
    EXPECT_EQ(integrated_ar({}, 2), (std::vector<double>{2.0, -1.0}));
    std::vector<double> psi;
    extend_psi_weights({0.6}, {0.3}, psi, 6);
    // For ARMA(1, 1) the weights are (0.6 + 0.3) * 0.6^(j - 1), so 0.9, 0.54 and so on.
    for (std::size_t j = 1; j < 6; ++j) EXPECT_NEAR(psi[j], 0.9 * std::pow(0.6, j - 1), 1e-14);
    // The function extends what psi already holds, so the weights of the previous model have to be
    // removed first.
    psi.clear();
    extend_psi_weights({1.0}, {}, psi, 4);  // random walk: V_h = h
    EXPECT_EQ(psi, (std::vector<double>{1, 1, 1, 1}));

    EXPECT_TRUE(roots_outside({-0.5}));
    // The vector lists the coefficients after the leading 1, so this is 1 - z. Its root lies on
    // the unit circle, which does not count as outside.
    EXPECT_FALSE(roots_outside({-1.0}));
    EXPECT_TRUE(roots_outside({-1.2, 0.35}));   // (1 - 0.5z)(1 - 0.7z)
    EXPECT_TRUE(roots_outside({-1.7, 0.72}));   // (1 - 0.8z)(1 - 0.9z)
    std::vector<double> c{-2.5, 1.0};           // (1 - 2z)(1 - 0.5z): a root at 0.5
    EXPECT_FALSE(roots_outside(c));
    // Changes c in place, so the checks that follow see the scaled polynomial.
    scale_into_admissible(c);
    EXPECT_TRUE(roots_outside(c));
    EXPECT_FALSE(roots_outside(c, 1.02));  // the smallest root now lies at 1.01
}

TEST(CssFit, AutoregressionEqualsLeastSquaresOnTheLaggedDesign) {
    const std::vector<double> y = simulate(500, {0.5, -0.3, 0.1}, {}, 7.0, 3);
    const ARIMAFit f = css_fit(y, 3, 0, true);
    ASSERT_TRUE(f.converged);
    // The first three points serve only as lags, so 500 points give 497 equations.
    const Eigen::Index rows = static_cast<Eigen::Index>(y.size() - 3);
    Eigen::MatrixXd X(rows, 4);
    Eigen::VectorXd b(rows);
    for (Eigen::Index r = 0; r < rows; ++r) {
        X(r, 0) = 1.0;
        for (int i = 1; i <= 3; ++i) X(r, i) = y[static_cast<std::size_t>(r + 3 - i)];
        b[r] = y[static_cast<std::size_t>(r + 3)];
    }
    // Solving the design by SVD gives a reference that shares no code with the fit. Column 0 is
    // the intercept, so lag i sits in column i.
    const Eigen::VectorXd coef = X.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.ar[static_cast<std::size_t>(i)], coef[i + 1], 1e-10);
    // The fit reports the level of the series and the regression an intercept, which is the level
    // times one minus the sum of the AR coefficients. With the simulated values that is 7 * (1 -
    // 0.3) = 4.9.
    EXPECT_NEAR(f.mean * (1.0 - f.ar[0] - f.ar[1] - f.ar[2]), coef[0], 1e-10);
}

TEST(CssFit, ArmaEstimatesAreCloseAndAtTheMinimum) {
    const std::vector<double> y = simulate(5000, {0.6}, {0.3}, 2.0, 11);
    const ARIMAFit f = css_fit(y, 1, 1, true);
    ASSERT_TRUE(f.admissible());
    EXPECT_NEAR(f.ar[0], 0.6, 0.05);
    EXPECT_NEAR(f.ma[0], 0.3, 0.05);
    // The mean gets a wider margin because it is estimated less precisely: its standard error is
    // about 1.3 / 0.4 / sqrt(5000) = 0.046, against about 0.015 for the AR coefficient.
    EXPECT_NEAR(f.mean, 2.0, 0.2);
    EXPECT_NEAR(f.sigma2, 1.0, 0.06);
    // No small move of any coefficient lowers the sum of squares.
    auto sse = [&](ARIMAFit g) {
        double s = 0.0;
        for (double e : css_residuals(y, g)) s += e * e;
        return s;
    };
    const double best = sse(f);
    for (int which = 0; which < 3; ++which)
        for (double step : {-1e-3, 1e-3}) {
            // Works on a copy, so each trial moves one coefficient away from the fitted minimum
            // and the steps do not add up.
            ARIMAFit g = f;
            (which == 0 ? g.ar[0] : which == 1 ? g.ma[0] : g.mean) += step;
            EXPECT_GT(sse(g), best - 1e-9 * best);
        }
}

namespace {

// AICc of (p, q) on w over the residuals from t0 on, as the search scores it.
double aicc_of(const std::vector<double> &w, int p, int q, bool mean, std::size_t t0) {
    const ARIMAFit f = css_fit(w, p, q, mean);
    const std::vector<double> e = css_residuals(w, f);
    double sse = 0.0;
    for (std::size_t t = t0; t < e.size(); ++t) sse += e[t] * e[t];
    const double n = static_cast<double>(w.size() - t0), k = p + q + (mean ? 1 : 0) + 1;
    return n * std::log(sse / n) + 2 * k + 2 * k * (k + 1) / (n - k - 1);
}

}  // namespace

TEST(OrderSearch, SmallRangesAreSearchedOverTheWholeGrid) {
    const std::vector<double> y = simulate(800, {0.5}, {0.4}, 3.0, 8);
    const ARIMASelection s = arima_select(y, ARIMAConfig::arima(1, true, false, -1, 0, 2, 0, 0, 2));
    ASSERT_TRUE(s.found);
    // Three values of p times three of q make 9 fits, so no order was skipped or fitted twice.
    EXPECT_EQ(s.fits, 9u);
    int bp = -1, bq = -1;
    double best = kInf;
    for (int p = 0; p <= 2; ++p)
        for (int q = 0; q <= 2; ++q) {
            const ARIMAFit f = css_fit(y, p, q, true);
            const double a = aicc_of(y, p, q, true, 2);
            // Inadmissible fits do not compete, however low their score; the search has to apply
            // the same rule to agree with this loop.
            if (f.admissible() && a < best) best = a, bp = p, bq = q;
        }
    EXPECT_EQ(s.fit.p, bp);
    EXPECT_EQ(s.fit.q, bq);
    EXPECT_NEAR(s.fit.aicc, best, 1e-9 * std::fabs(best));
}

TEST(OrderSearch, StepwiseSearchAndDifferencingOrder) {
    struct Case {
        std::vector<double> ar, ma;
        int d;
    };
    const Case cases[] = {{{0.7}, {}, 0}, {{}, {0.8}, 0}, {{0.5}, {}, 1}, {{0.6, -0.4}, {0.3}, 0}, {{0.3}, {}, 2}};
    unsigned seed = 20;
    for (const auto &c : cases) {
        // Differenced models carry no mean: the differences have none.
        std::vector<double> y = simulate(3000, c.ar, c.ma, c.d == 0 ? 5.0 : 0.0, seed++);
        // Integrating d times plants the differencing order that the search must recover on its
        // own, since the configuration below leaves d at -1.
        for (int k = 0; k < c.d; ++k) y = integrate(y, 100.0);
        const ARIMASelection s = arima_select(y, ARIMAConfig::arima(1, true, false, -1, 0, -1, -1, 0, -1));
        ASSERT_TRUE(s.found);
        EXPECT_EQ(s.fit.d, c.d);
        EXPECT_LE(s.fits, ARIMAConfig::kMaxStepwiseFits);
        // At least as good as the simulated orders.
        const std::vector<double> w = difference(y, c.d);
        const int p = static_cast<int>(c.ar.size()), q = static_cast<int>(c.ma.size());
        // A search may settle on another order by chance, so the main demand is a score no worse
        // than that of the simulated one. The distance check after it is loose for the same
        // reason.
        EXPECT_LE(s.fit.aicc, aicc_of(w, p, q, c.d == 0, 5) + 1e-9);
        EXPECT_LE(std::abs(s.fit.p - p) + std::abs(s.fit.q - q), 2) << "seed " << seed - 1;
    }
}

TEST(ArimaConfig, RequiredCountsAndOrderBounds) {
    EXPECT_EQ(ARIMAConfig::arima(1, true, false, -1, 0, -1, -1, 0, -1).required_count(), 32u);
    EXPECT_EQ(ARIMAConfig::arma_model(-1, 0, 5, 0, 5).required_count(), 30u);
    // A training count of 0 is not taken literally: the orders still require 17 points. An
    // explicit 77 is kept as given.
    EXPECT_EQ(ARIMAConfig::arima(1, true, false, 0, 0, 2, 1, 0, 1).required_count(), 17u);
    EXPECT_EQ(ARIMAConfig::arima(1, true, false, 77, 0, -1, -1, 0, -1).required_count(), 77u);
    EXPECT_EQ(ARIMAConfig::arima(1, true, false, -1, 0, 9, -1, 0, -1).max_p(), 5);
    // 17 points are the least on which p = 3 without differencing or MA terms can be fitted; the
    // test of refused fits below relies on this.
    EXPECT_TRUE(ARIMAConfig::order_fits(17, 3, 0, 0));
    EXPECT_FALSE(ARIMAConfig::order_fits(16, 3, 0, 0));
}

TEST(ArimaModel, InitialisesAtExactlyRAndForecastsByTheRecursion) {
    const std::vector<double> y = simulate(300, {0.8}, {}, 10.0, 5);
    ForecastingModel m = arima_model(fixed(1, 0, 0, 120));
    // The model needs 120 points, so after 119 it must still be waiting, and the update at tick
    // 119 is the one that fits it.
    feed(m, std::vector<double>(y.begin(), y.begin() + 119));
    EXPECT_FALSE(m.is_initialized());
    m.update(119, y[119]);
    ASSERT_TRUE(m.is_initialized());
    feed(m, std::vector<double>(y.begin() + 120, y.end()), 120);
    // The cast is valid because arima_model placed an ARIMAModel inside the wrapper.
    const auto &c = static_cast<const ARIMAModel &>(m.model()).coefficients();
    const double mu = c.mean, phi = c.ar[0];
    for (int h = 1; h <= 10; ++h)
        EXPECT_NEAR(m.forecast_at(299 + h), mu + std::pow(phi, h) * (y[299] - mu), 1e-10);
    // The stored prediction of the last observation.
    EXPECT_NEAR(m.forecast_at(299), mu + phi * (y[298] - mu), 1e-10);
    // Interval widths follow the psi weights: V_h = sum_{j<h} phi^(2j).
    const double s2 = m.error_variance();
    for (int h = 1; h <= 5; ++h) {
        double v = 0.0;
        for (int j = 0; j < h; ++j) v += std::pow(phi, 2 * j);
        const auto b = m.bounds_at(299 + h, 0.95);
        // The constant is the 97.5% quantile of the standard normal, which leaves 2.5% on either
        // side of a 95% interval. At h = 2 the variance factor is 1 + phi^2.
        EXPECT_NEAR((b.second - b.first) / 2.0, 1.959963984540054 * std::sqrt(s2 * v), 1e-9);
    }
}

TEST(ArimaModel, IntegratedForecastsMatchTheDifferencedRecursion) {
    const std::vector<double> w = simulate(400, {0.5}, {0.4}, 0.0, 9);
    const std::vector<double> y = integrate(w, 50.0);
    ForecastingModel m = arima_model(fixed(1, 1, 1, 400));
    feed(m, y);
    ASSERT_TRUE(m.is_initialized());
    const auto &model = static_cast<const ARIMAModel &>(m.model());
    const ARIMAFit &c = model.coefficients();
    // Reference: the recursion on the differences, then summed back.
    const std::vector<double> dw = difference(y, 1);
    const std::vector<double> e = css_residuals(dw, c);
    double wprev = dw.back(), eprev = e.back(), level = y.back();
    for (int h = 1; h <= 8; ++h) {
        // The last residual enters at h = 1 only, because later shocks have expectation zero. No
        // mean is added, since the differenced model carries none.
        const double wf = c.ar[0] * wprev + (h == 1 ? c.ma[0] * eprev : 0.0);
        level += wf;
        wprev = wf;
        EXPECT_NEAR(m.forecast_at(399 + h), level, 1e-8);
    }
}

TEST(ArimaModel, RefusedFitsStayUninitialisedAndForcedFitsAreAdmissible) {
    const std::vector<double> noise = simulate(200, {}, {}, 0.0, 2);
    // p_min 3 cannot be fitted on 10 points: no model, no error.
    ForecastingModel small = arima_model(ARIMAConfig::arima(1, true, false, 10, 3, -1, 0, 0, -1));
    // With a minimum p of 3 the attempt at 10 points fails, and the model must not retry before
    // twice that count, so 19 points still leave it without a fit.
    feed(small, std::vector<double>(noise.begin(), noise.begin() + 19));
    EXPECT_FALSE(small.is_initialized());
    EXPECT_TRUE(std::isnan(small.forecast_at(30)));
    // The retry at 2R has enough points.
    small.update(19, noise[19]);
    EXPECT_TRUE(small.is_initialized());

    // An explosive series has no admissible AR(1) unless the model is forced.
    std::vector<double> grow(60);
    // The series grows by a tenth per step, so the unrestricted AR coefficient lies near 1.1,
    // outside the stationary range. The small noise keeps the data from being an exact
    // exponential.
    for (std::size_t t = 0; t < grow.size(); ++t) grow[t] = std::pow(1.1, static_cast<double>(t)) + 0.01 * noise[t];
    ForecastingModel refused = arima_model(fixed(1, 0, 0, 60, false));
    feed(refused, grow);
    EXPECT_FALSE(refused.is_initialized());
    ForecastingModel forced = arima_model(fixed(1, 0, 0, 60, true));
    feed(forced, grow);
    ASSERT_TRUE(forced.is_initialized());
    const ARIMAFit &c = static_cast<const ARIMAModel &>(forced.model()).coefficients();
    // The forced model must hold a stationary coefficient, which also keeps its forecasts finite.
    EXPECT_LT(std::fabs(c.ar[0]), 1.0);
    EXPECT_TRUE(std::isfinite(forced.forecast_at(70)));
}

TEST(ArimaModel, MissingValuesAbsorbTheForecastAndStatesRoundTrip) {
    const std::vector<double> y = simulate(200, {0.6}, {0.3}, 1.0, 4);
    ForecastingModel m = arima_model(ARIMAConfig::arma_model(100, 0, 2, 0, 2));
    feed(m, y);
    ASSERT_TRUE(m.is_initialized());
    const double f1 = m.forecast_at(200);
    const double f2 = m.forecast_at(201);
    // A missing value is replaced by its own forecast, so its residual is zero and the forecast
    // for 201 made before the gap must survive the update.
    m.update(200, kNaN);
    EXPECT_NEAR(m.forecast_at(201), f2, 1e-12);
    EXPECT_NEAR(m.forecast_at(200), f1, 1e-12);
    const std::string bytes = m.to_bytes();
    auto copy = ForecastingModel::from_bytes(bytes);
    EXPECT_EQ(copy->to_bytes(), bytes);
    for (int h = 0; h < 6; ++h) EXPECT_EQ(copy->forecast_at(200 + h), m.forecast_at(200 + h));
    copy->update(201, 5.0);
    // Updating the copy must leave the original's bytes unchanged, which shows that the two share
    // no state.
    EXPECT_EQ(m.to_bytes(), bytes);
    // Cuts the saved state at every eleventh length, starting with an empty input. Each proper
    // prefix has to raise an error instead of yielding a partly read model.
    for (std::size_t cut = 0; cut < bytes.size(); cut += 11)
        EXPECT_THROW(ForecastingModel::from_bytes(std::string_view(bytes.data(), cut)), EngineError);
    const std::string alg = RegularARIMAAlgorithm(ARIMAConfig::arma_model(7, 1, 2, 0, 3)).to_bytes();
    auto back = RegularARIMAAlgorithm::from_bytes(alg);
    // The saved form was written through the general class with an ARMA configuration, yet loading
    // must return the ARMA type. The dynamic cast gives null for a plain ARIMA object, so it tests
    // the restored type itself.
    EXPECT_NE(dynamic_cast<RegularARMAAlgorithm *>(back.get()), nullptr);
    EXPECT_EQ(back->config().min_training_data, 7);
    EXPECT_EQ(back->config().q_max, 3);
}
