// Numeric steps of the Gaussian graphical model detector: the row scores against a training
// precision matrix, and the per-window statistics of the sliding-window scoring (complete rows,
// column means, sample covariance).
#pragma once

#include <cstddef>
#include <vector>

namespace zentra::anomaly::graphical {

// A table: row i column j at data[i * row_stride + j * col_stride] (element strides).
struct Table {
    const double *data;
    std::size_t n, p;
    std::ptrdiff_t row_stride, col_stride;
    double at(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
    }
};

// scores[t, j] = ln(2 pi / P[j, j]) / 2 + (P x)_j (x P)_j / P[j, j]^2 / 2 for every row x of X;
// P is row-major p x p, scores row-major n x p.  Rows split across the pool.
void row_scores(const double *P, const Table &X, double *scores);

// The window of rows [start, start + w) without its rows holding a NaN: W (k x p, row-major,
// rows in order), its column means and its sample covariance (divisor k - 1, p x p row-major).
// Returns k.
struct WindowStats {
    std::size_t k = 0;
    std::vector<double> W, mean, cov;
};
void window_stats(const Table &X, std::size_t start, std::size_t w, WindowStats &out);

}  // namespace zentra::anomaly::graphical

namespace zentra::anomaly::graphical {

// Negative log conditional likelihood of every feature given the others:
// out[t, i] = 0.5 ln(2 pi / P[i, i]) + (0.5 / P[i, i]) ((x_t - m) P)_i^2, row-major n x p.
void conditional_scores(const double *P, const double *m, const Table &X, double *out);

// Partial correlations of a precision matrix: R[i, j] = -P[i, j] / sqrt(P[i, i] P[j, j]), the
// diagonal 1.
void partial_correlations(const double *P, std::size_t p, double *R);

}  // namespace zentra::anomaly::graphical
