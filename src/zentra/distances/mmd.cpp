/*
 * Computes biased squared MMD values in two ways: directly between lists of sets, and for many row
 * windows of one partition against fixed queries. Both turn squared distances into kernel values,
 * add them up, and join two within-set means and a cross mean in combine. WindowScorer prepares
 * the query terms and a transposed copy of the query rows at construction; score then fills tables
 * of cross sums and pair kernels before it adds up windows from them. Parallel tasks write
 * disjoint slots, so they need no locking.
 */
#include "zentra/distances/mmd.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "zentra/math/batch_math.hpp"
#include "zentra/parallel/parallel_for.hpp"
#include "zentra/simd/dispatch.hpp"

namespace zentra::distances {

// Four running sums take the entries in turn, and what is left after the last full group of four
// goes into the first one. With n = 6, entries 0, 4 and 5 land in s0. Changing the grouping or the
// final pairing would change the rounding of the results.
double squared_distance(const double *a, const double *b, std::size_t n) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const double d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1], d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    for (; i < n; ++i) {
        const double d = a[i] - b[i];
        s0 += d * d;
    }
    return (s0 + s1) + (s2 + s3);
}

namespace {

// d[j] = |p - column j of XT|^2 for the n columns of XT (dim x stride, row-major): the
// loop runs along the columns, so it vectorises without reordering any sum.  One body,
// compiled into the portable function (SSE2) and into an AVX2 one without fused
// multiply-adds: the two give the same bits.
[[gnu::always_inline]] inline void distances_to_columns_body(const double *XT, std::size_t stride, std::size_t n,
                                                             std::size_t dim, const double *p, double *d) {
    for (std::size_t j = 0; j < n; ++j) d[j] = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
        const double pk = p[k];
        // Row k of XT holds coordinate k of all vectors, so the stride is the full row length
        // while n may cover just some of the columns.
        const double *x = XT + k * stride;
        for (std::size_t j = 0; j < n; ++j) {
            const double t = x[j] - pk;
            d[j] += t * t;
        }
    }
}

#ifdef ZENTRA_SIMD_X86
ZENTRA_AVX2 void distances_to_columns_avx2(const double *XT, std::size_t stride, std::size_t n, std::size_t dim,
                                           const double *p, double *d) {
    distances_to_columns_body(XT, stride, n, dim, p, d);
}
#endif

void distances_to_columns(const double *XT, std::size_t stride, std::size_t n, std::size_t dim, const double *p,
                          double *d) {
#ifdef ZENTRA_SIMD_X86
    if (simd::use_vector_body()) return distances_to_columns_avx2(XT, stride, n, dim, p, d);
#endif
    distances_to_columns_body(XT, stride, n, dim, p, d);
}

// out[i] = exp(-gamma * d[i]) over a buffer (the C library's vector exp).
void kernel_values(const double *d, std::size_t n, double gamma, double *out) {
    // The exponents are written to out first and then replaced in place, so d stays intact and
    // callers can reuse one distance buffer for the next gamma.
    for (std::size_t i = 0; i < n; ++i) out[i] = -gamma * d[i];
    zentra::math::exp_batch(out, out, n);
}

double sum_of(const double *x, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    return s;
}

// acc[g] += sum over the pairs r < s of A of exp(-gamma_g |a_r - a_s|^2).
void upper_pair_sums(const VectorSet &A, const double *gammas, std::size_t G, double *acc) {
    std::vector<double> d(A.rows), k(A.rows);
    // Writing the bound as r + 1 < rows keeps an empty set from wrapping the unsigned count, and
    // it skips the last row, which has no later partner.
    for (std::size_t r = 0; r + 1 < A.rows; ++r) {
        const double *a = A.data + r * A.dim;
        const std::size_t n = A.rows - r - 1;
        for (std::size_t s = 0; s < n; ++s) d[s] = squared_distance(a, A.data + (r + 1 + s) * A.dim, A.dim);
        for (std::size_t g = 0; g < G; ++g) {
            kernel_values(d.data(), n, gammas[g], k.data());
            acc[g] += sum_of(k.data(), n);
        }
    }
}

// Mean kernel value within A, per gamma (all n*n pairs, the n pairs of a row with itself
// giving exp(0) = 1).
void self_means(const VectorSet &A, const double *gammas, std::size_t G, double *out) {
    std::vector<double> acc(G, 0.0);
    upper_pair_sums(A, gammas, G, acc.data());
    const double n = static_cast<double>(A.rows);
    // An unordered pair counts twice and the diagonal adds n. Two rows with kernel value 0.5
    // between them give (2 + 2 * 0.5) / 4 = 0.75; a single row gives 1.
    for (std::size_t g = 0; g < G; ++g) out[g] = (n + 2.0 * acc[g]) / (n * n);
}

