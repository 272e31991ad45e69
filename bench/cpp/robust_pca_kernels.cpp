// Principal component pursuit on a rank-5 table with 2 % outliers: the whole iteration,
// with the share of its time spent in the singular-value thresholding (thin SVD).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "zentra/decomposition/robust_pca.hpp"

namespace zd = zentra::decomposition;

namespace {

// Builds a row-major n x m table as the product of an n x 5 and a 5 x m normal factor, which
// bounds its rank by 5, then adds sparse outliers.
std::vector<double> low_rank_with_outliers(std::int64_t n, std::int64_t m) {
    std::mt19937 gen(0);
    std::normal_distribution<double> z;
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> a(n * 5), b(5 * m), x(n * m);
    for (auto &v : a) v = z(gen);
    for (auto &v : b) v = z(gen);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < m; ++j) {
            double s = 0;
            for (int r = 0; r < 5; ++r) s += a[i * 5 + r] * b[r * m + j];
            // About 2 % of the entries are shifted by 10, up or down with equal chance. The sign
            // is drawn only for those entries, so the number of draws depends on the data.
            x[i * m + j] = s + (u(gen) < 0.02 ? (u(gen) < 0.5 ? -10.0 : 10.0) : 0.0);
        }
    return x;
}

void Pursuit(benchmark::State &state) {
    const std::int64_t n = state.range(0), m = state.range(1);
    const auto x = low_rank_with_outliers(n, m);
    double sq = 0;
    for (double v : x) sq += v * v;
    // The casts keep the quotient out of integer division, which would give 0: for 20000 x 50 it
    // is about 6.25e-4.
    const double mu = double(n) * m / (4.0 * (double(n) * n + double(m) * m));
    // The usual weight of the sparse term, 1 / sqrt(longer side): about 0.0071 for 20,000 rows and
    // 0.0224 for 2,000.
    const double lambda = 1.0 / std::sqrt(double(std::max(n, m)));
    std::vector<double> L(x.size()), S(x.size());
    double share = 0, iterations = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // The tolerance scales with sq, the table's sum of squares, so it follows the size and
        // magnitude of the data.
        const auto r = zd::principal_component_pursuit(x.data(), n, m, mu, lambda, 1e-7 * sq, 1000, L.data(), S.data());
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Both values are overwritten in each pass, so the counters report the last solve, not a
        // mean.
        share = r.threshold_seconds / total;
        iterations = double(r.iterations);
        benchmark::DoNotOptimize(L.data());
    }
    state.counters["svd_share"] = share;
    state.counters["iterations"] = iterations;
}
BENCHMARK(Pursuit)->Args({20000, 50})->Args({2000, 100})->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
