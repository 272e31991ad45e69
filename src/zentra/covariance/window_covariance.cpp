/*
 * Computes the sample covariance of a block of rows, leaving out rows that hold a NaN, and slides
 * that block over a table to measure how far each window's covariance lies from a reference. A
 * window is computed from its own rows with nothing carried over from its neighbour. The windows
 * can therefore be split across threads, where each range has its own scratch matrix and writes
 * its own entries of out.
 */
#include "zentra/covariance/window_covariance.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "zentra/distances/gaussian.hpp"
#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/parallel_for.hpp"

namespace zentra::covariance {

std::size_t block_covariance(const double *X, std::size_t m, std::size_t begin, std::size_t len, double *out) {
    std::vector<std::size_t> rows;
    rows.reserve(len);
    for (std::size_t r = begin; r < begin + len; ++r) {
        bool complete = true;
        for (std::size_t j = 0; j < m; ++j)
            if (std::isnan(X[r * m + j])) {
                complete = false;
                break;
            }
        if (complete) rows.push_back(r);
    }
    const std::size_t cnt = rows.size();
    if (cnt == 0) {
        for (std::size_t i = 0; i < m * m; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
        return 0;
    }
    std::vector<double> mean(m, 0.0);
    for (std::size_t r : rows)
        for (std::size_t j = 0; j < m; ++j) mean[j] += X[r * m + j];
    for (double &v : mean) v /= static_cast<double>(cnt);
    for (std::size_t i = 0; i < m * m; ++i) out[i] = 0.0;
    std::vector<double> d(m);
    for (std::size_t r : rows) {
        for (std::size_t j = 0; j < m; ++j) d[j] = X[r * m + j] - mean[j];
        // Only the upper triangle is accumulated; the loop below divides it and mirrors it. Rows
        // (1, 2) and (3, 6) have mean (2, 4) and sums 2, 4, 8, which the divisor 1 leaves as the
        // covariance.
        for (std::size_t a = 0; a < m; ++a)
            for (std::size_t b = a; b < m; ++b) out[a * m + b] += d[a] * d[b];
    }
    const double div = static_cast<double>(cnt) - 1.0;
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = a; b < m; ++b) {
            out[a * m + b] /= div;
            out[b * m + a] = out[a * m + b];
        }
    return cnt;
}

void window_euclidean_distances(const double *X, std::size_t n, std::size_t m, std::size_t w, std::int64_t min_rows,
                                const double *train, unsigned threads, double *out) {
    // Must come before the subtraction, which would wrap around in unsigned arithmetic when w
    // exceeds n; out is then left untouched.
    if (n < w || w == 0) return;
    const std::size_t windows = n - w + 1;
    parallel::parallel_for(windows, threads, [&](std::size_t begin, std::size_t end) {
        std::vector<double> C(m * m);
        for (std::size_t k = begin; k < end; ++k) {
            parallel::check_interrupt();  // a window costs w m^2: wide windows over many rows add up
            const std::size_t cnt = block_covariance(X, m, k, w, C.data());
            out[k] = static_cast<std::int64_t>(cnt) < min_rows
                         ? std::numeric_limits<double>::quiet_NaN()
                         : distances::frobenius_distance(train, C.data(), m * m);
        }
    });
}

}  // namespace zentra::covariance
