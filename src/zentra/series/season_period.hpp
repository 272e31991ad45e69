// Kernels of the season-period estimate: the centred running median and the
// leave-one-out error of per-phase means.
#pragma once

#include <cstddef>
#include <vector>

namespace zentra::series {

// out[i - half] = median of x[i - half .. i + half] for i = half .. n - half - 1 (the
// window always holds 2 * half + 1 values, so the median is its middle value). A
// window holding a NaN gives NaN. `out` gets max(0, n - 2 * half) values.
void running_median(const double *x, std::size_t n, std::size_t half, std::vector<double> &out);

// One pass over x: per phase (position mod period) the count, the sum and the sum of
// squares; seasons[j] = the phase mean; the result is the mean over all values of the
// squared leave-one-out residual of the phase mean (NaN when a phase holds fewer than
// two values), with |error| <= 1e-8 returned as exactly 0.
double seasonal_means_cv_error(const double *x, std::size_t n, std::size_t period, std::vector<double> &seasons);

}  // namespace zentra::series
