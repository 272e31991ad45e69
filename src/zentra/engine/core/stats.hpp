// Small statistics helpers shared by the engine's models.
#pragma once

#include <cmath>
#include <limits>
#include <vector>

namespace zentra::engine {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// z such that P(|Z| <= z) = confidence for a standard normal Z; confidence in [0, 1].
double two_sided_normal_quantile(double confidence);

// Fills non-finite entries by linear interpolation between the nearest finite
// neighbours; leading and trailing gaps take the nearest finite value.  Returns
// false (and leaves the values unchanged) when no entry is finite.
bool fill_linear(std::vector<double> &y);

// Least-squares line through (i, y[i]), i = 0..n-1: returns {intercept, slope}.
struct Line {
    double intercept = 0.0;
    double slope = 0.0;
};
Line fit_line(const double *y, std::size_t n);

}  // namespace zentra::engine
