// Batch interpolators: fill the missing entries of a whole series, with the time
// tick as the abscissa.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zentra/engine/core/series.hpp"

namespace zentra::engine {

enum class InterpolatorKind : std::uint8_t {
    Linear,   // straight line between the nearest valid entries; flat at the ends
    Nearest,  // the valid entry nearest in ticks (ties: the earlier one)
    Cubic,    // natural cubic spline through the valid entries; `value` outside them
    Prev,     // the last valid entry before; `value` where there is none
    Next,     // the next valid entry after; `value` where there is none
    Fill,     // `value`
};

struct BatchInterpolator {
    InterpolatorKind kind = InterpolatorKind::Linear;
    double value = 0.0;  // fill value of Cubic and Fill, default of Prev and Next

    std::string describe() const;
    // Fills, in place, the entries of y that are NaN or equal to `missing`; t holds
    // the (non-decreasing) ticks.  Entries that cannot be filled (no valid entry
    // for Linear or Nearest) stay NaN.
    void fill(const std::int64_t *t, double *y, std::size_t n, double missing) const;
};

// A new series with every component filled.
Series fillna(const Series &s, const BatchInterpolator &interpolator, double missing);

// Natural cubic spline through (x, y), x strictly increasing, evaluated at xs
// (which must lie inside [x.front(), x.back()]).
std::vector<double> natural_cubic_spline(const std::vector<double> &x, const std::vector<double> &y,
                                         const std::vector<double> &xs);

}  // namespace zentra::engine
