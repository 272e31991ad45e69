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

void density_scores(const Table &X, const std::vector<Bins> &cols, double *out) {
    const unsigned threads = parallel::thread_count(X.n * std::max<std::size_t>(X.p, 1), 1 << 15);
    parallel::parallel_for(X.n, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double score = 0.0;
            for (std::size_t j = 0; j < X.p; ++j) {
                const Bins &b = cols[j];
                const double x = X.at(i, j);
                const bool in_range = b.data_min <= x && x <= b.data_max;
                double prob = 0.0;
                if (in_range) {
                    std::ptrdiff_t ind = digitize_bin(b.edges, b.k, x);
                    const auto k = static_cast<std::ptrdiff_t>(b.k);
                    if (ind == k) ind = k - 1;
                    if (ind < 0) ind += k;  // an index of -1 reads the last bin
                    prob = b.values[ind] * (b.edges[1] - b.edges[0]);
                }
                if (prob == 0.0) prob = 1.0;
                score = score - std::log(prob);
            }
            out[i] = score;
        }
    });
}

void count_scores(const Table &X, const std::vector<Bins> &cols, double n_train, double *out) {
    const unsigned threads = parallel::thread_count(X.n * std::max<std::size_t>(X.p, 1), 1 << 15);
    parallel::parallel_for(X.n, threads, [&](std::size_t begin, std::size_t end) {
        std::vector<double> cells(X.p);
        for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t j = 0; j < X.p; ++j) {
                const Bins &b = cols[j];
                const std::ptrdiff_t bin = counting_bin(b.edges, b.k, X.at(i, j));
                const double count = bin < 0 ? 0.0 : b.values[bin];
                cells[j] = std::log((count + 1.0) / (n_train + static_cast<double>(b.k)));
            }
            out[i] = series::pairwise_sum(std::span<const double>(cells.data(), cells.size()));
        }
    });
}

}  // namespace zentra::anomaly::histogram
