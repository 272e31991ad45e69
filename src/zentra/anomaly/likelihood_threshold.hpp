// Thresholds on per-row log-likelihoods learnt from the training rows, the two rules of the
// mixture outlier detectors:
//
// - quantile: numpy's quantile of the values at level q (linear interpolation between order
//   statistics, bit for bit; NaN when a value is NaN);
// - stddev: mean - k * (population standard deviation of the values strictly below the mode),
//   with numpy's pairwise sums; `below` reports how many values lay below the mode (none gives
//   a NaN spread, which the caller decides about).
//
// The mode itself (a kernel density estimate and a scalar minimiser) is found by the caller.
#pragma once

#include <cstddef>
#include <span>

namespace zentra::anomaly::likelihood {

double quantile(std::span<const double> values, double q);

struct StddevThreshold {
    double threshold = 0.0;
    double mean = 0.0;
    double spread = 0.0;  // population standard deviation of the values below the mode
    std::size_t below = 0;
};
StddevThreshold stddev_threshold(std::span<const double> values, double mode, double k);

}  // namespace zentra::anomaly::likelihood
