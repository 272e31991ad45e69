/*
 * Looks forward from each row over up to W rows, either averaging score columns or counting -1
 * labels; stretches shrink at the end of the data, and W must be at least 1.
 */
#include "zentra/anomaly/stretch_means.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zentra::anomaly {

void forward_stretch_nanmean(const double *in, std::size_t n, std::size_t k, std::size_t W, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t end = std::min(n, i + W);
        for (std::size_t j = 0; j < k; ++j) {
            double sum = 0.0;
            std::size_t count = 0;
            for (std::size_t r = i; r < end; ++r) {
                const double v = in[r * k + j];
                // The divisor counts only the values kept: for one column 1, NaN, 4 and W = 2 the
                // output is 1, 4, 4.
                if (std::isnan(v)) continue;
                sum += v;
                ++count;
            }
            out[i * k + j] = count == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(count);
        }
    }
}

bool forward_label_vote(const double *labels, std::size_t n, std::size_t W, std::size_t cutoff, double *out) {
    std::size_t start = n;
    for (std::size_t i = 0; i < n; ++i)
        if (labels[i] == -1.0) {
            start = i;
            break;
        }
    if (start == n) return false;
    // count of -1 among labels[i .. i + W - 1], kept while the stretch slides forward
    std::size_t count = 0;
    for (std::size_t r = 0; r < std::min(n, W); ++r) count += labels[r] == -1.0 ? 1 : 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = i < start ? 1.0 : (count >= cutoff ? -1.0 : 1.0);
        // Updating after out[i] is written moves the count to the stretch of row i + 1: label i
        // leaves and label i + W, if there is one, enters.
        if (labels[i] == -1.0) --count;
        if (i + W < n && labels[i + W] == -1.0) ++count;
    }
    return true;
}

}  // namespace zentra::anomaly
