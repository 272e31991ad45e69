// Kernels of the approximation samplers: the nearest percentile edge of every value and
// the expansion of a table of segment values back to the rows it summarises.
#pragma once

#include <cstddef>

namespace zentra::sampling {

// out[r, c] = the edge of row c of `edges` (d rows of e entries) nearest to X[r, c],
// scanned in index order with a strictly smaller distance replacing the choice: ties take
// the earlier edge, and NaN or infinite values (no distance compares smaller) take edge 0.
// X and out are n x d, row-major.  e must be at least 1.
void nearest_edges(const double *X, std::size_t n, std::size_t d, const double *edges, std::size_t e, double *out);

// Expands `reduced` (m rows x d columns, row-major) into `out` (rows x cols, row-major,
// d <= cols, zero-filled by the caller): row k of `reduced` fills rows k*s .. k*s + s - 1
// with s = rows / m; the rows after the last block repeat the last segment's values; when
// s is 0 (more segments than rows) the first d columns are NaN.  Columns from d on stay 0.
void expand_segments(const double *reduced, std::size_t m, std::size_t d, std::size_t rows, std::size_t cols,
                     double *out);

}  // namespace zentra::sampling
