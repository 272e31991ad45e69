// Lag views of a series table: the lag matrix (every window of k consecutive rows
// laid side by side, oldest first) and its two inverses (the plain mean of the
// copies of each cell along its anti-diagonal, and the NaN-skipping mean).
#pragma once

#include <cstddef>

namespace zentra::imputation {

// Lag matrix of a row-major table of n rows of `row_bytes` bytes each: n - k + 1 rows
// of k * row_bytes bytes, row r holding table rows r .. r + k - 1.  Requires 1 <= k <= n.
void lag_matrix(const std::byte *table, std::size_t n, std::size_t row_bytes, std::size_t k, std::byte *out);

// Table of n rows and c columns rebuilt from a lag matrix of window length k (at least
// n - k + 1 rows, `pitch` doubles apart, each at least k * c wide): cell (i, q) is the
// mean of its copies L[r, (i - r) * c + q] over max(0, i - k + 1) <= r <= min(i, n - k),
// summed from the last of those rows to the first.  A NaN copy makes the cell NaN.
void antidiagonal_mean(const double *lags, std::size_t pitch, std::size_t n, std::size_t c, std::size_t k,
                       double *out);

// The NaN-skipping inverse of a lag matrix of R rows and W columns (`pitch` doubles
// apart) whose rows start c values apart: (R - 1) * c + W values, value f the mean of
// the non-NaN L[j, f - j * c] over the rows j with 0 <= f - j * c < W (NaN when none).
void nan_skipping_mean(const double *lags, std::size_t R, std::size_t W, std::size_t pitch, std::size_t c,
                       double *out);

}  // namespace zentra::imputation
