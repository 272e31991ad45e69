#include "zentra/anomaly/novelty_factor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "zentra/parallel/interrupt.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/series/stats.hpp"
#include "zentra/simd/dispatch.hpp"

// The squared distances have an AVX2 body beside the portable one; neither fuses a product and
// a sum, so both give the same bits (and the tree's).
#ifdef ZENTRA_SIMD_X86
#include <immintrin.h>
#endif

namespace zentra::anomaly {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kQueries = 4;  // queries scanned together
constexpr std::size_t kRows = 8;     // training rows per step

// The training rows feature by feature, each feature's row of values padded with NaN to a
// multiple of kRows (a NaN distance is never smaller than anything, so padding never enters).
struct FeatureMajor {
    std::size_t padded = 0, d = 0;
    const double *values = nullptr;  // d x padded
    const double *feature(std::size_t f) const { return values + f * padded; }
};

// The k + 1 smallest squared distances of one query, ascending, with their rows (a later row
// of an equal distance goes after the earlier ones).
struct Nearest {
    std::size_t cap = 0, count = 0;
    double limit = kInf;  // a candidate must lie strictly below to enter
    double *r = nullptr;
    std::int64_t *row = nullptr;

    void offer(double v, std::int64_t j) {
        std::size_t pos = count < cap ? count++ : cap - 1;
        while (pos > 0 && r[pos - 1] > v) {
            r[pos] = r[pos - 1];
            row[pos] = row[pos - 1];
            --pos;
        }
        r[pos] = v;
        row[pos] = j;
        if (count == cap) limit = r[cap - 1];
    }
};

// Offers the eight squared distances of rows j0 .. j0 + 7 that lie below the limit.
inline void offer_block(Nearest &b, const double *v, std::size_t j0) {
    for (std::size_t l = 0; l < kRows; ++l)
        if (v[l] < b.limit) b.offer(v[l], static_cast<std::int64_t>(j0 + l));
}

// The scan of a group of up to kQueries queries (q[g] their rows; the group padded by
// repeating its last query, whose extra results are not read).
void scan_portable(const FeatureMajor &t, const double *const *q, Nearest *best, std::size_t live) {
    for (std::size_t j0 = 0; j0 < t.padded; j0 += kRows) {
        double acc[kQueries][kRows] = {};
        for (std::size_t f = 0; f < t.d; ++f) {
            const double *tf = t.feature(f) + j0;
            for (std::size_t g = 0; g < kQueries; ++g) {
                const double qf = q[g][f];
                for (std::size_t l = 0; l < kRows; ++l) {
                    const double x = tf[l] - qf;
                    acc[g][l] += x * x;
                }
            }
        }
        for (std::size_t g = 0; g < live; ++g) offer_block(best[g], acc[g], j0);
    }
}

#ifdef ZENTRA_SIMD_X86
// One feature of eight training rows against one query: lo, hi += (t - q)^2, no fused rounding.
[[gnu::always_inline]] ZENTRA_AVX2 inline void add_squares(__m256d t0, __m256d t1, const double *qf, __m256d &lo,
                                                            __m256d &hi) {
    const __m256d b = _mm256_broadcast_sd(qf);
    const __m256d x0 = _mm256_sub_pd(t0, b), x1 = _mm256_sub_pd(t1, b);
    lo = _mm256_add_pd(lo, _mm256_mul_pd(x0, x0));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(x1, x1));
}

ZENTRA_AVX2 void scan_avx2(const FeatureMajor &t, const double *const *q, Nearest *best, std::size_t live) {
    alignas(32) double v[kRows];
    for (std::size_t j0 = 0; j0 < t.padded; j0 += kRows) {
        __m256d a00 = _mm256_setzero_pd(), a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00, a30 = a00,
                a31 = a00;
        for (std::size_t f = 0; f < t.d; ++f) {
            const double *tf = t.feature(f) + j0;
            const __m256d t0 = _mm256_loadu_pd(tf), t1 = _mm256_loadu_pd(tf + 4);
            add_squares(t0, t1, q[0] + f, a00, a01);
            add_squares(t0, t1, q[1] + f, a10, a11);
            add_squares(t0, t1, q[2] + f, a20, a21);
            add_squares(t0, t1, q[3] + f, a30, a31);
        }
        const __m256d lo[kQueries] = {a00, a10, a20, a30}, hi[kQueries] = {a01, a11, a21, a31};
        for (std::size_t g = 0; g < live; ++g) {
            const __m256d lim = _mm256_set1_pd(best[g].limit);
            const int below = _mm256_movemask_pd(_mm256_cmp_pd(lo[g], lim, _CMP_LT_OQ)) |
                              (_mm256_movemask_pd(_mm256_cmp_pd(hi[g], lim, _CMP_LT_OQ)) << 4);
            if (below == 0) continue;
            _mm256_store_pd(v, lo[g]);
            _mm256_store_pd(v + 4, hi[g]);
            offer_block(best[g], v, j0);
        }
    }
}
#endif

void scan(const FeatureMajor &t, const double *const *q, Nearest *best, std::size_t live) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return scan_avx2(t, q, best, live);
#endif
    scan_portable(t, q, best, live);
}

// The score of a query from its k neighbours, nearest first: neighbour j at distance dist(j)
// (no tie among them), row row(j).
template <class Distance, class Row>
double score_from(const NoveltyModel &m, Distance &&dist, Row &&row, double *reach, double *ratio) {
    const std::size_t k = m.k;
    for (std::size_t j = 0; j < k; ++j) {
        const double dj = dist(j), kd = m.k_distance[row(j)];
        reach[j] = dj >= kd ? dj : kd;
    }
    const double lrd = 1.0 / (series::mean(std::span<const double>(reach, k)) + 1e-10);
    for (std::size_t j = 0; j < k; ++j) ratio[j] = m.density[row(j)] / lrd;
    const double decision = -series::mean(std::span<const double>(ratio, k)) - m.offset;
    return -1.0 * decision;
}

