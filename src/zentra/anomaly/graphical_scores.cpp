/*
 * Turns a precision matrix and a table into per-cell scores, and reduces a stretch of rows to its
 * mean and covariance. The two scoring functions compute their per-column constants once, then
 * split the rows over threads; each range has its own scratch vector and writes its own rows of
 * the output, so no locking is needed. Logarithms and divisions by the diagonal of P expect it to
 * be positive.
 */
#include "zentra/anomaly/graphical_scores.hpp"

#include <cmath>
#include <numbers>

#include "zentra/parallel/parallel_for.hpp"

namespace zentra::anomaly::graphical {

void row_scores(const double *P, const Table &X, double *scores) {
    const std::size_t p = X.p;
    std::vector<double> y0(p);
    for (std::size_t j = 0; j < p; ++j) y0[j] = std::log(2.0 * std::numbers::pi / P[j * p + j]) / 2.0;
    const unsigned threads = parallel::thread_count(X.n * p * std::max<std::size_t>(p, 1), 1 << 16);
    parallel::parallel_for(X.n, threads, [&](std::size_t begin, std::size_t end) {
        std::vector<double> x(p);
        for (std::size_t t = begin; t < end; ++t) {
            for (std::size_t j = 0; j < p; ++j) x[j] = X.at(t, j);
            for (std::size_t j = 0; j < p; ++j) {
                double a = 0.0, b = 0.0;
                // Row j and column j of P are summed separately; a and b agree, up to rounding,
                // only when P is symmetric.
                for (std::size_t k = 0; k < p; ++k) {
                    a += P[j * p + k] * x[k];
                    b += x[k] * P[k * p + j];
                }
                const double d = P[j * p + j];
                scores[t * p + j] = y0[j] + (a * b) * (1.0 / (d * d)) / 2.0;
            }
        }
    });
}

void window_stats(const Table &X, std::size_t start, std::size_t w, WindowStats &out) {
    const std::size_t p = X.p;
    // Clearing first lets a caller reuse one WindowStats across windows.
    out.W.clear();
    out.k = 0;
    for (std::size_t i = start; i < start + w && i < X.n; ++i) {
        bool complete = true;
        // Only NaN drops a row; an infinite value stays and reaches the mean and covariance.
        for (std::size_t j = 0; j < p && complete; ++j) complete = !std::isnan(X.at(i, j));
        if (!complete) continue;
        for (std::size_t j = 0; j < p; ++j) out.W.push_back(X.at(i, j));
        ++out.k;
    }
    const std::size_t k = out.k;
    out.mean.assign(p, 0.0);
    for (std::size_t r = 0; r < k; ++r)
        for (std::size_t j = 0; j < p; ++j) out.mean[j] += out.W[r * p + j];
    // With no complete row this is 0/0, so every mean is NaN and k = 0 tells the caller.
    for (std::size_t j = 0; j < p; ++j) out.mean[j] /= static_cast<double>(k);
    out.cov.assign(p * p, 0.0);
    std::vector<double> d(p);
    for (std::size_t r = 0; r < k; ++r) {
        for (std::size_t j = 0; j < p; ++j) d[j] = out.W[r * p + j] - out.mean[j];
        // Only the upper triangle is accumulated; the division loop below mirrors it.
        for (std::size_t a = 0; a < p; ++a)
            for (std::size_t b = a; b < p; ++b) out.cov[a * p + b] += d[a] * d[b];
    }
    // A single complete row gives 0/0, a NaN covariance; rows 1 and 3 of one column give (1 + 1) /
    // 1 = 2.
    const double fact = static_cast<double>(k) - 1.0;
    for (std::size_t a = 0; a < p; ++a)
        for (std::size_t b = a; b < p; ++b) {
            const double v = out.cov[a * p + b] / fact;
            out.cov[a * p + b] = v;
            out.cov[b * p + a] = v;
        }
}

}  // namespace zentra::anomaly::graphical

namespace zentra::anomaly::graphical {

void conditional_scores(const double *P, const double *m, const Table &X, double *out) {
    const std::size_t p = X.p;
    std::vector<double> c(p), inv(p);
    for (std::size_t i = 0; i < p; ++i) {
        c[i] = 0.5 * std::log(2.0 * std::numbers::pi / P[i * p + i]);
        inv[i] = 0.5 / P[i * p + i];
    }
    const unsigned threads = parallel::thread_count(X.n * p * std::max<std::size_t>(p, 1), 1 << 16);
    parallel::parallel_for(X.n, threads, [&](std::size_t begin, std::size_t end) {
        std::vector<double> d(p);
        for (std::size_t t = begin; t < end; ++t) {
            for (std::size_t k = 0; k < p; ++k) d[k] = X.at(t, k) - m[k];
            for (std::size_t i = 0; i < p; ++i) {
                double v = 0.0;
                // Walks column i of P; with p = 1, P = 4 and d = 1, v is 4 and the quadratic term
                // 0.125 * 16 = 2.
                for (std::size_t k = 0; k < p; ++k) v += d[k] * P[k * p + i];
                out[t * p + i] = c[i] + inv[i] * (v * v);
            }
        }
    });
}

// R must not overlap P, whose diagonal is read throughout the loop.
void partial_correlations(const double *P, std::size_t p, double *R) {
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j) R[i * p + j] = -P[i * p + j] / std::sqrt(P[i * p + i] * P[j * p + j]);
    // The formula leaves -1 on the diagonal, so it is overwritten last.
    for (std::size_t i = 0; i < p; ++i) R[i * p + i] = 1.0;
}

}  // namespace zentra::anomaly::graphical
