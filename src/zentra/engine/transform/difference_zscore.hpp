// Differencing and z-score normalisation of series.
#pragma once

#include "zentra/engine/core/series.hpp"

namespace zentra::engine {

// y_i - y_{i-1} at tick i; the first observation is dropped.
Series difference(const Series &s);

// Mean and sample standard deviation (ddof 1) of the finite entries (NaN when
// there are none, or fewer than two for the deviation).
struct SampleMoments {
    double mean;
    double sd;
    std::size_t count;
};
SampleMoments sample_moments(const double *x, std::size_t n, std::size_t stride = 1);

// (y - mean) / sd per component, NaN entries ignored and kept; a deviation of 0
// (or one finite entry) gives 0 for every finite entry.
Series z_score(const Series &s);

}  // namespace zentra::engine
