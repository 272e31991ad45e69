// Sums of lagged products of one series, s_k = sum_t d[t] * d[t + k], the numerators of
// the sample autocorrelation: by direct sums for a single lag, or for all lags at once
// through a zero-padded real FFT (O(n log n)).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace zentra::features {

// s_k for one lag k (0 when k >= d.size()), summed in time order.
double lagged_product_sum(std::span<const double> d, std::size_t k);

// Smallest length >= n that is a multiple of 4 and has no prime factor above 5: the
// lengths the real FFT handles fastest.
std::size_t fast_fft_length(std::size_t n);

// s_k / norm for k = 0 .. d.size() - 1 through a zero-padded FFT of length
// fast_fft_length(2 n - 1) (no circular wrap-around).  The values are scaled by
// 1 / sqrt(norm) before the transform, so norm = sum d^2 keeps every intermediate
// value bounded and gives the autocorrelations directly.  Absolute error of the order
// of 1e-15 * log2(length) * sum(d^2) / norm.  Empty input gives an empty result; the
// values must be finite and norm > 0.
std::vector<double> lagged_product_sums_fft(std::span<const double> d, double norm);

}  // namespace zentra::features
