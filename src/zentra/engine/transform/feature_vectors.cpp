/*
 * Sweeps the observation ticks once and turns each tick whose span fits inside the series into
 * position ranges for its labels and features. The window start s never decreases along the
 * series, so each of the four range ends has its own cursor that resumes where the previous window
 * left it. This relies on non-decreasing ticks.
 */
#include "zentra/engine/transform/feature_vectors.hpp"

namespace zentra::engine {

namespace {

using Wide = __int128;

// Cursor over the first position whose tick is >= bound (bounds do not decrease).
struct Cursor {
    const std::int64_t *ticks;
    std::size_t n;
    std::size_t at = 0;
    std::size_t first_at_least(Wide bound) {
        while (at < n && static_cast<Wide>(ticks[at]) < bound) ++at;
        return at;
    }
    std::size_t first_above(Wide bound) {
        while (at < n && static_cast<Wide>(ticks[at]) <= bound) ++at;
        return at;
    }
};

}  // namespace

std::vector<Window> feature_windows(const std::int64_t *ticks, std::size_t n, const WindowRule &rule) {
    std::vector<Window> out;
    if (n == 0) return out;
    const Wide first = ticks[0], last = ticks[n - 1];
    Cursor label_lo{ticks, n}, label_hi{ticks, n}, feature_lo{ticks, n}, feature_hi{ticks, n};
    for (std::size_t i = 0; i < n; ++i) {
        const Wide t = ticks[i];
        // Held in 128 bits, so subtracting or adding a delta near the int64 limits cannot wrap.
        const Wide s = t - rule.left_delta;
        if (s < first || t + rule.right_delta > last) continue;
        Window w;
        w.label_begin = label_lo.first_at_least(s + rule.label_range.lo);
        w.label_end = label_hi.first_above(s + rule.label_range.hi);
        // A range with lo above hi puts the end before the beginning; it becomes an empty window
        // here. With ticks 0..10, s = 3 and a range of [2, 3], the positions are [5, 7).
        if (w.label_end < w.label_begin) w.label_end = w.label_begin;
        w.feature_begin = feature_lo.first_at_least(s + rule.feature_range.lo);
        w.feature_end = feature_hi.first_above(s + rule.feature_range.hi);
        if (w.feature_end < w.feature_begin) w.feature_end = w.feature_begin;
        out.push_back(w);
    }
    return out;
}

}  // namespace zentra::engine
