// Error metrics of forecasts: the parts that are the system's own (missing-value
// handling, symmetric percentage error, the exact-fit test) and the averaging of
// overlapping multi-step forecasts.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zentra::metrics {

// Copies the positions where neither the actual nor the predicted value is NaN, in
// order, into `actual_out` / `predicted_out` (each at least as long as the inputs) and
// returns how many were kept.
std::size_t keep_observed_pairs(std::span<const double> actual, std::span<const double> predicted,
                                double *actual_out, double *predicted_out);

// Largest |actual - predicted|; NaN when a difference is NaN (inf - inf), -inf for no
// values.
double max_abs_difference(std::span<const double> actual, std::span<const double> predicted);

// 100 * mean of 2|a - p| / (|a| + |p|) over the terms that are not NaN, a denominator
// below 1e-12 counting as 1.  NaN when no term is a number.
double smape(std::span<const double> actual, std::span<const double> predicted);

// Merges forecast windows laid end to end (window r holds the forecasts made at origin r
// for steps r .. r+h-1) into one series of W + h - 1 steps: step t is the mean of the
// forecasts for it that are not NaN, NaN when there is none.  `predictions.size()` must
// be a multiple of `horizon` (std::invalid_argument otherwise); no windows give an empty
// series.
std::vector<double> average_overlapping_windows(std::span<const double> predictions, std::size_t horizon);

}  // namespace zentra::metrics
