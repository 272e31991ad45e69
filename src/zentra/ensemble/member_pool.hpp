// Reductions over the predictions of the members of an ensemble.  The pool is a
// row-major (members x values) table: row e holds every value member e predicted.
// Each reduction works per column, NaN-propagating: a column holding a NaN gives NaN.
#pragma once

#include <cstddef>
#include <span>

namespace zentra::ensemble {

struct Pool {
    const double *data = nullptr;
    std::size_t members = 0;  // rows
    std::size_t values = 0;   // columns
};

// Arithmetic mean of every column (members summed in order, then divided).
void member_mean(const Pool &pool, double *out);

// Median of every column (the mean of the two middle values for an even count).
void member_median(const Pool &pool, double *out);

// Percentiles of every column, linearly interpolated between order statistics:
// for level q in [0, 100], the value at virtual index (members - 1) * q / 100.
// `out` receives levels.size() rows of `values` columns.  Throws std::invalid_argument
// for a level outside [0, 100] or an empty pool.
void member_percentiles(const Pool &pool, std::span<const double> levels, double *out);

// The fewest members that can bound the interval of `percentile` (in percent, in [0, 100]):
// (100 + p) / (100 - p).  The whole spread of n exchangeable members holds one more member's
// prediction with probability (n - 1) / (n + 1), so with fewer members even their extremes
// hold less than p % of the ensemble's own predictions, and the (100 - p) / 2-th and
// 100 - (100 - p) / 2-th percentiles fall between the two lowest and the two highest members,
// set by the extremes.  This is about the members' own spread (their disagreement), not
// about new values of the series: the members' percentiles are no calibrated interval of
// those, however many members there are.
// At least 2: the bounds of one member coincide (zero width).  For p = 100 the bounds are the
// extremes by definition, and 2 members suffice.
std::size_t members_to_bound(double percentile);

}  // namespace zentra::ensemble
