// The VAR lag choice: the criterion of every order equals that of its own least-squares fit
// on the common sample (the orders share one factorisation of the largest design), and a
// design with dependent columns still gets the minimum-norm fit.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <vector>

#include "zentra/engine/forecasting/var.hpp"

using namespace zentra::engine;

namespace {

std::vector<double> simulate(std::size_t n, std::size_t k, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    std::vector<double> y((n + 50) * k, 0.0);
    for (std::size_t t = 1; t < n + 50; ++t)
        for (std::size_t r = 0; r < k; ++r) {
            double v = 0.3 * static_cast<double>(r) + nd(gen);
            for (std::size_t c = 0; c < k; ++c) v += (r == c ? 0.5 : 0.1) * y[(t - 1) * k + c];
            y[t * k + r] = v;
        }
    return {y.begin() + static_cast<std::ptrdiff_t>(50 * k), y.end()};
}

// The design [1, y_{t-1}, ..., y_{t-p}] over rows t = first + p .. n - 1.
Eigen::MatrixXd design(const std::vector<double> &y, std::size_t n, std::size_t k, std::size_t first, std::size_t p) {
    const std::size_t start = first + p;
    Eigen::MatrixXd z(static_cast<Eigen::Index>(n - start), static_cast<Eigen::Index>(1 + p * k));
    for (std::size_t t = start; t < n; ++t) {
        z(static_cast<Eigen::Index>(t - start), 0) = 1.0;
        for (std::size_t i = 1; i <= p; ++i)
            for (std::size_t c = 0; c < k; ++c)
                z(static_cast<Eigen::Index>(t - start), static_cast<Eigen::Index>(1 + (i - 1) * k + c)) =
                    y[(t - i) * k + c];
    }
    return z;
}

Eigen::MatrixXd targets(const std::vector<double> &y, std::size_t n, std::size_t k, std::size_t from) {
    Eigen::MatrixXd out(static_cast<Eigen::Index>(n - from), static_cast<Eigen::Index>(k));
    for (std::size_t t = from; t < n; ++t)
        for (std::size_t c = 0; c < k; ++c) out(static_cast<Eigen::Index>(t - from), static_cast<Eigen::Index>(c)) = y[t * k + c];
    return out;
}

}  // namespace

TEST(EngineVAROrders, CriterionOfEveryOrderEqualsItsOwnFit) {
    for (std::size_t k : {1u, 3u}) {
        const std::size_t n = 700, p_max = 5;
        const auto y = simulate(n, k, static_cast<unsigned>(k));
        const VARFit f = fit_var(y.data(), n, k, p_max);
        ASSERT_EQ(f.aic.size(), p_max + 1);
        const Eigen::MatrixXd target = targets(y, n, k, p_max);
        const double m = static_cast<double>(n - p_max);
        for (std::size_t p = 0; p <= p_max; ++p) {
            const Eigen::MatrixXd z = design(y, n, k, p_max - p, p);
            const Eigen::MatrixXd b = z.completeOrthogonalDecomposition().solve(target);
            const Eigen::MatrixXd resid = target - z * b;
            const Eigen::MatrixXd sigma = resid.transpose() * resid / m;
            const double aic = std::log(sigma.determinant()) + 2.0 / m * static_cast<double>(p * k * k + k);
            EXPECT_NEAR(f.aic[p], aic, 1e-10) << "k " << k << " p " << p;
        }
    }
}

TEST(EngineVAROrders, NearlyDependentSeriesGetTheMinimumNormFit) {
    // the second series is an affine copy of the first up to a trace of noise: the lag design
    // is too close to rank-deficient for the shared factorisation
    const std::size_t n = 300, k = 2;
    const auto one = simulate(n, 1, 9);
    const auto trace = simulate(n, 1, 10);
    std::vector<double> y(n * k);
    for (std::size_t t = 0; t < n; ++t) y[t * k] = one[t], y[t * k + 1] = 2.0 * one[t] + 1.0 + 1e-12 * trace[t];
    const VARFit f = fit_var(y.data(), n, k, 5);
    const std::size_t p = f.order;
    for (double v : f.aic) EXPECT_FALSE(std::isnan(v));
    // the chosen fit reproduces the minimum-norm solution of its stacked design
    const Eigen::MatrixXd z = design(y, n, k, 0, p), target = targets(y, n, k, p);
    Eigen::MatrixXd b(1 + p * k, k);
    for (std::size_t r = 0; r < k; ++r) {
        b(0, static_cast<Eigen::Index>(r)) = f.intercept[r];
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t c = 0; c < k; ++c)
                b(static_cast<Eigen::Index>(1 + i * k + c), static_cast<Eigen::Index>(r)) = f.lags[(i * k + r) * k + c];
    }
    const Eigen::MatrixXd ref = z.completeOrthogonalDecomposition().solve(target);
    // same residuals (the least-squares fit) and no larger norm than the reference
    EXPECT_NEAR((target - z * b).norm(), (target - z * ref).norm(), 1e-9 * (1.0 + target.norm()));
    EXPECT_LE(b.norm(), ref.norm() * (1.0 + 1e-6) + 1e-9);
}
