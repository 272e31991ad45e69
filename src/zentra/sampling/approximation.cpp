#include "zentra/sampling/approximation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/simd/dispatch.hpp"

#ifdef ZENTRA_SIMD_X86
#include <immintrin.h>
#endif

namespace zentra::sampling {

namespace {

constexpr std::size_t kBlock = 512;

// One block of m rows of one column: vals -> best, scanning the e edges in order.
template <class Scan>
void block_scan(const double *X, std::size_t n, std::size_t d, const double *edges, std::size_t e, double *out,
                std::size_t b0, std::size_t b1, Scan scan) {
    alignas(32) double vals[kBlock], best[kBlock], best_distance[kBlock];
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
            for (std::size_t k = 1; k < e; ++k) scan(edge[k], vals, best, best_distance, m);
            for (std::size_t i = 0; i < m; ++i) out[(r0 + i) * d + c] = best[i];
        }
    }
}

// The scalar step of the scan: a strictly smaller distance replaces the choice (an
// ordered comparison, so NaN never does).
void scan_tail(double ek, const double *vals, double *best, double *best_distance, std::size_t from, std::size_t m) {
    for (std::size_t i = from; i < m; ++i) {
        const double dist = std::fabs(ek - vals[i]);
        if (dist < best_distance[i]) {
            best_distance[i] = dist;
            best[i] = ek;
        }
    }
}

#ifdef ZENTRA_SIMD_X86
// Four rows at a time (AVX2) and two (SSE2, the portable body): the same subtractions,
// absolute values and ordered comparisons as the scalar step, so the same choices.
ZENTRA_AVX2 void scan_avx2(double ek, const double *vals, double *best, double *best_distance,
                                               std::size_t m) {
    const __m256d edge_k = _mm256_set1_pd(ek), sign = _mm256_set1_pd(-0.0);
    std::size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const __m256d dist = _mm256_andnot_pd(sign, _mm256_sub_pd(edge_k, _mm256_load_pd(vals + i)));
        const __m256d bd = _mm256_load_pd(best_distance + i);
        const __m256d nearer = _mm256_cmp_pd(dist, bd, _CMP_LT_OQ);
        _mm256_store_pd(best_distance + i, _mm256_blendv_pd(bd, dist, nearer));
        _mm256_store_pd(best + i, _mm256_blendv_pd(_mm256_load_pd(best + i), edge_k, nearer));
    }
    scan_tail(ek, vals, best, best_distance, i, m);
}

void scan_sse2(double ek, const double *vals, double *best, double *best_distance, std::size_t m) {
    const __m128d edge_k = _mm_set1_pd(ek), sign = _mm_set1_pd(-0.0);
    std::size_t i = 0;
    for (; i + 2 <= m; i += 2) {
        const __m128d dist = _mm_andnot_pd(sign, _mm_sub_pd(edge_k, _mm_load_pd(vals + i)));
        const __m128d bd = _mm_load_pd(best_distance + i);
        const __m128d nearer = _mm_cmplt_pd(dist, bd);
        _mm_store_pd(best_distance + i, _mm_or_pd(_mm_and_pd(nearer, dist), _mm_andnot_pd(nearer, bd)));
        const __m128d b = _mm_load_pd(best + i);
        _mm_store_pd(best + i, _mm_or_pd(_mm_and_pd(nearer, edge_k), _mm_andnot_pd(nearer, b)));
    }
    scan_tail(ek, vals, best, best_distance, i, m);
}
#endif

}  // namespace

void nearest_edges(const double *X, std::size_t n, std::size_t d, const double *edges, std::size_t e, double *out) {
    // Rows in blocks; within a block one column at a time, gathered into a contiguous
    // buffer so that the scan over the edges runs over the whole block at once.
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    const unsigned threads = parallel::thread_count(n * d, std::size_t(1) << 18);
    const bool vector = simd::use_vector_body();  // one choice for every block
    parallel::parallel_for(blocks, threads, [&](std::size_t b0, std::size_t b1) {
#ifdef ZENTRA_SIMD_X86
        if (vector)
            block_scan(X, n, d, edges, e, out, b0, b1, scan_avx2);
        else
            block_scan(X, n, d, edges, e, out, b0, b1, scan_sse2);
#else
        (void)vector;
        block_scan(X, n, d, edges, e, out, b0, b1,
                   [](double ek, const double *v, double *b, double *bd, std::size_t m) { scan_tail(ek, v, b, bd, 0, m); });
#endif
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
