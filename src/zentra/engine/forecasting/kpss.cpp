/*
 * Finds how many differences a series needs before it no longer shows level drift. The order
 * search tests a private copy, differences it once and tests again; each test picks its lag count
 * from the current length, so the lags follow the shrinking series.
 */
#include "zentra/engine/forecasting/kpss.hpp"

#include <algorithm>
#include <cmath>

namespace zentra::engine {

std::size_t kpss_lags(std::size_t n) {
    if (n <= 1) return 0;
    const auto lags = static_cast<std::size_t>(std::ceil(12.0 * std::pow(static_cast<double>(n) / 100.0, 0.25)));
    // For n = 5 the formula gives 6 and the cap 4, the longest lag that still pairs two values.
    return std::min(lags, n - 1);
}

double kpss_level_statistic(const double *x, std::size_t n, std::size_t lags) {
    if (n < 2) return 0.0;
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += x[i];
    mean /= static_cast<double>(n);
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = x[i] - mean;
    double partial = 0.0, eta = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        partial += r[i];
        eta += partial * partial;
        s2 += r[i] * r[i];
    }
    const double nd = static_cast<double>(n);
    eta /= nd * nd;
    lags = std::min(lags, n - 1);
    for (std::size_t k = 1; k <= lags; ++k) {
        double prod = 0.0;
        for (std::size_t i = k; i < n; ++i) prod += r[i] * r[i - k];
        // With lags = 3 the weights are 0.75, 0.5 and 0.25.
        s2 += 2.0 * prod * (1.0 - static_cast<double>(k) / static_cast<double>(lags + 1));
    }
    s2 /= nd;
    // The Bartlett weights keep s2 >= 0; a (numerically) constant series has no
    // level drift to detect.
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(x[i]));
    // The threshold grows with the squared magnitude of x, as rounding residue does. The negated
    // test also returns 0 for a NaN s2, which ends the differencing loop.
    if (!(s2 > 1e-24 * (scale * scale + 1e-300))) return 0.0;
    return eta / s2;
}

double kpss_level_statistic(const std::vector<double> &x) {
    return kpss_level_statistic(x.data(), x.size(), kpss_lags(x.size()));
}

std::vector<double> difference(const std::vector<double> &y, int d) {
    std::vector<double> w = y;
    for (int k = 0; k < d; ++k) {
        if (w.empty()) break;
        // Ascending order matters: w[i + 1] must still be undifferenced when read. {1, 4, 9}
        // becomes {3, 5}.
        for (std::size_t i = 0; i + 1 < w.size(); ++i) w[i] = w[i + 1] - w[i];
        w.pop_back();
    }
    return w;
}

int kpss_differencing_order(const std::vector<double> &y, int max_d) {
    std::vector<double> w = y;
    int d = 0;
    while (d < max_d && w.size() >= 4 && kpss_level_statistic(w) > kKpssCritical5) {
        w = difference(w, 1);
        ++d;
    }
    return d;
}

}  // namespace zentra::engine