// acc[g] += sum over the rows a of A of exp(-gamma_g |a - b|^2).
void row_sums(const VectorSet &A, const double *b, const double *gammas, std::size_t G, double *acc) {
    std::vector<double> d(A.rows), k(A.rows);
    for (std::size_t r = 0; r < A.rows; ++r) d[r] = squared_distance(A.data + r * A.dim, b, A.dim);
    for (std::size_t g = 0; g < G; ++g) {
        kernel_values(d.data(), A.rows, gammas[g], k.data());
        acc[g] += sum_of(k.data(), A.rows);
    }
}

void cross_means(const VectorSet &A, const VectorSet &B, const double *gammas, std::size_t G, double *out) {
    std::vector<double> acc(G, 0.0);
    for (std::size_t s = 0; s < B.rows; ++s) row_sums(A, B.data + s * B.dim, gammas, G, acc.data());
    const double nm = static_cast<double>(A.rows) * static_cast<double>(B.rows);
    for (std::size_t g = 0; g < G; ++g) out[g] = acc[g] / nm;
}

inline double combine(double xx, double yy, double xy) {
    const double v = xx + yy - 2.0 * xy;
    // NaN fails the comparison with zero, so it is tested separately and passed on; otherwise it
    // would come out as a distance of 0. Means of 0.75, 0.75 and 0.5 give 0.5, while a rounding
    // result such as -1e-17 becomes 0.
    return v > 0.0 ? v : (std::isnan(v) ? v : 0.0);
}

// The first set fixes the dimension that the others must match; the result is 0 when both lists
// are empty. Rejecting sets without rows here also keeps later divisions by row counts from
// dividing by zero.
std::size_t common_dim(const std::vector<VectorSet> &X, const std::vector<VectorSet> &Y) {
    std::size_t dim = 0;
    bool first = true;
    for (const auto *list : {&X, &Y})
        for (const VectorSet &s : *list) {
            if (s.rows == 0) throw std::invalid_argument("every vector set must hold at least one row");
            if (first) dim = s.dim, first = false;
            if (s.dim != dim)
                throw std::invalid_argument("vector sets of different dimensions (" + std::to_string(dim) + " and " +
                                            std::to_string(s.dim) + ")");
        }
    return dim;
}

}  // namespace

void rbf_mmd(const std::vector<VectorSet> &X, const std::vector<VectorSet> &Y, const std::vector<double> &gammas,
             double *out, unsigned threads) {
    // Called for its checks alone, ahead of the early return, so badly shaped sets throw even when
    // there are no gammas. On that return out is left untouched.
    common_dim(X, Y);
    const std::size_t nx = X.size(), ny = Y.size(), G = gammas.size();
    if (G == 0 || nx == 0 || ny == 0) return;
    std::vector<double> xself(nx * G), yself(ny * G), cross(nx * ny * G);
    // One task per within-set term and per pair of sets; each task is sequential.
    const std::size_t tasks = nx + ny + nx * ny;
    std::size_t work = 0;
    for (const auto &s : X) work += s.rows * s.rows * s.dim;
    for (const auto &s : Y) work += s.rows * s.rows * s.dim;
    const unsigned t = std::min<unsigned>(threads, parallel::thread_count(work * 2 + tasks, 1 << 15, threads));
    parallel::parallel_for(tasks, t, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            if (k < nx)
                self_means(X[k], gammas.data(), G, &xself[k * G]);
            else if (k < nx + ny)
                self_means(Y[k - nx], gammas.data(), G, &yself[(k - nx) * G]);
            else {
                // Pair tasks follow the within-set tasks. With nx = 2 and ny = 3, tasks 0 and 1
                // are X, 2 to 4 are Y, and task 9 has p = 4, meaning X[1] with Y[1].
                const std::size_t p = k - nx - ny;
                cross_means(X[p / ny], Y[p % ny], gammas.data(), G, &cross[p * G]);
            }
        }
    });
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t i = 0; i < nx; ++i)
            for (std::size_t j = 0; j < ny; ++j)
                out[(g * nx + i) * ny + j] = combine(xself[i * G + g], yself[j * G + g], cross[(i * ny + j) * G + g]);
}

