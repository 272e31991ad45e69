// The weighted Granger-causal graph of the recurrent-unit networks, read off their input
// weights: one row per predicted node, one column per input node.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentra::causal {

// One weight matrix: element (r, c) is data[r * row_stride + c * col_stride].
struct WeightView {
    const double *data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;
};

// The Frobenius norms of the n column blocks of `w` (block j: columns j*F up to (j+1)*F,
// every row) into out[0..n).  The caller has checked that w.cols == n * F.
void block_norms(const WeightView &w, std::int64_t n, std::int64_t F, double *out);

// The largest of count values, NaN when any value is NaN (as numpy's max); -inf for none.
double largest(const double *values, std::size_t count);

// Divides every value by `by` in place.
void divide_all(double *values, std::size_t count, double by);

}  // namespace zentra::causal
