// Bin lookups of the per-column histogram detectors, over the bin edges and values numpy's
// histogram gave at fit.  Two rules, kept apart because they differ at the edges:
//
// - density lookup (`density_scores`): the bin is numpy's digitize (edges at or below the value,
//   minus one), a value equal to the training maximum in the last bin; values outside
//   [data_min, data_max] (NaN included) and bins without training values add 0, the others
//   -ln(density * width of the first bin);
// - count lookup (`count_scores`): the bin that counted the value in training (left-closed bins,
//   the last one closed on both sides); values outside the edges count 0; each cell is
//   ln((count + 1) / (N + K)), add-one smoothing over the K bins, summed over the row's columns
//   in numpy's order.
//
// Rows are split across the pool; each row is summed alone, so the results do not depend on
// the thread count.
#pragma once

#include <cstddef>
#include <vector>

namespace zentra::anomaly::histogram {

// One fitted column: edges[0..k] ascending, values[0..k-1] (densities or counts).
struct Bins {
    const double *edges = nullptr;
    const double *values = nullptr;
    std::size_t k = 0;
    double data_min = 0.0, data_max = 0.0;  // density lookup only
};

// A table: row i column j at data[i * row_stride + j * col_stride] (element strides).
struct Table {
    const double *data;
    std::size_t n, p;
    std::ptrdiff_t row_stride, col_stride;
    double at(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
    }
};

// Position of the bin of x by numpy's digitize (right=False) minus one: -1 .. k.
std::ptrdiff_t digitize_bin(const double *edges, std::size_t k, double x);
// The bin whose training count holds x (edges e_i <= x < e_(i+1), the last bin also x == e_k),
// or -1 when no bin does.
std::ptrdiff_t counting_bin(const double *edges, std::size_t k, double x);

// Density lookup; out[i] = sum over columns in order of -ln(prob) (starting from 0).
void density_scores(const Table &X, const std::vector<Bins> &cols, double *out);
// Count lookup; out[i] = the row sum of ln((count + 1) / (n_train + k)).
void count_scores(const Table &X, const std::vector<Bins> &cols, double n_train, double *out);

}  // namespace zentra::anomaly::histogram