bool settled(const Nearest &b, std::size_t k) {
    if (b.count < k) return false;
    for (std::size_t j = 0; j + 1 < b.count; ++j)
        if (!(b.r[j] < b.r[j + 1])) return false;
    return true;
}

// The scan of m queries for their `count` nearest rows, the groups of kQueries split across the
// threads: visit(q, best) for each settled query (best.r its count + 1 smallest squared
// distances, ascending, where there are that many rows); settled[q] 1 there, 0 elsewhere.
// `start()` gives each thread's scratch state passed to visit as its third argument.
template <class Start, class Visit>
void scan_queries(const FeatureMajor &t, std::size_t n, const double *queries, std::size_t m, std::size_t stride,
                  std::size_t count, std::uint8_t *settled_out, unsigned threads, Start &&start, Visit &&visit) {
    if (m == 0) return;
    const std::size_t cap = std::min(count + 1, n);
    const std::size_t groups = (m + kQueries - 1) / kQueries;
    // a thread for at least about 2^22 squared differences
    const std::size_t work = m * n * std::max<std::size_t>(t.d, 1);
    const unsigned used = parallel::thread_count(work, std::size_t(1) << 22, threads);
    parallel::parallel_for(groups, used, [&](std::size_t g0, std::size_t g1) {
        std::vector<double> r(kQueries * cap);
        std::vector<std::int64_t> rows(kQueries * cap);
        Nearest best[kQueries];
        auto scratch = start();
        for (std::size_t g = g0; g < g1; ++g) {
            parallel::check_interrupt();
            const std::size_t first = g * kQueries, live = std::min(kQueries, m - first);
            const double *q[kQueries];
            for (std::size_t i = 0; i < kQueries; ++i) {
                q[i] = queries + (first + std::min(i, live - 1)) * stride;
                best[i] = Nearest{cap, 0, kInf, r.data() + i * cap, rows.data() + i * cap};
            }
            scan(t, q, best, live);
            for (std::size_t i = 0; i < live; ++i) {
                const bool ok = settled(best[i], count);
                settled_out[first + i] = ok ? 1 : 0;
                if (ok) visit(first + i, best[i], scratch);
            }
        }
    });
}

struct NoScratch {};

}  // namespace

NearestRows::NearestRows(const double *rows, std::size_t n, std::size_t d, std::size_t stride) : n_(n), d_(d) {
    padded_ = (n + kRows - 1) / kRows * kRows;
    values_.assign(d * padded_, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t f = 0; f < d; ++f) values_[f * padded_ + i] = rows[i * stride + f];
}

void NearestRows::nearest(const double *queries, std::size_t m, std::size_t stride, std::size_t count,
                          double *distance, std::int64_t *row, std::uint8_t *settled_out, unsigned threads) const {
    const FeatureMajor t{padded_, d_, values_.data()};
    scan_queries(t, n_, queries, m, stride, count, settled_out, threads, [] { return NoScratch{}; },
                 [&](std::size_t q, const Nearest &best, NoScratch &) {
                     for (std::size_t j = 0; j < count; ++j) {
                         distance[q * count + j] = std::sqrt(best.r[j]);
                         row[q * count + j] = best.row[j];
                     }
                 });
}

NoveltyScorer::NoveltyScorer(const NoveltyModel &model)
    : model_(model), rows_(model.rows, model.n, model.d, model.stride) {}

void NoveltyScorer::score(const double *queries, std::size_t m, std::size_t stride, double *score,
                          std::uint8_t *settled_out, unsigned threads) const {
    const NoveltyModel &model = model_;
    const std::size_t k = model.k;
    const FeatureMajor t{rows_.padded_, rows_.d_, rows_.values_.data()};
    struct Scratch {
        std::vector<double> reach, ratio;
    };
    auto start = [k] { return Scratch{std::vector<double>(k), std::vector<double>(k)}; };
    scan_queries(t, model.n, queries, m, stride, k, settled_out, threads, start,
                 [&](std::size_t q, const Nearest &best, Scratch &s) {
                     auto dist = [&](std::size_t j) { return std::sqrt(best.r[j]); };
                     auto row = [&](std::size_t j) { return best.row[j]; };
                     score[q] = score_from(model, dist, row, s.reach.data(), s.ratio.data());
                 });
}

void novelty_scores(const NoveltyModel &model, const double *queries, std::size_t m, std::size_t stride,
                    double *score, std::uint8_t *settled, unsigned threads) {
    if (m == 0) return;
    NoveltyScorer(model).score(queries, m, stride, score, settled, threads);
}

void training_scores(const NoveltyModel &model, const double *neighbour_distance, const std::int64_t *neighbour_row,
                     const std::uint8_t *exact, double *score) {
    const std::size_t k = model.k;
    std::vector<double> reach(k), ratio(k);
    for (std::size_t i = 0; i < model.n; ++i) {
        if (!exact[i]) continue;
        const double *dist = neighbour_distance + i * k;
        const std::int64_t *row = neighbour_row + i * k;
        // itself first, at distance 0, then its fitted neighbours
        auto dist_of = [&](std::size_t j) { return j == 0 ? 0.0 : dist[j - 1]; };
        auto row_of = [&](std::size_t j) { return j == 0 ? static_cast<std::int64_t>(i) : row[j - 1]; };
        score[i] = score_from(model, dist_of, row_of, reach.data(), ratio.data());
    }
}

}  // namespace zentra::anomaly