// The query vectors are read through the caller's pointers during construction; score uses only
// their row counts, query_self_ and query_t_. The pointed-to data must therefore stay valid until
// the constructor returns.
WindowScorer::WindowScorer(std::vector<VectorSet> queries, std::vector<double> gammas, unsigned threads)
    : queries_(std::move(queries)), gammas_(std::move(gammas)), threads_(threads < 1 ? 1 : threads) {
    dim_ = common_dim(queries_, {});
    const std::size_t Q = queries_.size(), G = gammas_.size();
    query_self_.assign(G * Q, 0.0);
    std::vector<double> tmp(Q * G);
    std::size_t work = 0;
    for (const auto &s : queries_) work += s.rows * s.rows * s.dim;
    parallel::parallel_for(Q, parallel::thread_count(work, 1 << 15, threads_), [&](std::size_t b, std::size_t e) {
        for (std::size_t q = b; q < e; ++q) self_means(queries_[q], gammas_.data(), G, &tmp[q * G]);
    });
    for (std::size_t q = 0; q < Q; ++q)
        for (std::size_t g = 0; g < G; ++g) query_self_[g * Q + q] = tmp[q * G + g];
    std::size_t qrows = 0;
    for (const auto &q : queries_) qrows += q.rows;
    // Query rows are numbered consecutively across queries, so a query owns a contiguous run of
    // columns. score walks the queries in the same order to find these runs, so both loops must
    // agree.
    query_t_.assign(qrows * dim_, 0.0);
    std::size_t at = 0;
    for (const auto &q : queries_)
        for (std::size_t r = 0; r < q.rows; ++r, ++at)
            for (std::size_t k = 0; k < dim_; ++k) query_t_[k * qrows + at] = q.data[r * q.dim + k];
}

