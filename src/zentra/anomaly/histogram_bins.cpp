#include "zentra/anomaly/histogram_bins.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "zentra/parallel/parallel_for.hpp"
#include "zentra/series/stats.hpp"

namespace zentra::anomaly::histogram {

std::ptrdiff_t digitize_bin(const double *edges, std::size_t k, double x) {
    // numpy's digitize on ascending edges: searchsorted(edges, x, side="right"); NaN sorts last
    if (std::isnan(x)) return static_cast<std::ptrdiff_t>(k);
    return (std::upper_bound(edges, edges + k + 1, x) - edges) - 1;
}

std::ptrdiff_t counting_bin(const double *edges, std::size_t k, double x) {
    if (k == 0 || !(x >= edges[0] && x <= edges[k])) return -1;
    const std::ptrdiff_t i = (std::upper_bound(edges, edges + k + 1, x) - edges) - 1;
    return std::min<std::ptrdiff_t>(i, static_cast<std::ptrdiff_t>(k) - 1);
}

namespace {

// The largest i with edges[i] <= x (-1 below the first edge, k at or above the last), for a
// finite x: a guess from the first bin's width, checked against the edges, else a binary search.
std::ptrdiff_t bin_at_or_below(const double *edges, std::size_t k, double inv_width, double x) {
    const auto kk = static_cast<std::ptrdiff_t>(k);
    const double g = (x - edges[0]) * inv_width;
    if (g >= 0.0 && g < static_cast<double>(k) + 1.0) {
        const auto i = static_cast<std::ptrdiff_t>(g);
        for (std::ptrdiff_t c : {i, i - 1, i + 1})
            if (c >= 0 && c <= kk && edges[c] <= x && (c == kk || x < edges[c + 1])) return c;
    }
    return (std::upper_bound(edges, edges + k + 1, x) - edges) - 1;
}

double inverse_width(const Bins &b) {
    const double w = b.edges[1] - b.edges[0];
    return w > 0.0 && std::isfinite(w) ? 1.0 / w : 0.0;
}

}  // namespace

void density_scores(const Table &X, const std::vector<Bins> &cols, double *out) {
    // per column and bin, ln(prob) of the bin (0 for prob 0: such a value adds nothing)
    std::vector<std::vector<double>> logs(cols.size());
    std::vector<double> inv(cols.size());
    for (std::size_t j = 0; j < cols.size(); ++j) {
        const Bins &b = cols[j];
        logs[j].resize(b.k);
        for (std::size_t i = 0; i < b.k; ++i) {
            double prob = b.values[i] * (b.edges[1] - b.edges[0]);
            if (prob == 0.0) prob = 1.0;
            logs[j][i] = std::log(prob);
        }
        inv[j] = inverse_width(b);
    }
    const unsigned threads = parallel::thread_count(X.n * std::max<std::size_t>(X.p, 1), 1 << 15);
    parallel::parallel_for(X.n, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double score = 0.0;
            for (std::size_t j = 0; j < X.p; ++j) {
                const Bins &b = cols[j];
                const double x = X.at(i, j);
                double lg = 0.0;  // ln(1): out of range, NaN
                if (b.data_min <= x && x <= b.data_max) {
                    const auto k = static_cast<std::ptrdiff_t>(b.k);
                    std::ptrdiff_t ind = bin_at_or_below(b.edges, b.k, inv[j], x);
                    if (ind == k) ind = k - 1;
                    if (ind < 0) ind += k;  // an index of -1 reads the last bin
                    lg = logs[j][static_cast<std::size_t>(ind)];
                }
                score = score - lg;
            }
            out[i] = score;
        }
    });
}

void count_scores(const Table &X, const std::vector<Bins> &cols, double n_train, double *out) {
    // per column, ln((count + 1) / (N + K)) of every bin and of no bin
    std::vector<std::vector<double>> logs(cols.size());
    std::vector<double> outside(cols.size()), inv(cols.size());
    for (std::size_t j = 0; j < cols.size(); ++j) {
        const Bins &b = cols[j];
        const double denom = n_train + static_cast<double>(b.k);
        logs[j].resize(b.k);
        for (std::size_t i = 0; i < b.k; ++i) logs[j][i] = std::log((b.values[i] + 1.0) / denom);
        outside[j] = std::log((0.0 + 1.0) / denom);
        inv[j] = b.k > 0 ? inverse_width(b) : 0.0;
    }
    const unsigned threads = parallel::thread_count(X.n * std::max<std::size_t>(X.p, 1), 1 << 15);
    parallel::parallel_for(X.n, threads, [&](std::size_t begin, std::size_t end) {
        std::vector<double> cells(X.p);
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t j = 0; j < X.p; ++j) {
                const Bins &b = cols[j];
                const double x = X.at(i, j);
                double lg = outside[j];
                if (b.k > 0 && x >= b.edges[0] && x <= b.edges[b.k]) {
                    const std::ptrdiff_t bin = std::min<std::ptrdiff_t>(
                        bin_at_or_below(b.edges, b.k, inv[j], x), static_cast<std::ptrdiff_t>(b.k) - 1);
                    lg = logs[j][static_cast<std::size_t>(bin)];
                }
                cells[j] = lg;
            }
            out[i] = series::pairwise_sum(std::span<const double>(cells.data(), cells.size()));
        }
    });
}

}  // namespace zentra::anomaly::histogram
