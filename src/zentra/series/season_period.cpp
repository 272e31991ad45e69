/*
 * Computes a running median over a sliding sorted window, and the leave-one-out error of
 * describing a series by one mean per phase of a period.
 */
#include "zentra/series/season_period.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zentra::series {

void running_median(const double *x, std::size_t n, std::size_t half, std::vector<double> &out) {
    out.clear();
    const std::size_t w = 2 * half + 1;
    if (n < w) return;
    out.resize(n - 2 * half);
    std::vector<double> sorted;  // the window's non-NaN values, ascending
    sorted.reserve(w);
    std::size_t nans = 0;
    // insert and erase keep sorted and nans in step with the window; NaN stays out of sorted
    // because it would break the ordering the binary searches rely on.
    auto insert = [&](double v) {
        if (std::isnan(v)) {
            ++nans;
            return;
        }
        sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), v), v);
    };
    auto erase = [&](double v) {
        if (std::isnan(v)) {
            --nans;
            return;
        }
        sorted.erase(std::lower_bound(sorted.begin(), sorted.end(), v));
    };
    for (std::size_t i = 0; i < w; ++i) insert(x[i]);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t c = half;; ++c) {
        // nans is tested first: with a NaN in the window, sorted holds fewer than w values and its
        // middle is not at half.
        out[c - half] = nans ? nan : sorted[half];
        if (c + half + 1 >= n) break;
        erase(x[c - half]);
        insert(x[c + half + 1]);
    }
}

// period must be at least 1, and n at least 1 for the final division.
double seasonal_means_cv_error(const double *x, std::size_t n, std::size_t period, std::vector<double> &seasons) {
    std::vector<double> cycles(period, 0.0), sum_y(period, 0.0), sum_y2(period, 0.0);
    std::size_t idx = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double y = x[k];
        sum_y[idx] += y;
        sum_y2[idx] += y * y;
        cycles[idx] += 1.0;
        idx = (idx + 1) % period;
    }
    seasons.resize(period);
    double total = 0.0;
    for (std::size_t j = 0; j < period; ++j) {
        seasons[j] = sum_y[j] / cycles[j];
        const double sse = sum_y2[j] - sum_y[j] * sum_y[j] / cycles[j];
        // Leaving a value out stretches its residual by count / (count - 1). A phase holding 1 and
        // 3 has sse 2 and f 2, adding 8, the same as two left-out residuals of size 2 squared. A
        // single value gives infinity times 0, hence NaN.
        const double f = cycles[j] / (cycles[j] - 1.0);
        total += f * f * sse;
    }
    double cv = total / static_cast<double>(n);
    if (std::fabs(cv) <= 1e-8) cv = 0.0;
    return cv;
}

}  // namespace zentra::series
