/*
 * Lays a regular grid over a series, merges its ticks with the observations in tick order, lets
 * the interpolator fill the gaps and reads the grid rows back. The merge walks both lists once and
 * so needs non-decreasing ticks.
 */
#include "zentra/engine/transform/resample.hpp"

#include <vector>

#include "zentra/engine/core/error.hpp"
#include "zentra/engine/core/stats.hpp"

namespace zentra::engine {

Series resample(const Series &s, std::int64_t period, const BatchInterpolator &interpolator) {
    s.require_numbers("resample");
    if (period < 1) throw EngineError("resample: the period must be a whole number of at least 1 tick, got " + std::to_string(period));
    Series out;
    out.dim = s.dim;
    out.lists = s.lists;
    out.names = s.names;
    out.dates = s.dates;
    // The shape and labels are copied before this return, so an empty series keeps its dimension
    // and names.
    if (s.size() == 0) return out;
    const __int128 span = static_cast<__int128>(s.ticks.back()) - s.ticks.front();
    // Integer division stops the grid at or before the last tick: ticks 0 to 10 with period 4 give
    // 10 / 4 + 1 = 3 points, at 0, 4 and 8. The 128-bit span cannot overflow even for ticks at
    // both int64 ends.
    const __int128 points = span / period + 1;
    if (points > static_cast<__int128>(kMaxResamplePoints))
        throw EngineError("resample: the grid would hold more than " + std::to_string(kMaxResamplePoints) +
                          " points (period " + std::to_string(period) + ")");
    const auto n = static_cast<std::size_t>(points);
    const std::size_t dim = s.dim;
    out.ticks.resize(n);
    for (std::size_t g = 0; g < n; ++g) out.ticks[g] = s.ticks.front() + static_cast<std::int64_t>(g) * period;
    // Merge observations and grid ticks: a grid tick without an observation is a gap.
    std::vector<std::int64_t> merged_ticks;
    std::vector<double> merged;
    std::vector<std::size_t> grid_at(n);
    merged_ticks.reserve(s.size() + n);
    merged.reserve((s.size() + n) * dim);
    std::size_t i = 0;
    for (std::size_t g = 0; g < n; ++g) {
        const std::int64_t t = out.ticks[g];
        while (i < s.size() && s.ticks[i] < t) {
            merged_ticks.push_back(s.ticks[i]);
            for (std::size_t c = 0; c < dim; ++c) merged.push_back(s.value(i, c));
            ++i;
        }
        bool held = false;
        while (i < s.size() && s.ticks[i] == t) {  // the last observation of the tick is the grid's
            merged_ticks.push_back(t);
            for (std::size_t c = 0; c < dim; ++c) merged.push_back(s.value(i, c));
            ++i;
            held = true;
        }
        if (!held) {
            merged_ticks.push_back(t);
            for (std::size_t c = 0; c < dim; ++c) merged.push_back(kNaN);
        }
        // The row pushed last belongs to this grid tick, whether it is the last of several
        // repeated observations or the NaN gap row.
        grid_at[g] = merged_ticks.size() - 1;
    }
    for (; i < s.size(); ++i) {  // observations after the last grid tick still bound its gap
        merged_ticks.push_back(s.ticks[i]);
        for (std::size_t c = 0; c < dim; ++c) merged.push_back(s.value(i, c));
    }
    const std::size_t m = merged_ticks.size();
    std::vector<double> column(m);
    out.values.resize(n * dim);
    for (std::size_t c = 0; c < dim; ++c) {
        // The merged rows are interleaved by component, while fill() works in place on one
        // contiguous column. An observation that is itself NaN looks the same to it as an inserted
        // gap.
        for (std::size_t k = 0; k < m; ++k) column[k] = merged[k * dim + c];
        interpolator.fill(merged_ticks.data(), column.data(), m, kNaN);
        for (std::size_t g = 0; g < n; ++g) out.values[g * dim + c] = column[grid_at[g]];
    }
    return out;
}

}  // namespace zentra::engine
