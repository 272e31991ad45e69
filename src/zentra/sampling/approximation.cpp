#include "zentra/sampling/approximation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zentra/parallel/parallel_for.hpp"

namespace zentra::sampling {

void nearest_edges(const double *X, std::size_t n, std::size_t d, const double *edges, std::size_t e, double *out) {
    // Rows in blocks; within a block one column at a time, gathered into a contiguous
    // buffer so that the scan over the edges runs over the whole block at once.
    constexpr std::size_t kBlock = 512;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    const unsigned threads = parallel::thread_count(n * d, std::size_t(1) << 18);
    parallel::parallel_for(blocks, threads, [&](std::size_t b0, std::size_t b1) {
        double vals[kBlock], best[kBlock], best_distance[kBlock];
        for (std::size_t b = b0; b < b1; ++b) {
            const std::size_t r0 = b * kBlock, m = std::min(kBlock, n - r0);
            for (std::size_t c = 0; c < d; ++c) {
                const double *edge = edges + c * e;
                for (std::size_t i = 0; i < m; ++i) vals[i] = X[(r0 + i) * d + c];
                const double e0 = edge[0];
                for (std::size_t i = 0; i < m; ++i) {
                    best[i] = e0;
                    best_distance[i] = std::fabs(e0 - vals[i]);
                }
                for (std::size_t k = 1; k < e; ++k) {
                    const double ek = edge[k];
                    for (std::size_t i = 0; i < m; ++i) {
                        const double dist = std::fabs(ek - vals[i]);
                        const bool nearer = dist < best_distance[i];  // NaN never compares smaller
                        best_distance[i] = nearer ? dist : best_distance[i];
                        best[i] = nearer ? ek : best[i];
                    }
                }
                for (std::size_t i = 0; i < m; ++i) out[(r0 + i) * d + c] = best[i];
            }
        }
    });
}

void expand_segments(const double *reduced, std::size_t m, std::size_t d, std::size_t rows, std::size_t cols,
                     double *out) {
    if (m == 0) return;
    const std::size_t s = rows / m;
    if (s == 0) {
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < d; ++c) out[r * cols + c] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t k = r / s < m ? r / s : m - 1;
        for (std::size_t c = 0; c < d; ++c) out[r * cols + c] = reduced[k * d + c];
    }
}

}  // namespace zentra::sampling
