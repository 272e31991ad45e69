// Real FFT helpers: periodogram and autocorrelation of a real series.
#pragma once

#include <cstddef>
#include <vector>

namespace zentra::engine::fft {

// Smallest power of two >= n (1 for n <= 1).
std::size_t next_pow2(std::size_t n);

// |X_k|^2 for k = 0..N/2 of the series zero-padded to length N (a power of two >= n).
std::vector<double> periodogram(const std::vector<double> &x, std::size_t N);

// Sample autocorrelation r(L) for L = 0..n-1 of x around its mean (r(0) = 1; all
// zero for a constant series), computed through a zero-padded FFT.
std::vector<double> autocorrelation(const std::vector<double> &x);

}  // namespace zentra::engine::fft
