/*
 * Computes first differences and standardised values component by component over interleaved
 * storage. z_score takes its mean and deviation from sample_moments, which steps through one
 * component by a stride of `dim`.
 */
#include "zentra/engine/transform/difference_zscore.hpp"

#include <cmath>

#include "zentra/engine/core/stats.hpp"

namespace zentra::engine {

Series difference(const Series &s) {
    s.require_numbers("difference()");
    Series out;
    out.dim = s.dim;
    out.lists = s.lists;
    out.names = s.names;
    out.dates = s.dates;
    // Fewer than two observations yield an empty series that still carries dim, names and flags.
    if (s.size() < 2) return out;
    out.ticks.assign(s.ticks.begin() + 1, s.ticks.end());
    out.values.resize((s.size() - 1) * s.dim);
    for (std::size_t i = 1; i < s.size(); ++i)
        for (std::size_t c = 0; c < s.dim; ++c) out.values[(i - 1) * s.dim + c] = s.value(i, c) - s.value(i - 1, c);
    return out;
}

SampleMoments sample_moments(const double *x, std::size_t n, std::size_t stride) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i * stride];
        if (std::isfinite(v)) {
            sum += v;
            ++count;
        }
    }
    // `count` is reported even where mean or sd stays NaN.
    SampleMoments m{kNaN, kNaN, count};
    if (count == 0) return m;
    m.mean = sum / static_cast<double>(count);
    if (count < 2) return m;
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i * stride];
        if (std::isfinite(v)) ss += (v - m.mean) * (v - m.mean);
    }
    m.sd = std::sqrt(ss / static_cast<double>(count - 1));
    return m;
}

Series z_score(const Series &s) {
    s.require_numbers("z_score()");
    std::vector<double> v(s.values);
    for (std::size_t c = 0; c < s.dim; ++c) {
        const SampleMoments m = sample_moments(s.values.data() + c, s.size(), s.dim);
        // Written as a negation so that a NaN deviation, from fewer than two finite entries,
        // counts as flat too. For 1, 2, 3 the mean is 2 and sd 1, giving -1, 0, 1.
        const bool flat = !(m.sd > 0.0);
        for (std::size_t i = 0; i < s.size(); ++i) {
            double &x = v[i * s.dim + c];
            // Infinities are left as they are, like NaN; they did not enter the moments either.
            if (!std::isfinite(x)) continue;
            x = flat ? 0.0 : (x - m.mean) / m.sd;
        }
    }
    return s.with_values(std::move(v));
}

}  // namespace zentra::engine
