// The thresholds that mixture outlier detectors learn on the per-row log-likelihoods of their
// training rows (kernels in zentra/anomaly/likelihood_threshold):
//
// - "quantile": numpy's quantile of the values at level 1 - threshold;
// - "stddev": the mode of SciPy's gaussian_kde of the values (minimize_scalar of the negated
//   density, Brent from the bracket 0, 1), then mean - threshold * the population standard
//   deviation of the values strictly below the mode.  When no value lies below the mode the
//   spread does not exist: ValueError, rather than a NaN threshold that labels every row normal.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zentra::py {

double likelihood_threshold(pybind11::handle log_likelihoods, const std::string &method, double threshold);

}  // namespace zentra::py
