// Analytics kernels: STOMP at n = 10^4, m = 100 (one pool thread and the pool's cap) and the
// shape-based distance of k-shape at m = 256.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "zentra/engine/ml/kshape.hpp"
#include "zentra/engine/ml/matrix_profile.hpp"
#include "zentra/parallel/pool.hpp"

using namespace zentra::engine;

namespace {

// Returns a random walk: each value is the running sum of standard normal steps, and a fixed seed
// repeats the series from run to run.
std::vector<double> walk(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> step;
    std::vector<double> x(n);
    double v = 0;
    for (auto &e : x) e = v += step(gen);
    return x;
}

void Stomp(benchmark::State &state) {
    const std::vector<double> x = walk(10000, 42);
    // The thread count is changed outside the timed loop and put back after it, so this
    // benchmark's argument does not carry over to later ones.
    const unsigned saved = zentra::parallel::num_threads();
    zentra::parallel::set_num_threads(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(mp::stomp(x, 100));
    zentra::parallel::set_num_threads(saved);
    // Counts the subsequence pairs more than 25 positions apart: c = 9901 starts, and the offsets
    // 26 to 9900 give 9875 * 9876 / 2 = 48,762,750 pairs. The counter multiplies this by the
    // iterations and divides by the time.
    const double c = 10000 - 100 + 1, zone = 25;
    state.counters["pairs/s"] = benchmark::Counter((c - zone - 1) * (c - zone) / 2, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Stomp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void ShapeBasedDistance(benchmark::State &state) {
    const std::vector<double> a = walk(256, 1), b = walk(256, 2);
    for (auto _ : state) benchmark::DoNotOptimize(kshape::sbd(a, b));
}
BENCHMARK(ShapeBasedDistance);

}  // namespace
