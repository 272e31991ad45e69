/*
 * Supplies small numeric helpers: the normal quantile for a two-sided confidence, gap filling in a
 * sequence, and a least-squares line over the positions 0 to n - 1. They are independent of one
 * another; only the quantile keeps state, a one-entry cache per thread.
 */
#include "zentra/engine/core/stats.hpp"

#include <boost/math/distributions/normal.hpp>

#include "zentra/engine/core/error.hpp"

namespace zentra::engine {

double two_sided_normal_quantile(double confidence) {
    // The negated range test also refuses NaN.
    if (!(confidence >= 0.0 && confidence <= 1.0))
        throw EngineError("confidence must lie between 0 and 1, got " + std::to_string(confidence));
    if (confidence == 1.0) return kInf;
    if (confidence == 0.0) return 0.0;
    // Per-row callers ask for the same confidence again and again: the last one is kept.
    thread_local double last_confidence = -1.0, last_z = 0.0;
    if (confidence == last_confidence) return last_z;
    static const boost::math::normal_distribution<double> standard;
    // The excluded probability is split over both tails: 0.95 asks for the 0.975 quantile, about
    // 1.96. The initial -1 in the cache cannot match a confidence that passed the range check.
    last_z = boost::math::quantile(standard, 0.5 * (1.0 + confidence));
    last_confidence = confidence;
    return last_z;
}

// Edges copy the nearest finite value and inner gaps are interpolated: {NaN,2,NaN,NaN,8,NaN}
// becomes {2,2,4,6,8,8}. Without a finite value it returns false and leaves y unchanged.
bool fill_linear(std::vector<double> &y) {
    const std::size_t n = y.size();
    std::size_t first = n;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(y[i])) {
            first = i;
            break;
        }
    if (first == n) return false;
    for (std::size_t i = 0; i < first; ++i) y[i] = y[first];
    std::size_t prev = first;
    for (std::size_t i = first + 1; i < n; ++i) {
        if (!std::isfinite(y[i])) continue;
        if (i > prev + 1) {
            const double a = y[prev], b = y[i];
            const double span = static_cast<double>(i - prev);
            for (std::size_t j = prev + 1; j < i; ++j) y[j] = a + (b - a) * static_cast<double>(j - prev) / span;
        }
        prev = i;
    }
    for (std::size_t i = prev + 1; i < n; ++i) y[i] = y[prev];
    return true;
}

Line fit_line(const double *y, std::size_t n) {
    Line line;
    if (n == 0) return line;
    // One point would make sxx zero and the slope 0/0.
    if (n == 1) {
        line.intercept = y[0];
        return line;
    }
    const double xm = 0.5 * static_cast<double>(n - 1);
    double ym = 0.0;
    for (std::size_t i = 0; i < n; ++i) ym += y[i];
    ym /= static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(i) - xm;
        sxy += dx * (y[i] - ym);
        sxx += dx * dx;
    }
    // For y = {1,3,5}, sxy is 4 and sxx is 2, giving slope 2 and intercept 3 - 2 * 1 = 1.
    line.slope = sxy / sxx;
    line.intercept = ym - line.slope * xm;
    return line;
}

}  // namespace zentra::engine
