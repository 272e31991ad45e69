// The KPSS test of level stationarity, and the differencing order it suggests.
#pragma once

#include <cstddef>
#include <vector>

namespace zentra::engine {

// 5% critical value of the level-stationarity statistic.
constexpr double kKpssCritical5 = 0.463;

// The lag truncation ceil(12 (n / 100)^(1/4)), capped at n - 1.
std::size_t kpss_lags(std::size_t n);

// eta / s^2 for the deviations of x from its mean: eta the mean of the squared
// partial sums over n, s^2 the Bartlett-weighted long-run variance with `lags`
// lags.  A series without variation gives 0.
double kpss_level_statistic(const double *x, std::size_t n, std::size_t lags);
double kpss_level_statistic(const std::vector<double> &x);

// The d-th difference of y (length n - d; empty when d >= n).
std::vector<double> difference(const std::vector<double> &y, int d);

// Differences y while the statistic exceeds the 5% critical value, at most
// `max_d` times; a series too short to test (fewer than 4 points) stops the loop.
int kpss_differencing_order(const std::vector<double> &y, int max_d);

}  // namespace zentra::engine
