// Perturbations of the columns of a row-major table of doubles, in place: small jitter
// scaled to the column's own step size, additive Gaussian noise scaled to its spread, and a
// drifting (linearly growing) segment.  Missing values (NaN) stay missing and are left out
// of the column statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentra::augment {

enum class Perturbation { jitter, noise, trend_outlier };

// Jitter moves each value by up to half the column's mean absolute step (uniform);
// noise adds N(0, (0.1 sd)^2); the trend outlier adds to one segment of ceil(rows / 10)
// rows (at least 2, at most all) a ramp that reaches 3 sd, rising or falling.  A column
// without spread uses 1 as its scale.  The columns are perturbed in the given order from
// one generator seeded with `seed`, so equal seeds give equal tables.
void perturb(Perturbation kind, double *data, std::size_t rows, std::size_t cols,
             const std::vector<std::size_t> &columns, std::uint64_t seed);

}  // namespace zentra::augment
