/*
 * Derives cut-offs from a set of likelihoods in two independent ways: interpolation in a sorted
 * copy, or the mean less a multiple of the spread of the low values. Neither changes the caller's
 * data, and empty input yields NaN rather than an error.
 */
#include "zentra/anomaly/likelihood_threshold.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "zentra/series/stats.hpp"

namespace zentra::anomaly::likelihood {

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy's mean and population standard deviation of a contiguous vector.
double np_std(const std::vector<double> &v) {
    if (v.empty()) return kNaN;
    const double m = series::pairwise_sum(v) / static_cast<double>(v.size());
    std::vector<double> sq(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) sq[i] = (v[i] - m) * (v[i] - m);
    return std::sqrt(series::pairwise_sum(sq) / static_cast<double>(v.size()));
}
}  // namespace

double quantile(std::span<const double> values, double q) {
    const std::size_t n = values.size();
    if (n == 0) return kNaN;
    std::vector<double> v(values.begin(), values.end());
    // NaN has no place in the ordering `std::sort` requires, so it must be caught before the sort.
    for (double x : v)
        if (std::isnan(x)) return kNaN;
    std::sort(v.begin(), v.end());
    // Fractional position in the sorted values: for 1, 2, 3, 4 and q = 0.5 it is 1.5, so a = 2, b
    // = 3, t = 0.5 and the result is 2.5.
    const double virt = (static_cast<double>(n) - 1.0) * q;
    // A NaN position fails both comparisons below and would reach the integer cast.
    if (std::isnan(virt)) return kNaN;
    double prev_idx = std::floor(virt);
    std::ptrdiff_t prev, next;
    if (virt >= static_cast<double>(n) - 1.0) {
        prev = next = static_cast<std::ptrdiff_t>(n) - 1;
        prev_idx = -1.0;
    } else if (virt < 0.0) {
        prev = next = 0;
        prev_idx = 0.0;
    } else {
        prev = static_cast<std::ptrdiff_t>(prev_idx);
        next = prev + 1;
    }
    const double a = v[static_cast<std::size_t>(prev)], b = v[static_cast<std::size_t>(next)];
    const double t = virt - prev_idx;
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

StddevThreshold stddev_threshold(std::span<const double> values, double mode, double k) {
    StddevThreshold r;
    const std::vector<double> all(values.begin(), values.end());
    r.mean = all.empty() ? kNaN : series::pairwise_sum(all) / static_cast<double>(all.size());
    std::vector<double> low;
    for (double x : all)
        if (x < mode) low.push_back(x);
    r.below = low.size();
    // No value below the mode makes spread and threshold NaN; a single finite one gives spread 0,
    // so the threshold is the mean.
    r.spread = np_std(low);
    // Values 1, 2, 3, 6 with mode 3 and k = 2: mean 3, spread 0.5 from 1 and 2, threshold 2.
    r.threshold = r.mean - k * r.spread;
    return r;
}

}  // namespace zentra::anomaly::likelihood
