/*
 * Reduces a strided weight matrix to one Frobenius norm per block of columns, and supplies the
 * maximum and the in-place division for scaling such values.
 */
#include "zentra/causal/sru_graph.hpp"

#include <cmath>
#include <limits>

namespace zentra::causal {

void block_norms(const WeightView &w, std::int64_t n, std::int64_t F, double *out) {
    for (std::int64_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (std::int64_t r = 0; r < w.rows; ++r) {
            const double *row = w.data + r * w.row_stride;
            // With F = 3, block j = 1 covers columns 3, 4 and 5.
            for (std::int64_t c = j * F; c < (j + 1) * F; ++c) {
                const double v = row[c * w.col_stride];
                sum += v * v;
            }
        }
        out[j] = std::sqrt(sum);
    }
}

double largest(const double *values, std::size_t count) {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        // NaN fails the > below, so without this test it would be passed over.
        if (std::isnan(values[i])) return values[i];
        if (values[i] > best) best = values[i];
    }
    return best;
}

void divide_all(double *values, std::size_t count, double by) {
    for (std::size_t i = 0; i < count; ++i) values[i] /= by;
}

}  // namespace zentra::causal