void WindowScorer::score(const VectorSet &P, const std::vector<RowWindow> &windows, double *out) const {
    if (windows.empty()) return;
    const std::size_t Q = queries_.size(), G = gammas_.size();
    if (P.dim != dim_)
        throw std::invalid_argument("vector sets of different dimensions (" + std::to_string(dim_) + " and " +
                                    std::to_string(P.dim) + ")");
    std::size_t lo = windows[0].first, hi = windows[0].last;
    for (const RowWindow &w : windows) {
        // This check comes before any window length is computed, because last - first + 1 would
        // wrap for a reversed window. It also rejects every window when the partition has no rows.
        if (w.first > w.last || w.last >= P.rows) throw std::invalid_argument("window outside the partition");
        lo = std::min(lo, w.first);
        hi = std::max(hi, w.last);
    }
    // R spans the lowest to the highest row touched, gaps included: windows 10 .. 14 and 40 .. 49
    // give R = 40 with lo = 10. The tables below index rows relative to lo.
    const std::size_t R = hi - lo + 1;
    std::size_t qrows = 0;
    for (const auto &s : queries_) qrows += s.rows;

    // cross[(g * Q + q) * R + i]: sum over the rows of query q of k(a, row lo + i).
    std::vector<double> cross(G * Q * R);
    parallel::parallel_for(R, parallel::thread_count(R * qrows * dim_, 1 << 15, threads_),
                           [&](std::size_t b, std::size_t e) {
                               std::vector<double> d(qrows), k(qrows);
                               for (std::size_t i = b; i < e; ++i) {
                                   distances_to_columns(query_t_.data(), qrows, qrows, dim_,
                                                        P.data + (lo + i) * P.dim, d.data());
                                   for (std::size_t g = 0; g < G; ++g) {
                                       kernel_values(d.data(), qrows, gammas_[g], k.data());
                                       std::size_t at = 0;
                                       for (std::size_t q = 0; q < Q; ++q) {
                                           cross[(g * Q + q) * R + i] = sum_of(k.data() + at, queries_[q].rows);
                                           at += queries_[q].rows;
                                       }
                                   }
                               }
                           });
    // Within-window sums from the band of pair kernels k(r, r + o), 0 < o < longest window:
    // each window's sums are added in one fixed order over values that depend only on the
    // rows, so windows of equal content get equal distances (ties keep scan order) and the
    // result does not depend on the threads.  Windows longer than kBandLimit are summed
    // directly.
    std::size_t longest = 0;
    for (const RowWindow &w : windows) longest = std::max(longest, w.last - w.first + 1);
    const std::size_t band_w = std::min(longest, kBandLimit);
    // band[((o - 1) * R + i) * G + g] = k(row lo + i, row lo + i + o)
    std::vector<double> band(band_w > 1 ? (band_w - 1) * R * G : 0);
    std::vector<double> rows_t(band_w > 1 ? R * dim_ : 0);  // the rows lo .. hi, transposed
    if (band_w > 1)
        for (std::size_t i = 0; i < R; ++i)
            for (std::size_t k = 0; k < dim_; ++k) rows_t[k * R + i] = P.data[(lo + i) * P.dim + k];
    if (band_w > 1)
        parallel::parallel_for(R, parallel::thread_count(R * band_w * dim_, 1 << 15, threads_),
                               [&](std::size_t b, std::size_t e) {
                                   std::vector<double> d(band_w), k(band_w);
                                   for (std::size_t i = b; i < e; ++i) {
                                       // Rows near the end have fewer followers: with band_w = 4
                                       // and R = 10, i = 8 has n = 1 and i = 9 has n = 0. The band
                                       // entries left unfilled are not read later, since no window
                                       // extends past hi.
                                       const std::size_t n = std::min(band_w - 1, R - 1 - i);
                                       distances_to_columns(rows_t.data() + i + 1, R, n, dim_,
                                                            P.data + (lo + i) * P.dim, d.data());
                                       for (std::size_t g = 0; g < G; ++g) {
                                           kernel_values(d.data(), n, gammas_[g], k.data());
                                           for (std::size_t o = 1; o <= n; ++o)
                                               band[((o - 1) * R + i) * G + g] = k[o - 1];
                                       }
                                   }
                               });
    const std::size_t W = windows.size();
    std::size_t work = 0;
    for (const RowWindow &w : windows) work += (w.last - w.first + 1) * (Q + w.last - w.first + 1);
    parallel::parallel_for(W, parallel::thread_count(work, 1 << 16, threads_), [&](std::size_t b, std::size_t e) {
        std::vector<double> self(G), acc(G);
        for (std::size_t w = b; w < e; ++w) {
            const RowWindow win = windows[w];
            const std::size_t m = win.last - win.first + 1;
            const std::size_t i0 = win.first - lo;
            std::fill(acc.begin(), acc.end(), 0.0);
            // A window of exactly band_w rows still fits, since its largest offset is m - 1 and
            // the band stores offsets up to band_w - 1.
            if (m <= band_w) {
                // Pairs are taken offset by offset, not row by row: for m = 3 the order is (0,1),
                // (1,2), (0,2).
                for (std::size_t o = 1; o < m; ++o)
                    for (std::size_t i = i0; i + o < i0 + m; ++i)
                        for (std::size_t g = 0; g < G; ++g) acc[g] += band[((o - 1) * R + i) * G + g];
            } else {
                const VectorSet ws{P.data + win.first * P.dim, m, P.dim};
                upper_pair_sums(ws, gammas_.data(), G, acc.data());
            }
            for (std::size_t g = 0; g < G; ++g) self[g] = static_cast<double>(m) + 2.0 * acc[g];
            const double md = static_cast<double>(m);
            for (std::size_t q = 0; q < Q; ++q) {
                double d = 0;
                const double nq = static_cast<double>(queries_[q].rows);
                for (std::size_t g = 0; g < G; ++g) {
                    const double *c = &cross[(g * Q + q) * R + i0];
                    double xs = 0;
                    for (std::size_t i = 0; i < m; ++i) xs += c[i];
                    // combine runs per gamma, so a negative rounding residue is cut to 0 before it
                    // can lower the sum over the gammas. For one query row, m = 2, a pair kernel
                    // of 0.5 and two cross kernels of 0.5, the terms are 1, 3 / 4 and 1 / 2,
                    // giving 0.75.
                    d += combine(query_self_[g * Q + q], self[g] / (md * md), xs / (nq * md));
                }
                out[w * Q + q] = d;
            }
        }
    });
}

// Reads t[0] unconditionally, so n must be at least 1. The strict comparison keeps the earlier
// index on a tie: for times 1 and 3 and value 2 the result is 0. A NaN difference ends the scan at
// once, even after an exact match.
std::size_t nearest_index(const double *t, std::size_t n, double value) {
    std::size_t best = 0;
    double best_d = std::fabs(t[0] - value);
    if (std::isnan(best_d)) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const double d = std::fabs(t[i] - value);
        if (std::isnan(d)) return i;
        if (d < best_d) best = i, best_d = d;
    }
    return best;
}

}  // namespace zentra::distances
