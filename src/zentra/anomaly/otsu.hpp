// The Otsu threshold of a set of scores: the cut of a 256-bin histogram between the lowest
// and the highest score that maximises the between-class variance.  No scores give +inf
// (nothing lies above it); equal scores give that score.
#pragma once

#include <algorithm>
#include <limits>
#include <vector>

namespace zentra::anomaly {

inline double otsu_threshold(const std::vector<double> &v) {
    if (v.empty()) return std::numeric_limits<double>::infinity();
    const auto [lo_it, hi_it] = std::minmax_element(v.begin(), v.end());
    const double lo = *lo_it, hi = *hi_it;
    if (!(hi > lo)) return hi;
    constexpr int kBins = 256;
    std::vector<double> hist(kBins, 0.0);
    const double width = (hi - lo) / kBins;
    for (double x : v) hist[std::min(kBins - 1, static_cast<int>((x - lo) / width))] += 1.0;
    double total = 0.0, sum = 0.0;
    for (int i = 0; i < kBins; ++i) total += hist[i], sum += hist[i] * (lo + (i + 0.5) * width);
    double w0 = 0.0, s0 = 0.0, best = -1.0, cut = hi;
    for (int i = 0; i < kBins - 1; ++i) {
        w0 += hist[i];
        s0 += hist[i] * (lo + (i + 0.5) * width);
        const double w1 = total - w0;
        if (w0 == 0.0 || w1 == 0.0) continue;
        const double m0 = s0 / w0, m1 = (sum - s0) / w1;
        const double between = w0 * w1 * (m0 - m1) * (m0 - m1);
        if (between > best) best = between, cut = lo + (i + 1) * width;
    }
    return cut;
}

}  // namespace zentra::anomaly
