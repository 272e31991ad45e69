// Sample covariances of the complete rows (no NaN) of row blocks of a row-major table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentra::covariance {

// Covariance (divisor count - 1) of the complete rows among rows [begin, begin + len) of the
// row-major table X (m columns) into out (m x m, row-major); returns the complete-row count.
// Zero complete rows give NaN entries, one gives the IEEE result of the division by 0.
std::size_t block_covariance(const double *X, std::size_t m, std::size_t begin, std::size_t len, double *out);

// For every window k of `w` rows (k = 0 .. n - w): the Frobenius distance of its covariance
// from `train` (m x m) when it has at least `min_rows` complete rows, NaN otherwise, into
// out[k]; on up to `threads` threads.
void window_euclidean_distances(const double *X, std::size_t n, std::size_t m, std::size_t w, std::int64_t min_rows,
                                const double *train, unsigned threads, double *out);

}  // namespace zentra::covariance
